// The markup and address kinds of the text family: tables, texts and links read out of HTML
// (a real HTML5 parse and CSS selectors, platform/html.hpp), HTML escapes both ways, the parts
// of a URL, slugs and two similarity scores.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::platform {
struct HtmlNode;
}

namespace halcyra::rpa {

// htmlTable, htmlTexts, htmlText, htmlLinks, htmlEscape, htmlUnescape, urlParts, textSlug,
// textFuzzy, textLexical; none for another kind.
std::optional<RpaNodeOutput> rpa_markup_nodes(RpaExecutionContext& context, const RpaNode& node);

// "HTML 超过 200 万字符" past 2,000,000 characters.
std::string rpa_limited_html(std::string_view text);
// All text below the node with every run of Unicode white space one blank, none at the ends.
std::string normalized_text(const platform::HtmlNode& node);

}  // namespace halcyra::rpa
