// The one PCRE2 wrapper: Perl-style regular expressions with Unicode classes and Unicode
// case folding, for the searches and the log viewer. A compiled expression is immutable and
// may be shared by threads. Matching runs JIT-compiled under bounded match, depth and stack
// limits: a pattern that backtracks without end fails at once instead of running for seconds,
// and a failed match is never taken for "no match".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halcyra::util {

class Regex {
 public:
  // Compiles the pattern as UTF-8 (subjects with invalid UTF-8 are still searched). Throws
  // util::Error "regex parse error at offset N: MESSAGE" with the engine's message.
  explicit Regex(std::string_view pattern);

  // The matching calls throw util::Error "regex match failed: MESSAGE" with the engine's
  // message when matching fails (a match limit reached, for one) rather than finding nothing.

  // The [start, end) bytes of the leftmost match at or after from.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          std::size_t from = 0) const;

  // The text of capture group `group` in the leftmost match; none when nothing matches or
  // the group took no part in the match.
  std::optional<std::string_view> find_group(std::string_view text, std::size_t group) const;

  // Every non-overlapping match replaced, left to right. With expand, "$N", "$name", "${…}"
  // name capture groups and "$$" is a dollar; without, the replacement is inserted as it
  // stands.
  std::string replace_all(std::string_view text, std::string_view replacement, bool expand) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace halcyra::util
