#include "features/orchestration/turn/titles.hpp"

#include "util/text.hpp"

namespace halcyra::orchestration {

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken)
    util::decode_utf8(text, pos);
  return std::string(text.substr(0, pos));
}

std::string conversation_title(std::string_view user_message) {
  return "对话 - " + first_characters(user_message, 20);
}

std::string short_label(std::string_view source_text) { return first_characters(source_text, 10); }

}  // namespace halcyra::orchestration
