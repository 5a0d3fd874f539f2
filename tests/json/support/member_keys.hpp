// Keys for an object of many members: random ones, and ones made to collide in the index a
// reader would build with the standard library's fixed string hash (std::hash), which the
// reader's member index once used. All of one length, so that only where they fall differs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace halcyra::json::testing {

// The index of an object of up to 262,143 members has 2^19 slots, and a smaller one's mask is a
// part of that one: keys whose hash has none of bits 10..18 set start within 1,024 slots at
// every size, so each new key walks past all the earlier ones.
inline constexpr std::uint64_t kOldIndexMask = (std::uint64_t{1} << 19) - 1;
inline constexpr std::uint64_t kCollisionWindow = 1024;
inline constexpr std::size_t kKeyLength = 16;

// "k" and n in 15 hex digits.
inline void write_counter_key(std::string& key, std::uint64_t n) {
  key.resize(kKeyLength);
  key[0] = 'k';
  for (std::size_t i = kKeyLength - 1; i > 0; --i, n >>= 4) key[i] = "0123456789abcdef"[n & 15];
}

// Distinct keys of kKeyLength bytes that collide under std::hash; found by search (about 512
// tries for each key).
inline std::vector<std::string> colliding_keys(std::size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  const std::hash<std::string> old_hash;
  std::string key;
  for (std::uint64_t n = 0; keys.size() < count; ++n) {
    write_counter_key(key, n);
    if ((old_hash(key) & kOldIndexMask) < kCollisionWindow) keys.push_back(key);
  }
  return keys;
}

// Distinct random keys of the same length (the counter in the last bytes keeps them apart).
inline std::vector<std::string> random_keys(std::size_t count, std::uint64_t seed = 7) {
  std::mt19937_64 random(seed);
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char text[kKeyLength + 1];
    std::snprintf(text, sizeof text, "r%07llx%08llx",
                  static_cast<unsigned long long>(random() & 0xfffffff),
                  static_cast<unsigned long long>(i & 0xffffffff));
    keys.emplace_back(text, kKeyLength);
  }
  return keys;
}

// {"KEY":N,...} in the keys' order.
inline std::string object_text(const std::vector<std::string>& keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) text += ',';
    text += '"';
    text += keys[i];
    text += "\":";
    text += std::to_string(i);
  }
  text += '}';
  return text;
}

}  // namespace halcyra::json::testing
