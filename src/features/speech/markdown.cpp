#include "features/speech/markdown.hpp"

#include <utility>

#include "util/text.hpp"

namespace halcyra::speech {
namespace {

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The byte length of the first `chars` characters of text.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  while (pos < text.size() && chars > 0) {
    util::decode_utf8(text, pos);
    --chars;
  }
  return pos;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!util::is_unicode_whitespace(util::decode_utf8(text, next))) break;
    pos = next;
  }
  return text.substr(pos);
}

bool is_fence_line(std::string_view line) { return trim_start(line).starts_with("```"); }

void remove_all(std::string& text, std::string_view marker) {
  std::size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) text.erase(pos, marker.size());
}

}  // namespace

std::vector<MarkdownSegment> split_markdown_segments(std::string_view content) {
  std::vector<MarkdownSegment> segments;
  bool in_code = false;
  std::string prose;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    end = end == std::string_view::npos ? content.size() : end + 1;
    std::string_view line = content.substr(pos, end - pos);
    pos = end;
    if (is_fence_line(line)) {
      if (!prose.empty()) {
        pack_text_blocks(prose, segments);
        prose.clear();
      }
      segments.push_back({std::string(line), true});
      in_code = !in_code;
    } else if (in_code) {
      if (!segments.empty() && segments.back().passthrough)
        segments.back().text += line;
      else
        segments.push_back({std::string(line), true});
    } else {
      prose += line;
    }
  }
  if (!prose.empty()) pack_text_blocks(prose, segments);
  return segments;
}

void pack_text_blocks(std::string_view run, std::vector<MarkdownSegment>& segments) {
  std::vector<std::string_view> paragraphs = util::split(run, std::string_view("\n\n"));
  std::string pending;
  bool last_is_text = false;
  auto emit_text = [&](std::string text) {
    segments.push_back({std::move(text), false});
    last_is_text = true;
  };
  for (std::string_view paragraph : paragraphs) {
    if (util::trim_unicode(paragraph).empty()) {
      if (!pending.empty()) emit_text(std::exchange(pending, std::string()));
      segments.push_back({"\n\n", true});
      last_is_text = false;
      continue;
    }
    if (!pending.empty() &&
        char_count(pending) + 2 + char_count(paragraph) <= kBlockCharLimit) {
      pending += "\n\n";
      pending += paragraph;
      continue;
    }
    if (!pending.empty()) emit_text(std::exchange(pending, std::string()));
    if (last_is_text) {
      segments.push_back({"\n\n", true});
      last_is_text = false;
    }
    if (char_count(paragraph) <= kBlockCharLimit) {
      pending = std::string(paragraph);
    } else {
      std::string_view rest = paragraph;
      while (!rest.empty()) {
        std::size_t bytes = prefix_bytes(rest, kBlockCharLimit);
        emit_text(std::string(rest.substr(0, bytes)));
        rest.remove_prefix(bytes);
      }
    }
  }
  if (!pending.empty()) emit_text(std::move(pending));
}

std::string build_translation_prompt(std::string_view target_lang, std::string_view text) {
  std::string prompt = "Translate the following text into ";
  prompt += target_lang;
  prompt += ". Note that you should only output the translated result without any additional "
            "explanation:\n\n";
  prompt += text;
  return prompt;
}

std::string clean_model_output(std::string_view raw, std::string_view prompt,
                               std::string_view source) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text += raw[i];
  }
  text = std::string(util::trim_unicode(text));
  const std::string assistant = "<｜hy_Assistant｜>";
  if (auto at = text.rfind(assistant); at != std::string::npos)
    text = std::string(util::trim_unicode(std::string_view(text).substr(at + assistant.size())));
  for (const char* marker :
       {"<｜hy_place▁holder▁no▁2｜>", "<｜hy_place▁holder▁no▁8｜>", "<｜hy_begin▁of▁sentence｜>",
        "<|endoftext|>", "[end of text]", "[end of text.]", "[End of text]", "[END OF TEXT]"})
    remove_all(text, marker);
  auto drop_to = [&](std::size_t end) {
    text = std::string(trim_start(std::string_view(text).substr(end)));
  };
  if (!prompt.empty() && std::string_view(text).starts_with(prompt)) {
    drop_to(prompt.size());
  } else if (!prompt.empty()) {
    if (auto at = text.find(prompt);
        at != std::string::npos && util::trim_unicode(std::string_view(text).substr(0, at)).empty())
      drop_to(at + prompt.size());
  }
  if (std::string_view(text).starts_with("Translate the following text into ")) {
    if (auto at = text.find("\n\n"); at != std::string::npos) drop_to(at + 2);
  }
  if (!source.empty() && std::string_view(text).starts_with(source)) drop_to(source.size());
  return std::string(util::trim_unicode(text));
}

}  // namespace halcyra::speech
