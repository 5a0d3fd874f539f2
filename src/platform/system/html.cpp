#include "platform/system/html.hpp"

#include <gumbo.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::platform {
namespace {

// Everything gumbo allocates for one parse comes from this arena and goes with it at once: the
// library's own release walks the tree recursively, which a deeply nested page would turn into
// a stack overflow, so it is never called.
class ParseArena {
 public:
  void* allocate(std::size_t size) {
    size = (size + 15) & ~std::size_t{15};
    if (size > kChunk / 4) {
      chunks_.emplace_back(new (std::align_val_t{16}) std::byte[size]);
      return chunks_.back().get();
    }
    if (chunks_.empty() || used_ + size > kChunk || !current_) {
      chunks_.emplace_back(new (std::align_val_t{16}) std::byte[kChunk]);
      current_ = chunks_.back().get();
      used_ = 0;
    }
    void* out = current_ + used_;
    used_ += size;
    return out;
  }

 private:
  struct Free {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{16}); }
  };
  static constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::unique_ptr<std::byte[], Free>> chunks_;
  std::byte* current_ = nullptr;
  std::size_t used_ = 0;
};

void* gumbo_allocate(void* arena, size_t size) {
  return static_cast<ParseArena*>(arena)->allocate(size);
}
void gumbo_free(void*, void*) {}

GumboOptions parse_options(ParseArena& arena) {
  GumboOptions options{};
  options.allocator = gumbo_allocate;
  options.deallocator = gumbo_free;
  options.userdata = &arena;
  options.tab_stop = 8;
  options.stop_on_first_error = false;
  options.max_errors = 0;  // errors are recovered from, never reported: keep none
  options.fragment_context = GUMBO_TAG_LAST;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  return options;
}

bool is_name_end(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

// ---- nesting bound ----
//
// The parser's time grows with the square of the nesting depth (each new element looks down
// the stack of open ones), so 2,000,000 nested <div> of a 15 KB page take minutes. Before
// parsing, the markup's tags are followed with a stack of open names as the parser would
// (void elements and those whose end tag may be left out are not counted, an end tag closes up
// to its own name); elements that would open deeper than kMaxNesting are dropped with their
// end tags, their text kept. Browsers bound their trees at the same depth.

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// Elements that never hold children, or close by themselves when the next of their kind opens.
bool never_nests(std::string_view name) {
  return is_one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "keygen",
                          "link", "meta", "param", "source", "track", "wbr", "frame", "p", "li",
                          "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody",
                          "tfoot", "rb", "rt", "rp", "rtc", "colgroup", "caption"});
}

// Elements whose content is text up to their end tag.
bool holds_raw_text(std::string_view name) {
  return is_one_of(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                          "noframes", "noscript", "plaintext"});
}

