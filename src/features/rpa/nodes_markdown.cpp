#include "features/rpa/nodes_markdown.hpp"

#include <deque>
#include <string>
#include <vector>

#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_markup.hpp"
#include "features/rpa/nodes_text.hpp"
#include "features/rpa/params.hpp"
#include "platform/system/html.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace {

using platform::HtmlNode;

// ---- HTML to Markdown: an explicit stack of work, so nesting depth never reaches the stack.

struct Work {
  enum Kind { block, inline_node, inline_children, literal } kind;
  const HtmlNode* node = nullptr;
  std::string_view text;  // a literal: static text or a node's attribute, both outliving the walk
};

class MarkdownWriter {
 public:
  explicit MarkdownWriter(std::string& out) : out_(out) {}

  void block(const HtmlNode& node) { run(Work{Work::block, &node, {}}); }
  void inline_children(const HtmlNode& node) { run(Work{Work::inline_children, &node, {}}); }

 private:
  void run(Work first) {
    std::vector<Work> stack;
    stack.push_back(std::move(first));
    while (!stack.empty()) {
      Work work = std::move(stack.back());
      stack.pop_back();
      switch (work.kind) {
        case Work::literal:
          out_ += work.text;
          break;
        case Work::inline_children:
          for (auto it = work.node->children.rbegin(); it != work.node->children.rend(); ++it)
            stack.push_back(Work{Work::inline_node, *it, {}});
          break;
        case Work::inline_node:
          inline_node(*work.node, stack);
          break;
        case Work::block:
          block_node(*work.node, stack);
          break;
      }
    }
  }

  static void push_literal(std::vector<Work>& stack, std::string_view text) {
    stack.push_back(Work{Work::literal, nullptr, text});
  }
  static void push_inline(std::vector<Work>& stack, const HtmlNode& node) {
    stack.push_back(Work{Work::inline_children, &node, {}});
  }
  static std::string_view attribute(const HtmlNode& node, std::string_view name) {
    const std::string* value = node.attribute(name);
    return value ? std::string_view(*value) : std::string_view();
  }

  void inline_node(const HtmlNode& node, std::vector<Work>& stack) {
    if (node.is_text()) {
      out_ += node.text;
      return;
    }
    if (!node.is_element()) return;
    const std::string& tag = node.tag;
    if (tag == "a") {
      out_ += '[';
      push_literal(stack, ")");
      push_literal(stack, attribute(node, "href"));
      push_literal(stack, "](");
      push_inline(stack, node);
    } else if (tag == "img") {
      out_ += "![";
      out_ += attribute(node, "alt");
      out_ += "](";
      out_ += attribute(node, "src");
      out_ += ')';
    } else if (tag == "b" || tag == "strong") {
      out_ += "**";
      push_literal(stack, "**");
      push_inline(stack, node);
    } else if (tag == "i" || tag == "em") {
      out_ += '*';
      push_literal(stack, "*");
      push_inline(stack, node);
    } else if (tag == "code") {
      out_ += '`';
      out_ += node.text_content();
      out_ += '`';
    } else if (tag == "br") {
      out_ += '\n';
    } else {
      push_inline(stack, node);
    }
  }

  void block_node(const HtmlNode& node, std::vector<Work>& stack) {
    if (!node.is_element()) return;
    const std::string& tag = node.tag;
    if (tag == "p") {
      push_literal(stack, "\n\n");
      push_inline(stack, node);
    } else if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      out_ += std::string(static_cast<std::size_t>(tag[1] - '0'), '#') + ' ';
      push_literal(stack, "\n\n");
      push_inline(stack, node);
    } else if (tag == "ul" || tag == "ol") {
      push_literal(stack, "\n");
      std::vector<const HtmlNode*> items;
      for (const HtmlNode* child : node.children)
        if (child->is_element() && child->tag == "li") items.push_back(child);
      // Item numbers live in the writer until the walk ends (the literals view them).
      for (std::size_t i = items.size(); i-- > 0;) {
        push_literal(stack, "\n");
        push_inline(stack, *items[i]);
        if (tag == "ul") {
          push_literal(stack, "- ");
        } else {
          numbers_.push_back(std::to_string(i + 1) + ". ");
          push_literal(stack, numbers_.back());
        }
      }
    } else if (tag == "pre") {
      out_ += "```\n" + node.text_content() + "\n```\n\n";
    } else if (tag == "blockquote") {
      std::string quoted;
      MarkdownWriter(quoted).inline_children(node);
      std::size_t start = 0;
      while (start < quoted.size()) {
        std::size_t end = quoted.find('\n', start);
        std::string_view line = std::string_view(quoted).substr(
            start, end == std::string::npos ? std::string::npos : end - start);
        if (end != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
        out_ += "> ";
        out_ += line;
        out_ += '\n';
        if (end == std::string::npos) break;
        start = end + 1;
      }
      out_ += '\n';
    } else if (tag == "table") {
      table(node);
    } else if (tag == "head" || tag == "style" || tag == "script") {
      // skipped with everything below
    } else {
      for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
        if ((*it)->is_element()) stack.push_back(Work{Work::block, *it, {}});
    }
  }

