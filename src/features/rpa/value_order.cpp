#include "features/rpa/value_order.hpp"

#include <algorithm>
#include <cmath>

#include "features/rpa/values.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

RpaOrder rpa_order_values(const json::Json* a, const json::Json* b) {
  bool a_empty = !a || a->is_null();
  bool b_empty = !b || b->is_null();
  if (a_empty || b_empty) {
    if (a_empty && b_empty) return RpaOrder::kEqual;
    return a_empty ? RpaOrder::kGreater : RpaOrder::kLess;
  }
  auto x = rpa_number_of(*a);
  auto y = x ? rpa_number_of(*b) : std::nullopt;
  if (x && y) {
    if (std::isnan(*x) || std::isnan(*y) || *x == *y) return RpaOrder::kEqual;
    return *x < *y ? RpaOrder::kLess : RpaOrder::kGreater;
  }
  // Byte order of UTF-8 is code point order; a prefix sorts first.
  int c = json_value_to_text(*a).compare(json_value_to_text(*b));
  if (c == 0) return RpaOrder::kEqual;
  return c < 0 ? RpaOrder::kLess : RpaOrder::kGreater;
}

bool rpa_route_label_matches(std::string_view labels, std::string_view answer) {
  std::string wanted = util::to_ascii_lower(util::trim_unicode(answer));
  std::size_t start = 0;
  while (start <= labels.size()) {
    // The nearest of the four separators ("，" is three bytes).
    std::size_t end = labels.size(), skip = 0;
    for (std::string_view separator : {",", "，", "|", ";"}) {
      std::size_t at = labels.find(separator, start);
      if (at < end) {
        end = at;
        skip = separator.size();
      }
    }
    std::string_view piece = util::trim_unicode(labels.substr(start, end - start));
    if (!piece.empty() && util::to_ascii_lower(piece) == wanted) return true;
    if (end == labels.size()) break;
    start = end + skip;
  }
  return false;
}

bool rpa_kind_in_list(std::string_view kind, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), kind) != names.end();
}

json::Json rpa_texts_to_list(const std::vector<std::string>& texts) {
  json::Json out = json::Json::array();
  for (const std::string& text : texts) out.push_back(text);
  return out;
}

}  // namespace halcyra::rpa
