// The regular expressions of workflows: RE2 (linear time, no back-references), with the
// classes \d, \w and \s widened to their Unicode meaning, which workflow authors expect:
// \d is any decimal digit (Nd), \w a letter, mark, digit or connector, \s any white space.
// Inside a bracket class the negated forms \D, \W and \S keep RE2's ASCII meaning, and the
// word boundary \b is ASCII as in RE2.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace halcyra::rpa {

// The pattern rewritten for RE2 with the Unicode classes above.
std::string widen_unicode_classes(std::string_view pattern);

// A compiled expression; throws util::Error with RE2's description when it does not compile.
std::shared_ptr<const re2::RE2> compile_rpa_regex(std::string_view pattern);

// Appends a replacement template to out: "$$" is a dollar; $1, ${1}, $name and ${name} are what
// group_text answers for the reference ("1", "name"); a "$" that starts no reference stays.
void append_replacement(std::string& out, std::string_view replacement,
                        const std::function<std::string_view(std::string_view)>& group_text);

}  // namespace halcyra::rpa