  static std::string table_row(const std::vector<std::string>& cells, std::size_t columns) {
    std::string line = "| ";
    for (std::size_t i = 0; i < columns; ++i) {
      if (i > 0) line += " | ";
      if (i < cells.size()) line += cells[i];
    }
    return line + " |";
  }

  void table(const HtmlNode& node) {
    static const auto kCells = platform::CssSelector::parse("th, td");
    std::vector<std::vector<std::string>> rows;
    std::size_t columns = 0;
    for (const HtmlNode* row : node.select("tr")) {
      std::vector<std::string> cells;
      for (const HtmlNode* cell : row->select(kCells)) {
        std::string text(util::trim_unicode(cell->text_content()));
        std::string escaped;
        for (char c : text) {
          if (c == '|') escaped += '\\';
          escaped += c;
        }
        cells.push_back(std::move(escaped));
      }
      if (cells.empty()) continue;
      columns = std::max(columns, cells.size());
      rows.push_back(std::move(cells));
    }
    if (rows.empty()) return;
    out_ += table_row(rows[0], columns) + '\n';
    out_ += "| ";
    for (std::size_t i = 0; i < columns; ++i) out_ += i == 0 ? "---" : " | ---";
    out_ += " |\n";
    for (std::size_t r = 1; r < rows.size(); ++r) out_ += table_row(rows[r], columns) + '\n';
    out_ += '\n';
  }

  std::string& out_;
  std::deque<std::string> numbers_;  // stable addresses for the ordered lists' markers
};

// ---- Markdown to HTML ----

bool link_target_ok(std::string_view target) {
  if (target.empty()) return false;
  if (!(target.starts_with("https://") || target.starts_with("http://") ||
        target.starts_with("mailto:") || target.starts_with("#") || target.starts_with("/")))
    return false;
  return target.find_first_of(" \"<>") == std::string_view::npos;
}

// The special characters are ASCII, so walking bytes finds them where a walk over characters
// would; every other byte is copied (escaped) as it stands.
void inline_html(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '[') {
      std::size_t close = text.find(']', i + 1);
      if (close != std::string_view::npos && close + 2 < text.size() && text[close + 1] == '(') {
        std::size_t end = text.find(')', close + 2);
        if (end != std::string_view::npos) {
          std::string_view target = text.substr(close + 2, end - close - 2);
          if (link_target_ok(target)) {
            out += "<a href=\"" + platform::html_escape_attribute(target) + "\">" +
                   platform::html_escape_attribute(text.substr(i + 1, close - i - 1)) + "</a>";
            i = end + 1;
            continue;
          }
        }
      }
    } else if (c == '`' && i + 1 < text.size()) {
      std::size_t close = text.find('`', i + 1);
      if (close != std::string_view::npos) {
        out += "<code>" + platform::html_escape_attribute(text.substr(i + 1, close - i - 1)) +
               "</code>";
        i = close + 1;
        continue;
      }
    } else if (c == '*' && i + 1 < text.size()) {
      if (text[i + 1] == '*' && i + 3 < text.size()) {
        std::size_t close = text.find("**", i + 2);
        if (close != std::string_view::npos) {
          out += "<strong>";
          inline_html(text.substr(i + 2, close - i - 2), out);
          out += "</strong>";
          i = close + 2;
          continue;
        }
      }
      std::size_t close = text.find('*', i + 1);
      if (close != std::string_view::npos) {
        out += "<em>";
        inline_html(text.substr(i + 1, close - i - 1), out);
        out += "</em>";
        i = close + 1;
        continue;
      }
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
    ++i;
  }
}

int heading_level(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || hashes >= line.size() || line[hashes] != ' ') return 0;
  return static_cast<int>(hashes);
}

