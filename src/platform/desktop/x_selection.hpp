// The clipboard's text read inside the process over the X protocol: no xclip process is
// started, so a read costs one round trip to the owner. For the fast path of text reads; the
// xclip readers of platform/clipboard.hpp stay the general way.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace halcyra::platform {

// The CLIPBOARD selection converted to UTF8_STRING: none when nobody owns it or the owner
// refuses or answers with another type (owners that answer every target with their one
// content, xclip among them, give their own type). Throws util::Error when there is no
// display, the owner does not answer within the limit, or it sends the text in pieces
// (INCR): callers then fall back to the xclip readers.
std::optional<std::string> x_clipboard_utf8_text(std::chrono::milliseconds limit);

}  // namespace halcyra::platform
