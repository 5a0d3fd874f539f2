// Base64 with the standard alphabet (RFC 4648), padded, decoded strictly.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::util {

std::string base64_encode(std::string_view bytes);

// The decoded bytes. Throws util::Error with the codec's description of the fault: an
// invalid symbol with its offset, an invalid length, an invalid last symbol, or misplaced
// padding.
std::string base64_decode(std::string_view text);

}  // namespace halcyra::util
