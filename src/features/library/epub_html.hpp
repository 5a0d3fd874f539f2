// What the EPUB reader takes from its HTML documents (navigation document, NCX, chapters).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::library::epub_html {

// The concatenated text of an HTML fragment, references decoded, markup dropped.
std::string fragment_text(std::string_view markup);

struct TocEntry {
  std::string target;  // href or src as written
  std::string title;   // trimmed concatenated text, never empty
  std::uint64_t level = 0;
};

// Every "nav a" with an href and a title; level = the "ol" ancestors less one (not below 0).
std::vector<TocEntry> nav_entries(std::string_view document);
// Every "navpoint" with a content src and a navlabel text; level = its navpoint ancestors.
std::vector<TocEntry> ncx_entries(std::string_view document);

struct ChapterText {
  std::string heading;  // the first of h1..h4 whose first element has text; empty when none
  std::string content;  // the body's text nodes, trimmed, empty ones dropped, one per line
};
ChapterText chapter_text(std::string_view document);

}  // namespace halcyra::library::epub_html
