// Display titles for conversations and short labels for texts, cut locally from the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::orchestration {

// The first count characters (code points) of text, all of it when shorter.
std::string first_characters(std::string_view text, std::size_t count);

// "对话 - " and the first 20 characters of the user's message.
std::string conversation_title(std::string_view user_message);

// The first 10 characters of the text.
std::string short_label(std::string_view source_text);

}  // namespace halcyra::orchestration