std::optional<std::string_view> ordered_item(std::string_view line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  if (digits == 0 || line.substr(digits, 2) != ". ") return std::nullopt;
  return line.substr(digits + 2);
}

bool is_quote_line(std::string_view line) { return line == ">" || line.starts_with("> "); }
bool is_bullet_line(std::string_view line) {
  return line.starts_with("- ") || line.starts_with("* ");
}

std::string markdown_to_html(std::string_view input) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < input.size();) {
    std::size_t end = input.find('\n', start);
    std::string_view line =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  std::size_t i = 0;
  auto trimmed = [&](std::size_t n) { return util::trim_unicode(lines[n]); };
  while (i < lines.size()) {
    std::string_view line = trimmed(i);
    if (line.empty()) {
      ++i;
    } else if (line.starts_with("```")) {
      std::string code;
      ++i;
      while (i < lines.size() && !trimmed(i).starts_with("```")) {
        code += lines[i];
        code += '\n';
        ++i;
      }
      if (i < lines.size()) ++i;  // the closing fence
      while (!code.empty() && code.back() == '\n') code.pop_back();
      out += "<pre><code>" + platform::html_escape_attribute(code) + "</code></pre>\n";
    } else if (int level = heading_level(line)) {
      std::string n = std::to_string(level);
      out += "<h" + n + ">";
      inline_html(util::trim_unicode(line.substr(static_cast<std::size_t>(level))), out);
      out += "</h" + n + ">\n";
      ++i;
    } else if (is_quote_line(line)) {
      std::string joined;
      bool first = true;
      while (i < lines.size() && is_quote_line(trimmed(i))) {
        if (!first) joined += ' ';
        first = false;
        std::string_view quoted = trimmed(i);
        joined += quoted == ">" ? std::string_view() : quoted.substr(2);
        ++i;
      }
      out += "<blockquote><p>";
      inline_html(joined, out);
      out += "</p></blockquote>\n";
    } else if (line.size() >= 2 && is_bullet_line(line)) {
      out += "<ul>\n";
      while (i < lines.size() && is_bullet_line(trimmed(i))) {
        out += "<li>";
        inline_html(trimmed(i).substr(2), out);
        out += "</li>\n";
        ++i;
      }
      out += "</ul>\n";
    } else if (ordered_item(line)) {
      out += "<ol>\n";
      while (i < lines.size()) {
        auto item = ordered_item(trimmed(i));
        if (!item) break;
        out += "<li>";
        inline_html(*item, out);
        out += "</li>\n";
        ++i;
      }
      out += "</ol>\n";
    } else {
      std::string joined(line);
      ++i;
      while (i < lines.size()) {
        std::string_view next = trimmed(i);
        if (next.empty() || heading_level(next) || is_quote_line(next) || is_bullet_line(next) ||
            next.starts_with("```") || ordered_item(next))
          break;
        joined += ' ';
        joined += next;
        ++i;
      }
      out += "<p>";
      inline_html(joined, out);
      out += "</p>\n";
    }
  }
  return out;
}

bool over_two_million(std::string_view text) {
  return text.size() > 2'000'000 && rpa_char_count(text) > 2'000'000;
}

}  // namespace

std::string rpa_html_to_markdown(std::string_view html) {
  if (over_two_million(html)) throw util::Error("HTML 超过 200 万字符");
  auto doc = platform::HtmlDocument::parse(html);
  std::string out;
  if (const HtmlNode* root = doc.first("html")) MarkdownWriter(out).block(*root);
  if (over_two_million(out)) throw util::Error("Markdown 超过 200 万字符");
  return std::string(util::trim_unicode(out));
}

std::string rpa_markdown_to_html(std::string_view markdown) {
  if (over_two_million(markdown)) throw util::Error("Markdown 超过 200 万字符");
  std::string out = markdown_to_html(markdown);
  if (over_two_million(out)) throw util::Error("HTML 超过 200 万字符");
  return std::string(util::trim_unicode(out));
}

std::optional<RpaNodeOutput> rpa_markdown_nodes(RpaExecutionContext& context, const RpaNode& node) {
  if (node.kind == "htmlMarkdown")
    return rpa_write_output(context, node,
                            rpa_html_to_markdown(rpa_text_param(context, node, "input")));
  if (node.kind == "markdownHtml")
    return rpa_write_output(context, node,
                            rpa_markdown_to_html(rpa_text_param(context, node, "input")));
  return std::nullopt;
}

}  // namespace halcyra::rpa
