// The text core of the Edit tool: it finds the text of the file that the model's old text
// stands for (exact, or with curly and straight quotes not told apart, or with abbreviated tags
// expanded), checks uniqueness, keeps the file's quote style in the new text, replaces, and
// refuses an edit that changes nothing. Pure functions on UTF-8 texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace halcyra::agent_tools {

// CR LF becomes LF, then every remaining CR becomes LF.
std::string normalize_line_endings(std::string_view text);
// U+2018/U+2019 become ', U+201C/U+201D become ".
std::string normalize_quotes(std::string_view text);
// The piece of content that search stands for: search itself when content holds it, else the
// first match with quotes folded (same character count), else none.
std::optional<std::string> find_actual_string(std::string_view content, std::string_view search);

using Substitutions = std::vector<std::pair<std::string, std::string>>;
// Expands the abbreviated tags ("<n>" to "<name>", ...) and lists the pairs applied.
std::pair<std::string, Substitutions> desanitize_text(std::string_view text);
std::string apply_substitutions(std::string_view text, const Substitutions& list);

std::string apply_curly_double_quotes(std::string_view text);
std::string apply_curly_single_quotes(std::string_view text);

struct TextEditOutcome {
  std::string content;
  std::size_t count = 0;
};
// The edited content and the occurrence count, or the failure message ("文件中未找到要替换的
// 字符串", the multiple-match text, "字符串未发生变化，编辑未生效"). old_text is not empty.
std::variant<TextEditOutcome, std::string> apply_text_edit(std::string_view content,
                                                           std::string_view old_text,
                                                           std::string_view new_text,
                                                           bool replace_all);

}  // namespace halcyra::agent_tools
