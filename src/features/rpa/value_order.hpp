// The loose order of run values (numbers read loosely before texts, empty values last), a
// stable sort that tolerates an order which is not transitive, and the small matching
// routines the node bodies share (route labels, kind lists, texts as a list).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"

namespace halcyra::rpa {

enum class RpaOrder { kLess, kEqual, kGreater };

// nullptr stands for an absent value (a row without the sort column); absent and null are
// empty, equal to each other and greater than anything else.
RpaOrder rpa_order_values(const json::Json* a, const json::Json* b);

// A stable merge sort that asks less(x, y) only of pairs and never assumes the answers are
// consistent: with any comparison (the loose order mixing numbers and texts is not
// transitive) it ends after O(n log n) comparisons and keeps every element exactly once.
// std::sort and std::stable_sort must not be given such a comparison.
template <class T, class Less>
void rpa_stable_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer;
  buffer.reserve(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    buffer.clear();
    for (std::size_t left = 0; left < n; left += 2 * width) {
      std::size_t mid = std::min(left + width, n);
      std::size_t right = std::min(left + 2 * width, n);
      std::size_t i = left, j = mid;
      // Take from the right run only when its head is strictly less: equal keys keep order.
      while (i < mid && j < right) {
        if (less(items[j], items[i])) buffer.push_back(std::move(items[j++]));
        else buffer.push_back(std::move(items[i++]));
      }
      while (i < mid) buffer.push_back(std::move(items[i++]));
      while (j < right) buffer.push_back(std::move(items[j++]));
    }
    items.swap(buffer);
  }
}

// Splits labels at ",", "，", "|" and ";"; the trimmed answer matches a trimmed, non-empty
// piece with ASCII letters compared without regard to case.
bool rpa_route_label_matches(std::string_view labels, std::string_view answer);
// Exact membership of a node kind in a list of names.
bool rpa_kind_in_list(std::string_view kind, std::span<const std::string_view> names);
json::Json rpa_texts_to_list(const std::vector<std::string>& texts);

}  // namespace halcyra::rpa
