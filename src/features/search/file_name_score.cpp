#include "features/search/file_name_score.hpp"

#include <algorithm>
#include <vector>

#include "util/text.hpp"

namespace halcyra::search {

namespace {
void decode_into(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out.push_back(b);
      ++pos;
    } else {
      out.push_back(util::decode_utf8(text, pos));
    }
  }
}

bool is_boundary(char32_t c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_';
}
}  // namespace

std::optional<std::int32_t> file_name_score(std::string_view path, std::string_view query) {
  if (query.empty()) return std::nullopt;
  thread_local std::vector<char32_t> reference, haystack, needle;
  decode_into(path, reference);
  decode_into(query, needle);
  bool case_sensitive = std::any_of(needle.begin(), needle.end(),
                                    [](char32_t c) { return util::is_unicode_upper(c); });
  if (case_sensitive) {
    haystack = reference;
  } else {
    haystack.resize(reference.size());
    std::transform(reference.begin(), reference.end(), haystack.begin(), util::unicode_lower_char);
    for (auto& c : needle) c = util::unicode_lower_char(c);
  }

  std::int32_t adjacency = 0, gaps = 0, bonus = 0;
  std::size_t from = 0;
  std::int64_t previous = -1;
  for (char32_t wanted : needle) {
    std::size_t q = from;
    while (q < haystack.size() && haystack[q] != wanted) ++q;
    if (q >= haystack.size()) return std::nullopt;
    if (previous >= 0) {
      if (static_cast<std::int64_t>(q) == previous + 1)
        adjacency += 4;
      else
        gaps += static_cast<std::int32_t>(static_cast<std::int64_t>(q) - previous + 2);
    }
    if (q == 0) {
      bonus += 8;
    } else if (q - 1 < reference.size()) {
      char32_t before = reference[q - 1];
      if (is_boundary(before))
        bonus += 8;
      else if (before >= 'a' && before <= 'z' && q < reference.size() && reference[q] >= 'A' &&
               reference[q] <= 'Z')
        bonus += 6;
    }
    previous = static_cast<std::int64_t>(q);
    from = q + 1;
  }
  auto n = static_cast<std::int32_t>(reference.size());
  std::int32_t score = 16 * static_cast<std::int32_t>(needle.size()) + adjacency - gaps +
                       std::max<std::int32_t>(0, 32 - n / 4) + bonus;
  // "test" anywhere in the lower-cased path costs a little, once.
  bool has_test = false;
  for (std::size_t i = 0; i + 4 <= haystack.size() && !has_test; ++i) {
    has_test = util::unicode_lower_char(reference[i]) == 't' &&
               util::unicode_lower_char(reference[i + 1]) == 'e' &&
               util::unicode_lower_char(reference[i + 2]) == 's' &&
               util::unicode_lower_char(reference[i + 3]) == 't';
  }
  if (has_test) score -= 4;
  return score;
}

}  // namespace halcyra::search
