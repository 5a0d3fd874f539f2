// The text family: plain string operations (joining, splitting, trimming, case, substrings,
// padding, cutting, counting) and query strings both ways; the pattern kinds are in
// nodes_pattern, the markup and address kinds in nodes_markup.
#pragma once

#include <string>
#include <string_view>

#include "json/json.hpp"
#include "features/rpa/runner.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_text_nodes(RpaExecutionContext& context, const RpaNode& node);

// "文本超过 10 万字符" past 100,000 characters; "文本超过 200 万字符" past 2,000,000.
std::string rpa_limited_text(std::string_view text);
std::string rpa_limited_long_text(std::string_view text);
// Whether the text holds a control character: a code point below U+0020 or from U+007F to
// U+009F (invalid bytes are not control characters).
bool text_has_control_chars(std::string_view text);
// Full Unicode case mapping (one character may become several).
std::string rpa_unicode_upper(std::string_view text);
std::string rpa_unicode_lower(std::string_view text);
// One "name=value" item of a query string: both percent-encoded byte by byte (letters, digits
// and -._~ kept), a space as "+"; "参数值超过 1 万字符" for a longer value text.
std::string encode_query_pair(std::string_view name, const json::Json& value);
// The query of an address (or a bare query) as an object of its decoded pairs.
json::Json rpa_query_parse(std::string_view input);
// An object (or a text holding one) as a query string without "?".
std::string rpa_query_build(const json::Json& value);

}  // namespace halcyra::rpa
