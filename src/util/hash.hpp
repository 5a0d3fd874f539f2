// FNV-1a, 32 bits (and 64): a small, stable hash of bytes for tables made at compile time and for marks
// stored in files (its values must not change between builds). CRC-32 (ISO-HDLC, the one of zip
// and PNG) for the checksums those formats carry.
#pragma once

#include <array>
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

namespace detail {
constexpr std::array<std::uint32_t, 256> crc32_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    table[n] = c;
  }
  return table;
}
inline constexpr std::array<std::uint32_t, 256> kCrc32Table = crc32_table();
}  // namespace detail

// The CRC-32 of the bytes; `crc` carries on from an earlier piece's result, so pieces sum as one.
constexpr std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0) {
  crc = ~crc;
  for (char c : bytes) crc = detail::kCrc32Table[(crc ^ static_cast<unsigned char>(c)) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}
static_assert(crc32("123456789") == 0xCBF43926u);

}  // namespace halcyra::util
