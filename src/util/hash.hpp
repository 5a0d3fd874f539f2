// FNV-1a, 32 bits: a small, stable hash of bytes for tables made at compile time and for marks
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

}  // namespace halcyra::util
