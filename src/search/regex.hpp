// Regular expressions of the replace and note searches (PCRE2 with Unicode classes and
// Unicode case folding), and the replacement-text expansion of "$" references.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::search {

class Regex {
 public:
  // None with the engine's description of the fault in error.
  static std::optional<Regex> compile(const std::string& pattern, std::string& error);

  // The [start, end) bytes of the leftmost match at or after from.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          std::size_t from = 0) const;

  // Every non-overlapping match replaced, left to right. With expand, "$" references in
  // the replacement name capture groups; without, the replacement is inserted as it stands.
  std::string replace_all(std::string_view text, std::string_view replacement, bool expand) const;

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

// The search text as a pattern: escaped unless use_regex, wrapped in word boundaries for
// whole_word, then made case-insensitive unless case_sensitive.
std::string build_search_pattern(std::string_view text, bool use_regex, bool whole_word,
                                 bool case_sensitive);

}  // namespace halcyra::search
