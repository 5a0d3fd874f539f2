// A peer's text quoted in one of our errors, cut to a short head.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::util {

// A peer's text quoted in one of our errors (a server's error reply or message, an answer that
// is not the one expected): whole up to max_bytes, else its first max_bytes not cutting a
// character (utf8_prefix), "…" and its length, "ERR aaaa… (104857600 bytes)", so a reply of
// megabytes never becomes an error of megabytes.
inline constexpr std::size_t kQuotedHeadBytes = 1024;
std::string quoted_head(std::string_view text, std::size_t max_bytes = kQuotedHeadBytes);

}  // namespace halcyra::util