// The end of the tag that opens at `at` ("<" …), quotes respected; npos when it never ends.
std::size_t tag_end(std::string_view html, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Where `name` next appears in text from `from` after a "<", letters matched in either case.
std::size_t find_tag_case_insensitive(std::string_view text, std::string_view name,
                                      std::size_t from) {
  for (std::size_t i = text.find('<', from); i != std::string_view::npos; i = text.find('<', i + 1))
    if (util::starts_with_ascii_case_insensitive(text.substr(i), name)) return i;
  return std::string_view::npos;
}

// The markup with elements past the depth dropped, or nothing when it stays within it.
std::optional<std::string> bound_nesting(std::string_view html, std::size_t max_depth) {
  std::vector<std::string> open;
  std::size_t dropped = 0;
  std::optional<std::string> out;
  std::size_t copied = 0;  // html[0, copied) is in out already (once out exists)
  auto drop = [&](std::size_t from, std::size_t to) {
    if (!out) {
      out.emplace();
      out->reserve(html.size());
    }
    out->append(html.substr(copied, from - copied));
    copied = to;
  };
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (html.compare(pos, 4, "<!--") == 0) {
      std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (pos + 1 >= html.size()) break;
    char next = html[pos + 1];
    bool closing = next == '/';
    std::size_t name_at = pos + (closing ? 2 : 1);
    if (next == '!' || next == '?') {
      std::size_t end = html.compare(pos, 9, "<![CDATA[") == 0 ? html.find("]]>", pos)
                                                              : html.find('>', pos);
      if (end == std::string_view::npos) break;
      pos = end + 1;
      continue;
    }
    if (name_at >= html.size() ||
        !((html[name_at] >= 'a' && html[name_at] <= 'z') ||
          (html[name_at] >= 'A' && html[name_at] <= 'Z'))) {
      ++pos;
      continue;
    }
    std::size_t name_end = name_at;
    while (name_end < html.size() && !is_name_end(html[name_end]) && !is_blank(html[name_end]))
      ++name_end;
    std::string name = util::to_ascii_lower(html.substr(name_at, name_end - name_at));
    std::size_t start = pos;
    std::size_t end = tag_end(html, pos);
    if (end == std::string_view::npos) break;
    if (closing) {
      if (never_nests(name)) {
      } else if (dropped > 0) {
        --dropped;
        drop(start, end + 1);
      } else {
        for (std::size_t i = open.size(); i-- > 0;)
          if (open[i] == name) {
            open.resize(i);
            break;
          }
      }
      pos = end + 1;
      continue;
    }
    pos = end + 1;
    if (holds_raw_text(name)) {
      std::size_t close = find_tag_case_insensitive(html, "</" + name, pos);
      if (close == std::string_view::npos) break;
      pos = close;
      continue;
    }
    if (never_nests(name)) continue;
    if (dropped > 0 || open.size() >= max_depth) {
      ++dropped;
      drop(start, end + 1);
      continue;
    }
    open.push_back(std::move(name));
  }
  if (out) out->append(html.substr(copied));
  return out;
}

// An element's name: gumbo's own for the names it knows, else the source's ("<navPoint id=…>").
std::string element_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) {
    const char* name = gumbo_normalized_tagname(element.tag);
    if (name && *name) return name;
  }
  std::string_view original(element.original_tag.data ? element.original_tag.data : "",
                            element.original_tag.length);
  if (!original.empty() && original.front() == '<') original.remove_prefix(1);
  if (!original.empty() && original.front() == '/') original.remove_prefix(1);
  std::size_t end = 0;
  while (end < original.size() && !is_name_end(original[end])) ++end;
  return util::to_ascii_lower(original.substr(0, end));
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_void_element(std::string_view tag) {
  static constexpr std::string_view kVoid[] = {"area", "base",  "br",     "col",   "embed",
                                               "hr",   "img",   "input",  "link",  "meta",
                                               "param", "source", "track", "wbr"};
  for (auto name : kVoid)
    if (tag == name) return true;
  return false;
}

bool is_raw_text_element(std::string_view tag) {
  static constexpr std::string_view kRaw[] = {"script",   "style",    "xmp",      "iframe",
                                              "noembed",  "noframes", "plaintext"};
  for (auto name : kRaw)
    if (tag == name) return true;
  return false;
}

void append_markup(const HtmlNode& start, bool include_start, std::string& out) {
  // (node, closing) pairs: a node is opened, its children pushed, then closed.
  std::vector<std::pair<const HtmlNode*, bool>> stack;
  auto push_children = [&stack](const HtmlNode& node) {
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
      stack.emplace_back(*it, false);
  };
  if (include_start)
    stack.emplace_back(&start, false);
  else
    push_children(start);
  while (!stack.empty()) {
    auto [node, closing] = stack.back();
    stack.pop_back();
    if (closing) {
      out += "</";
      out += node->tag;
      out += '>';
      continue;
    }
    switch (node->kind) {
      case HtmlNodeKind::document:
        push_children(*node);
        break;
      case HtmlNodeKind::text:
        if (node->parent && node->parent->is_element() && is_raw_text_element(node->parent->tag))
          out += node->text;
        else
          out += html_escape_text(node->text);
        break;
      case HtmlNodeKind::comment:
        out += "<!--";
        out += node->text;
        out += "-->";
        break;
      case HtmlNodeKind::element:
        out += '<';
        out += node->tag;
        for (const auto& [name, value] : node->attributes) {
          out += ' ';
          out += name;
          out += "=\"";
          out += html_escape_attribute(value);
          out += '"';
        }
        out += '>';
        if (is_void_element(node->tag)) break;
        stack.emplace_back(node, true);
        push_children(*node);
        break;
    }
  }
}

