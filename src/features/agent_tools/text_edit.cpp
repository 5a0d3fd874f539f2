#include "features/agent_tools/text_edit.hpp"

#include "util/text.hpp"

namespace halcyra::agent_tools {

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

// Quote folding keeps the character count but not the byte count (curly quotes are three
// bytes), so positions are carried over in characters.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out += util::decode_utf8(text, pos);
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) util::append_utf8(out, c);
  return out;
}

char32_t fold_quote(char32_t c) {
  if (c == U'\u2018' || c == U'\u2019') return U'\'';
  if (c == U'\u201C' || c == U'\u201D') return U'"';
  return c;
}

bool opening_context(const std::u32string& text, std::size_t i) {
  if (i == 0) return true;
  char32_t before = text[i - 1];
  switch (before) {
    case U'\t':
    case U'\n':
    case U'\r':
    case U' ':
    case U'(':
    case U'[':
    case U'{':
    case U'\u2013':
    case U'\u2014':
      return true;
    default:
      return false;
  }
}

std::string replace_all_of(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string replace_first_of(std::string_view text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, at));
  out.append(to);
  out.append(text.substr(at + from.size()));
  return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++count;
  return count;
}

}  // namespace

std::string normalize_quotes(std::string_view text) {
  auto chars = decode(text);
  for (auto& c : chars) c = fold_quote(c);
  return encode(chars);
}

std::optional<std::string> find_actual_string(std::string_view content, std::string_view search) {
  if (content.find(search) != std::string_view::npos) return std::string(search);
  auto folded_content = decode(content);
  auto original = folded_content;
  for (auto& c : folded_content) c = fold_quote(c);
  auto folded_search = decode(search);
  for (auto& c : folded_search) c = fold_quote(c);
  std::size_t at = folded_content.find(folded_search);
  if (at == std::u32string::npos) return std::nullopt;
  return encode(std::u32string_view(original).substr(at, folded_search.size()));
}

std::pair<std::string, Substitutions> desanitize_text(std::string_view text) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"<fnr>", "<function_results>"},
      {"<n>", "<name>"},
      {"</n>", "</name>"},
      {"<o>", "<output>"},
      {"</o>", "</output>"},
      {"<e>", "<error>"},
      {"</e>", "</error>"},
      {"<s>", "<system>"},
      {"</s>", "</system>"},
      {"<r>", "<result>"},
      {"</r>", "</result>"},
      {"< META_START >", "<META_START>"},
      {"< META_END >", "<META_END>"},
      {"< EOT >", "<EOT>"},
      {"< META >", "<META>"},
      {"< SOS >", "<SOS>"},
      {"\n\nH:", "\n\nHuman:"},
      {"\n\nA:", "\n\nAssistant:"},
  };
  std::string current(text);
  Substitutions applied;
  for (const auto& [from, to] : kTable) {
    if (current.find(from) == std::string::npos) continue;
    current = replace_all_of(current, from, to);
    applied.emplace_back(from, to);
  }
  return {current, applied};
}

std::string apply_substitutions(std::string_view text, const Substitutions& list) {
  std::string current(text);
  for (const auto& [from, to] : list) current = replace_all_of(current, from, to);
  return current;
}

namespace {

std::string apply_curly(std::string_view text, char32_t straight, char32_t opening,
                        char32_t closing) {
  auto chars = decode(text);
  std::u32string out = chars;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] != straight) continue;
    out[i] = opening_context(chars, i) ? opening : closing;
  }
  return encode(out);
}

}  // namespace

std::string apply_curly_double_quotes(std::string_view text) {
  return apply_curly(text, U'"', U'\u201C', U'\u201D');
}

std::string apply_curly_single_quotes(std::string_view text) {
  return apply_curly(text, U'\'', U'\u2018', U'\u2019');
}

std::variant<TextEditOutcome, std::string> apply_text_edit(std::string_view content,
                                                           std::string_view old_text,
                                                           std::string_view new_text,
                                                           bool replace_all) {
  static const std::string kNotFound = "文件中未找到要替换的字符串";
  std::string old_in_use(old_text);
  std::string new_in_use(new_text);
  if (!find_actual_string(content, old_in_use)) {
    auto [expanded, applied] = desanitize_text(old_text);
    if (applied.empty() || !find_actual_string(content, expanded)) return kNotFound;
    old_in_use = expanded;
    new_in_use = apply_substitutions(new_text, applied);
  }
  auto actual = find_actual_string(content, old_in_use);
  if (!actual) return kNotFound;
  std::size_t count = count_occurrences(content, *actual);
  if (!replace_all && count >= 2) {
    return "找到" + std::to_string(count) +
           "个匹配的字符串，但replace_all为false。不要原样重试。若只想改其中一处，请把old_"
           "string扩大到包含足够上下文并确保唯一；若要改全部匹配项，请设置replace_all=true。";
  }
  if (*actual != old_in_use) {
    if (actual->find("\u201C") != std::string::npos || actual->find("\u201D") != std::string::npos)
      new_in_use = apply_curly_double_quotes(new_in_use);
    if (actual->find("\u2018") != std::string::npos || actual->find("\u2019") != std::string::npos)
      new_in_use = apply_curly_single_quotes(new_in_use);
  }
  std::string result;
  if (!new_in_use.empty()) {
    result = replace_all ? replace_all_of(content, *actual, new_in_use)
                         : replace_first_of(content, *actual, new_in_use);
  } else {
    std::string with_line_feed = *actual + "\n";
    bool take_line = actual->empty() || actual->back() != '\n';
    if (take_line && content.find(with_line_feed) != std::string_view::npos) {
      result = replace_all ? replace_all_of(content, with_line_feed, "")
                           : replace_first_of(content, with_line_feed, "");
    } else {
      result = replace_all ? replace_all_of(content, *actual, "")
                           : replace_first_of(content, *actual, "");
    }
  }
  if (result == content) return std::string("字符串未发生变化，编辑未生效");
  return TextEditOutcome{std::move(result), count};
}

}  // namespace halcyra::agent_tools
