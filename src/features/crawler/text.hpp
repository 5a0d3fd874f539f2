// Small pure helpers the site parsers and clients share: text out of JSON members and HTML,
// the crawler's timestamps, percent-encoding and excerpts cut by characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"

namespace halcyra::platform {
struct HtmlNode;
class HtmlDocument;
}  // namespace halcyra::platform

namespace halcyra::crawler {

// A member read as text: a string trimmed of Unicode white space (none when that leaves it
// empty), a number as its JSON text; none for a missing member, a non-object and every other
// kind.
std::optional<std::string> json_text_field(const json::Json& value, std::string_view key);

// Every "<...>" tag becomes a blank, then white-space runs collapse to single blanks.
std::string strip_html_tags(std::string_view html);
// Runs of Unicode white space become single blanks; none at either end.
std::string collapse_unicode_whitespace(std::string_view text);

// Pages the crawler reads itself go through the HTML layer (a real parse, CSS selectors).
// The texts of the node's descendant text nodes in document order, joined with blanks, white
// space collapsed; text inside script, style, noscript, template and svg elements left out.
std::string html_node_text(const platform::HtmlNode& node);
// The attribute of the first element matching the selector; none when nothing matches, the
// attribute is missing or empty, or the selector does not parse.
std::optional<std::string> html_select_attr(const platform::HtmlDocument& document,
                                            std::string_view selector, std::string_view attribute);

// The current UTC time, "+00:00" offset, 0/3/6/9 fraction digits.
std::string crawler_now_rfc3339();
// The current UTC time as "%Y%m%d_%H%M%S" (the run stamp) and "%Y%m%d".
std::string crawler_run_stamp();
std::string crawler_utc_date();

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string crawler_percent_encode(std::string_view text);

// The first n characters (not bytes) of text.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace halcyra::crawler
