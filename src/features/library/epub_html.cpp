#include "features/library/epub_html.hpp"

#include "platform/system/html.hpp"
#include "util/text.hpp"

namespace halcyra::library::epub_html {

namespace {

using platform::HtmlDocument;
using platform::HtmlNode;

std::string trimmed_text(const HtmlNode& node) {
  return std::string(util::trim_unicode(node.text_content()));
}

std::uint64_t ancestors_named(const HtmlNode& node, std::string_view tag) {
  std::uint64_t n = 0;
  for (const HtmlNode* p = node.parent; p; p = p->parent)
    if (p->is_element() && p->tag == tag) ++n;
  return n;
}

}  // namespace

std::string fragment_text(std::string_view markup) {
  HtmlDocument doc = HtmlDocument::parse(markup);
  return doc.root().text_content();
}

std::vector<TocEntry> nav_entries(std::string_view document) {
  HtmlDocument doc = HtmlDocument::parse(document);
  std::vector<TocEntry> out;
  for (const HtmlNode* a : doc.select("nav a")) {
    const std::string* href = a->attribute("href");
    if (!href) continue;
    std::string title = trimmed_text(*a);
    if (title.empty()) continue;
    std::uint64_t lists = ancestors_named(*a, "ol");
    out.push_back({*href, std::move(title), lists > 0 ? lists - 1 : 0});
  }
  return out;
}

std::vector<TocEntry> ncx_entries(std::string_view document) {
  HtmlDocument doc = HtmlDocument::parse(document);
  std::vector<TocEntry> out;
  for (const HtmlNode* point : doc.select("navpoint")) {
    const HtmlNode* content = point->select_first("content");
    const std::string* src = content ? content->attribute("src") : nullptr;
    if (!src) continue;
    const HtmlNode* label = point->select_first("navlabel text");
    if (!label) continue;
    std::string title = trimmed_text(*label);
    if (title.empty()) continue;
    out.push_back({*src, std::move(title), ancestors_named(*point, "navpoint")});
  }
  return out;
}

ChapterText chapter_text(std::string_view document) {
  HtmlDocument doc = HtmlDocument::parse(document);
  ChapterText out;
  for (const char* heading : {"h1", "h2", "h3", "h4"}) {
    const HtmlNode* first = doc.select_first(heading);
    if (!first) continue;
    out.heading = trimmed_text(*first);
    if (!out.heading.empty()) break;
  }
  const HtmlNode* body = doc.first("body");
  if (!body) body = doc.first("html");
  if (!body) body = &doc.root();
  // Depth-first with a stack of our own: deep markup cannot exhaust the call stack.
  std::vector<const HtmlNode*> pending(body->children.rbegin(), body->children.rend());
  while (!pending.empty()) {
    const HtmlNode* node = pending.back();
    pending.pop_back();
    if (node->is_text()) {
      std::string_view line = util::trim_unicode(node->text);
      if (line.empty()) continue;
      if (!out.content.empty()) out.content += '\n';
      out.content.append(line);
      continue;
    }
    pending.insert(pending.end(), node->children.rbegin(), node->children.rend());
  }
  return out;
}

}  // namespace halcyra::library::epub_html
