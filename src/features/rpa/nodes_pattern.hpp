// The pattern kinds of the text family: every match with its character offsets and groups,
// tests, wildcards, extraction (with presets), and replacement with group references. All
// through the workflows' one regular-expression engine (rpa/regex.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace re2 {
class RE2;
}

namespace halcyra::rpa {

// regexMatches, regexTest, textWildcard, regexExtract, stringReplace, stringExtract; none for
// another kind.
std::optional<RpaNodeOutput> rpa_pattern_nodes(RpaExecutionContext& context, const RpaNode& node);

// "正则表达式不合法：" + the engine's text when the pattern does not compile.
std::shared_ptr<const re2::RE2> rpa_compile_pattern(std::string_view pattern, bool ignore_case);

// Calls visit with the groups (0 the whole match; a group that took no part has a null
// data()) of each successive match, left to right; an empty match moves on one character.
// Stops when visit answers false.
void rpa_for_each_match(const re2::RE2& re, std::string_view text,
                        const std::function<bool(const std::string_view* groups)>& visit);

}  // namespace halcyra::rpa
