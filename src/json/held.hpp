// What a value costs once held, in the one unit every budget of values counts: the reader
// against ParseOptions::max_held_bytes, held_bytes() over a value, and the code that expands
// or copies a value against its ExpansionRoom. A node is sizeof(Json); what a node points to
// (an array's, an object's, a string's or a packed array's heap) is counted as the memory the
// allocator takes for it (block() below).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "json/json.hpp"

namespace halcyra::json::held {

inline constexpr std::size_t kNode = sizeof(Json);
inline constexpr std::size_t kMember = sizeof(Json::object_t::value_type);

// The memory a request of `bytes` takes. A small one is the C library's block (8 bytes of
// header, 16-byte steps, 32 at least; jemalloc's size classes differ from it by less than a
// quarter). A large one, past jemalloc's largest size class (14 KiB), is given pages of its
// own and one page more by jemalloc, the allocator of every program built here, which starts
// it at a random cache line of the first: a document of many arrays of a thousand elements
// holds a fifth more than their blocks, which counted alone let it pass its budget by as much.
inline constexpr std::size_t kLargestSmallBlock = 14 * 1024;
inline constexpr std::size_t kPage = 4096;
constexpr std::size_t block(std::size_t bytes) {
  if (bytes == 0) return 0;
  if (bytes <= kLargestSmallBlock)
    return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15});
  return ((bytes + kPage - 1) & ~(kPage - 1)) + kPage;
}

// A string's text beyond what fits inside the string itself.
constexpr std::size_t text_heap(std::size_t length) {
  return length < sizeof(std::string) / 2 ? 0 : block(length + 1);
}

// A string value's heap: the string, then its text.
constexpr std::size_t string_heap(std::size_t length) {
  return block(sizeof(Json::string_t)) + text_heap(length);
}

// An array's or object's heap beyond its elements' own nodes (or members): the container
// itself and the rest of the block of `capacity` elements of `size` bytes its `count` lie in.
constexpr std::size_t container_heap(std::size_t count, std::size_t capacity, std::size_t size) {
  return block(sizeof(Json::array_t)) + block(capacity * size) - count * size;
}

// A packed array's heap: its binary container and the block of its bytes (their capacity).
constexpr std::size_t packed_heap(std::size_t capacity) {
  return block(sizeof(Json::binary_t)) + block(capacity);
}

// The heap of the array of `count` numbers a packed array stands for.
constexpr std::size_t array_of_numbers_heap(std::size_t count) {
  return block(sizeof(Json::array_t)) + block(count * kNode);
}

}  // namespace halcyra::json::held
