// FNV-1a, 32 bits (and 64): a small, stable hash of bytes for tables made at compile time and for marks
// stored in files (its values must not change between builds).
#pragma once

#include <cstdint>
#include <string_view>

namespace halcyra::util {

inline constexpr std::uint32_t kFnv1aStart = 2166136261u;

// The hash of the bytes; `hash` carries on from an earlier piece, so pieces hash as one.
constexpr std::uint32_t fnv1a(std::string_view bytes, std::uint32_t hash = kFnv1aStart) {
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return hash;
}

inline constexpr std::uint64_t kFnv1a64Start = 14695981039346656037ull;

// The same in 64 bits, for records whose hashes stand for whole blocks of a file.
constexpr std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t hash = kFnv1a64Start) {
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace halcyra::util