// ---- selectors ----

[[noreturn]] void bad_selector(std::string_view text) {
  throw util::Error("无效的选择器: " + std::string(text));
}

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view text) : text_(text) {}

  std::vector<CssSelector::Complex> parse() {
    std::vector<CssSelector::Complex> groups;
    while (true) {
      skip_space();
      CssSelector::Complex complex;
      char combinator = 0;
      while (true) {
        CssSelector::Compound compound = compound_selector();
        compound.combinator = complex.empty() ? 0 : combinator;
        complex.push_back(std::move(compound));
        bool spaced = skip_space();
        if (at_end() || peek() == ',') break;
        if (peek() == '>') {
          ++pos_;
          skip_space();
          combinator = '>';
        } else if (spaced) {
          combinator = ' ';
        } else {
          bad_selector(text_);
        }
      }
      groups.push_back(std::move(complex));
      if (at_end()) break;
      ++pos_;  // ','
    }
    return groups;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool skip_space() {
    bool any = false;
    while (!at_end() && is_ascii_space(peek())) {
      ++pos_;
      any = true;
    }
    return any;
  }

  static bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
  }

  std::string name() {
    std::string out;
    while (!at_end()) {
      char c = peek();
      if (c == '\\' && pos_ + 1 < text_.size()) {
        out += text_[pos_ + 1];
        pos_ += 2;
      } else if (is_name_char(c)) {
        out += c;
        ++pos_;
      } else {
        break;
      }
    }
    if (out.empty()) bad_selector(text_);
    return out;
  }

  CssSelector::Compound compound_selector() {
    CssSelector::Compound compound;
    bool any = false;
    if (!at_end() && peek() == '*') {
      compound.tag = "*";
      ++pos_;
      any = true;
    } else if (!at_end() && is_name_char(peek())) {
      compound.tag = util::to_ascii_lower(name());
      any = true;
    }
    while (!at_end()) {
      char c = peek();
      if (c == '#') {
        ++pos_;
        compound.ids.push_back(name());
      } else if (c == '.') {
        ++pos_;
        compound.classes.push_back(name());
      } else if (c == '[') {
        ++pos_;
        compound.attributes.push_back(attribute());
      } else {
        break;
      }
      any = true;
    }
    if (!any) bad_selector(text_);
    return compound;
  }

  CssSelector::Attribute attribute() {
    CssSelector::Attribute attr;
    skip_space();
    attr.name = util::to_ascii_lower(name());
    skip_space();
    if (at_end()) bad_selector(text_);
    if (peek() == ']') {
      ++pos_;
      return attr;
    }
    char c = peek();
    if (c == '=') {
      attr.op = '=';
      ++pos_;
    } else if ((c == '~' || c == '|' || c == '^' || c == '$' || c == '*') &&
               pos_ + 1 < text_.size() && text_[pos_ + 1] == '=') {
      attr.op = c;
      pos_ += 2;
    } else {
      bad_selector(text_);
    }
    skip_space();
    if (at_end()) bad_selector(text_);
    if (peek() == '"' || peek() == '\'') {
      char quote = peek();
      ++pos_;
      while (true) {
        if (at_end()) bad_selector(text_);
        char v = peek();
        if (v == quote) {
          ++pos_;
          break;
        }
        if (v == '\\' && pos_ + 1 < text_.size()) {
          attr.value += text_[pos_ + 1];
          pos_ += 2;
        } else {
          attr.value += v;
          ++pos_;
        }
      }
    } else {
      // Bare values are taken up to the bracket ("ch1.xhtml"), as browsers' users write them.
      while (!at_end() && peek() != ']' && !is_ascii_space(peek())) {
        char v = text_[pos_++];
        if (v == '=' || v == '"' || v == '\'' || v == '[') bad_selector(text_);
        attr.value += v;
      }
      if (attr.value.empty()) bad_selector(text_);
    }
    skip_space();
    if (at_end() || peek() != ']') bad_selector(text_);
    ++pos_;
    return attr;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool has_word(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && is_ascii_space(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !is_ascii_space(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == word) return true;
  }
  return false;
}

bool attribute_matches(const CssSelector::Attribute& attr, const HtmlNode& element) {
  const std::string* found = element.attribute(attr.name);
  if (!found) return false;
  std::string_view value = *found;
  std::string_view want = attr.value;
  switch (attr.op) {
    case 0:
      return true;
    case '=':
      return value == want;
    case '~':
      return !want.empty() && has_word(value, want);
    case '|':
      return value == want || (value.size() > want.size() && value.starts_with(want) &&
                               value[want.size()] == '-');
    case '^':
      return !want.empty() && value.starts_with(want);
    case '$':
      return !want.empty() && value.ends_with(want);
    case '*':
      return !want.empty() && value.find(want) != std::string_view::npos;
  }
  return false;
}

bool compound_matches(const CssSelector::Compound& compound, const HtmlNode& element) {
  if (!element.is_element()) return false;
  if (!compound.tag.empty() && compound.tag != "*" && compound.tag != element.tag) return false;
  for (const auto& id : compound.ids) {
    const std::string* value = element.attribute("id");
    if (!value || *value != id) return false;
  }
  for (const auto& name : compound.classes)
    if (!element.has_class(name)) return false;
  for (const auto& attr : compound.attributes)
    if (!attribute_matches(attr, element)) return false;
  return true;
}

const HtmlNode* parent_element(const HtmlNode& node) {
  const HtmlNode* parent = node.parent;
  return parent && parent->is_element() ? parent : nullptr;
}

// Right to left: the last compound names the element, each earlier one an ancestor. Recursion
// depth is the selector's length, never the tree's depth.
bool complex_matches(const CssSelector::Complex& complex, std::size_t index,
                     const HtmlNode& element) {
  if (!compound_matches(complex[index], element)) return false;
  if (index == 0) return true;
  char combinator = complex[index].combinator;
  if (combinator == '>') {
    const HtmlNode* parent = parent_element(element);
    return parent && complex_matches(complex, index - 1, *parent);
  }
  for (const HtmlNode* ancestor = parent_element(element); ancestor;
       ancestor = parent_element(*ancestor))
    if (complex_matches(complex, index - 1, *ancestor)) return true;
  return false;
}

template <class Visit>
void for_each_descendant(const HtmlNode& start, Visit&& visit) {
  std::vector<const HtmlNode*> stack;
  for (auto it = start.children.rbegin(); it != start.children.rend(); ++it) stack.push_back(*it);
  while (!stack.empty()) {
    const HtmlNode* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) return;
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      stack.push_back(*it);
  }
}

}  // namespace

