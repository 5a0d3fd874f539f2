// HTML documents: a real HTML5 parse (gumbo, loaded on first use through lazy_gumbo.cpp) copied
// into a tree of our own, and a small CSS selector matcher over it.
//
// The tree: element names are lowercased (names gumbo does not know, "navPoint" of an EPUB's
// NCX, are taken from the source and lowercased too), attributes keep their order, text nodes
// keep their text, comments are kept but never count as text. Nodes live as long as their
// document and are walked through `children` and `parent`; nothing here recurses per level of
// the tree, so a crafted page of deep nesting cannot exhaust the stack.
//
// Selectors: type (`a`, `navlabel`), `*`, `.class`, `#id`, `[attr]`, `[attr=v]`, `[attr~=v]`,
// `[attr|=v]`, `[attr^=v]`, `[attr$=v]`, `[attr*=v]` (values quoted, or bare up to the `]`), the
// descendant (blank) and child (`>`) combinators and groups (`a, h1`). Names match without regard
// to case, values exactly. A selector outside this set throws util::Error("无效的选择器: " + text).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyra::platform {

class CssSelector;

enum class HtmlNodeKind { document, element, text, comment };

struct HtmlNode {
  HtmlNodeKind kind = HtmlNodeKind::element;
  std::string tag;  // elements: the lowercased name
  std::vector<std::pair<std::string, std::string>> attributes;  // elements: lowercased names
  std::string text;  // text and comment nodes: their text
  HtmlNode* parent = nullptr;
  std::vector<HtmlNode*> children;

  bool is_element() const { return kind == HtmlNodeKind::element; }
  bool is_text() const { return kind == HtmlNodeKind::text; }
  // The attribute's value, or null when the element has none of that (lowercase) name.
  const std::string* attribute(std::string_view name) const;
  bool has_class(std::string_view name) const;
  // The element children, in order.
  std::vector<const HtmlNode*> element_children() const;
  // All text below this node in document order, as written (entities decoded).
  std::string text_content() const;
  // The node's markup, serialised again (attribute values and text escaped).
  std::string outer_html() const;
  std::string inner_html() const;
  // The elements below this node (not the node itself) that match, in document order.
  std::vector<const HtmlNode*> select(std::string_view selector) const;
  std::vector<const HtmlNode*> select(const CssSelector& selector) const;
  const HtmlNode* select_first(std::string_view selector) const;
  const HtmlNode* select_first(const CssSelector& selector) const;
};

// How deep elements nest at most: deeper ones are left out of the tree (their text stays).
inline constexpr std::size_t kMaxNesting = 512;

class HtmlDocument {
 public:
  // Parses as a browser does (missing tags implied, errors recovered; elements nested deeper
  // than kMaxNesting dropped, their text kept, so parse time stays bounded). Throws util::Error
  // when the parser library cannot be loaded.
  static HtmlDocument parse(std::string_view html);

  HtmlDocument(HtmlDocument&&) noexcept = default;
  HtmlDocument& operator=(HtmlDocument&&) noexcept = default;

  const HtmlNode& root() const { return nodes_.front(); }  // the document node
  // The first element of that name (`html`, `head`, `body`, `title`), or null.
  const HtmlNode* first(std::string_view tag) const;
  // Every node in document order (the document node first).
  const std::deque<HtmlNode>& nodes() const { return nodes_; }
  std::vector<const HtmlNode*> select(std::string_view selector) const {
    return root().select(selector);
  }
  const HtmlNode* select_first(std::string_view selector) const {
    return root().select_first(selector);
  }

 private:
  HtmlDocument() = default;
  std::deque<HtmlNode> nodes_;  // a deque: nodes keep their addresses as it grows
};

// A parsed selector, for matching many elements or documents with one parse.
class CssSelector {
 public:
  // Throws util::Error("无效的选择器: " + text) for what this matcher does not take.
  static CssSelector parse(std::string_view text);
  bool matches(const HtmlNode& element) const;

  struct Attribute {
    std::string name;
    char op = 0;  // 0: present; '=', '~', '|', '^', '$', '*'
    std::string value;
  };
  struct Compound {
    std::string tag;  // empty or "*": any
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<Attribute> attributes;
    char combinator = 0;  // how it joins the compound before it: ' ' or '>' (0 for the first)
  };
  using Complex = std::vector<Compound>;

 private:
  std::vector<Complex> groups_;
};

// Text escaped for HTML element content ("&", "<", ">") and for attribute values (also '"').
std::string html_escape_text(std::string_view text);
std::string html_escape_attribute(std::string_view text);

}  // namespace halcyra::platform
