// HTML to Markdown and back for the text family, each the small fixed conversion workflows
// rely on (not a general converter): paragraphs, headings, lists, code, quotations, tables,
// links, images and emphasis. Both walk without recursion per level of nesting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// htmlMarkdown, markdownHtml; none for another kind.
std::optional<RpaNodeOutput> rpa_markdown_nodes(RpaExecutionContext& context, const RpaNode& node);

// "HTML 超过 200 万字符" / "Markdown 超过 200 万字符" past 2,000,000 characters in or out.
std::string rpa_html_to_markdown(std::string_view html);
std::string rpa_markdown_to_html(std::string_view markdown);

}  // namespace halcyra::rpa