namespace {

// The text with "&", "<" and ">" (and with quotes also '"') written as character references.
std::string html_escape(std::string_view text, bool quotes) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        if (quotes) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string html_escape_text(std::string_view text) { return html_escape(text, false); }

std::string html_escape_attribute(std::string_view text) { return html_escape(text, true); }

// ---- nodes ----

const std::string* HtmlNode::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes)
    if (key == name) return &value;
  return nullptr;
}

bool HtmlNode::has_class(std::string_view name) const {
  const std::string* value = attribute("class");
  return value && has_word(*value, name);
}

std::vector<const HtmlNode*> HtmlNode::element_children() const {
  std::vector<const HtmlNode*> out;
  for (const HtmlNode* child : children)
    if (child->is_element()) out.push_back(child);
  return out;
}

std::string HtmlNode::text_content() const {
  if (kind == HtmlNodeKind::text) return text;
  std::string out;
  for_each_descendant(*this, [&out](const HtmlNode& node) {
    if (node.kind == HtmlNodeKind::text) out += node.text;
    return true;
  });
  return out;
}

std::string HtmlNode::outer_html() const {
  std::string out;
  append_markup(*this, true, out);
  return out;
}

std::string HtmlNode::inner_html() const {
  std::string out;
  append_markup(*this, false, out);
  return out;
}

