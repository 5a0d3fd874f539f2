#include "features/library/epub_html.hpp"

#include "util/error.hpp"

namespace halcyra::library::epub_html {

namespace {
[[noreturn]] void missing() { throw util::Error("HTML parser not available in this build"); }
}  // namespace

std::string fragment_text(std::string_view) { missing(); }
std::vector<TocEntry> nav_entries(std::string_view) { missing(); }
std::vector<TocEntry> ncx_entries(std::string_view) { missing(); }
ChapterText chapter_text(std::string_view) { missing(); }

}  // namespace halcyra::library::epub_html
