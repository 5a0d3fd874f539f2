// Tables whose keys come from outside (a document's column names, a peer's header names, a
// file's entries): hashed with the keyed hash of the object reader (member_key_hash, SipHash-1-3
// keyed per process), never with std::hash, whose function is fixed and public: keys chosen
// against it fall on one bucket and make every look-up walk them all. scripts/check-seeded-maps
// refuses a std::unordered_map or std::unordered_set of strings with the default hash.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "json/member_hash.hpp"

namespace halcyra::json {

// Hashes any text (a std::string, a view, a literal) alike, so a look-up builds no string.
struct SeededStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
    return static_cast<std::size_t>(member_key_hash(key));
  }
};

template <class V>
using SeededStringMap = std::unordered_map<std::string, V, SeededStringHash, std::equal_to<>>;

using SeededStringSet = std::unordered_set<std::string, SeededStringHash, std::equal_to<>>;

// Keys that are views into text held elsewhere (the lines of a document being compared).
template <class V>
using SeededViewMap = std::unordered_map<std::string_view, V, SeededStringHash, std::equal_to<>>;

}  // namespace halcyra::json