std::vector<const HtmlNode*> HtmlNode::select(std::string_view selector) const {
  return select(CssSelector::parse(selector));
}

std::vector<const HtmlNode*> HtmlNode::select(const CssSelector& selector) const {
  std::vector<const HtmlNode*> out;
  for_each_descendant(*this, [&](const HtmlNode& node) {
    if (selector.matches(node)) out.push_back(&node);
    return true;
  });
  return out;
}

const HtmlNode* HtmlNode::select_first(std::string_view selector) const {
  return select_first(CssSelector::parse(selector));
}

const HtmlNode* HtmlNode::select_first(const CssSelector& selector) const {
  const HtmlNode* found = nullptr;
  for_each_descendant(*this, [&](const HtmlNode& node) {
    if (selector.matches(node)) found = &node;
    return found == nullptr;
  });
  return found;
}

// ---- documents ----

HtmlDocument HtmlDocument::parse(std::string_view html) {
  std::optional<std::string> bounded = bound_nesting(html, kMaxNesting);
  if (bounded) html = *bounded;
  ParseArena arena;
  const GumboOptions options = parse_options(arena);
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  if (!output) throw util::Error("无法加载 HTML 解析库 libgumbo");

  HtmlDocument doc;
  doc.nodes_.emplace_back().kind = HtmlNodeKind::document;

  // Pre-order with an explicit stack, so nodes_ is in document order.
  std::vector<std::pair<const GumboNode*, HtmlNode*>> stack;
  auto push_children = [&stack](const GumboVector& children, HtmlNode* parent) {
    for (unsigned i = children.length; i-- > 0;)
      stack.emplace_back(static_cast<const GumboNode*>(children.data[i]), parent);
  };
  push_children(output->document->v.document.children, &doc.nodes_.front());
  while (!stack.empty()) {
    auto [source, parent] = stack.back();
    stack.pop_back();
    if (source->type == GUMBO_NODE_DOCUMENT) continue;
    HtmlNode* node = &doc.nodes_.emplace_back();
    node->parent = parent;
    switch (source->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& element = source->v.element;
        node->kind = HtmlNodeKind::element;
        node->tag = element_name(element);
        node->attributes.reserve(element.attributes.length);
        node->children.reserve(element.children.length);
        for (unsigned i = 0; i < element.attributes.length; ++i) {
          const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
          node->attributes.emplace_back(util::to_ascii_lower(attr->name ? attr->name : ""),
                                        attr->value ? attr->value : "");
        }
        push_children(element.children, node);
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        node->kind = HtmlNodeKind::text;
        node->text = source->v.text.text ? source->v.text.text : "";
        break;
      case GUMBO_NODE_COMMENT:
        node->kind = HtmlNodeKind::comment;
        node->text = source->v.text.text ? source->v.text.text : "";
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
    parent->children.push_back(node);
  }
  return doc;
}

const HtmlNode* HtmlDocument::first(std::string_view tag) const {
  for (const auto& node : nodes_)
    if (node.is_element() && node.tag == tag) return &node;
  return nullptr;
}

// ---- selectors ----

CssSelector CssSelector::parse(std::string_view text) {
  CssSelector selector;
  selector.groups_ = SelectorParser(text).parse();
  return selector;
}

bool CssSelector::matches(const HtmlNode& element) const {
  if (!element.is_element()) return false;
  for (const auto& complex : groups_)
    if (complex_matches(complex, complex.size() - 1, element)) return true;
  return false;
}

}  // namespace halcyra::platform
