// Base64 with the standard alphabet (RFC 4648), padded, decoded strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halcyra::util {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or none with the codec's description of the fault in error: an
// invalid symbol with its offset, an invalid length, an invalid last symbol, or misplaced
// padding.
std::optional<std::string> base64_decode(std::string_view text, std::string& error);

}  // namespace halcyra::util
