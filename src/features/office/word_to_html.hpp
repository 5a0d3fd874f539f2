// Word documents (.docx) to HTML for the office editor, through node and its mammoth package.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::office {

// The outcome of one conversion; failures are reported inside it, never thrown.
struct DocxHtmlResult {
  bool success = false;
  std::optional<std::string> content;              // the HTML, on success
  std::optional<std::vector<json::Json>> warnings;  // mammoth's messages, on success
  std::optional<std::string> error;                // the failure text, when not successful
};

// The main part as the converter is given it: the content of w:dir and w:bdo (text of another
// direction), w:fldSimple (a field's result) and w:moveTo (moved text at its new place) kept
// where those elements stood, which the converter would drop with them; a ruby as its base
// text with its annotation after it in parentheses ("鬼門(きもん)"), where LibreOffice sets the
// annotation above. `changed` tells whether anything was. Throws util::Error for no XML.
std::string word_part_for_html(std::string_view xml, bool& changed);

// A conversion that has not ended by then is stopped; what it wrote so far is judged as usual, and
// a failure then is told by the limit and what node said ("docx 转换失败，超过 N 秒未完成，已终止：…").
inline constexpr std::chrono::minutes kDocxToHtmlTimeLimit{5};

// Runs `node -e <script> -- <path>`: node from PATH, mammoth through node's own module
// resolution. Blocks until node ends (at most `time_limit`); run it on the blocking pool.
DocxHtmlResult rpa_docx_to_html(std::string_view file_path,
                                std::chrono::milliseconds time_limit = kDocxToHtmlTimeLimit);

// What a conversion's standard output and error make of the result (the exit code is not
// looked at).
DocxHtmlResult docx_html_result_from_output(std::string_view stdout_bytes,
                                            std::string_view stderr_bytes);

}  // namespace halcyra::office

HALCYRA_RECORD(halcyra::office::DocxHtmlResult, "DocxHtmlResult", field("success", &T::success),
               field("content", &T::content, kDefault | kSkipNone),
               field("warnings", &T::warnings, kDefault | kSkipNone),
               field("error", &T::error, kDefault | kSkipNone));
