// The text work of Markdown translation: a document cut into pass-through segments (fenced
// code, paragraph separators) and prose blocks of at most 1200 characters, the prompt for one
// block, and the cleaning of a model's answer. Pure functions, no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::speech {

inline constexpr std::size_t kBlockCharLimit = 1200;  // Unicode scalar values

struct MarkdownSegment {
  std::string text;
  bool passthrough = false;
};

std::vector<MarkdownSegment> split_markdown_segments(std::string_view content);
void pack_text_blocks(std::string_view run, std::vector<MarkdownSegment>& segments);
std::string build_translation_prompt(std::string_view target_lang, std::string_view text);
std::string clean_model_output(std::string_view raw, std::string_view prompt,
                               std::string_view source);

}  // namespace halcyra::speech
