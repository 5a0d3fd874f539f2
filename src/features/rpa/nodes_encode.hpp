// The encoding family: digests (MD5, SHA-2), Base64 in both alphabets, percent-encoding,
// hexadecimal, number bases, UUIDs and random passwords.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_encode_nodes(RpaExecutionContext& context, const RpaNode& node);

// The 32-byte SHA-256 digest of bytes.
std::string sha256_digest(std::string_view bytes);
// Lower-case digits of value in base 2..36, most significant first.
std::string to_base_digits(std::uint64_t value, int base);
// Decoded text; the decoder's fault after "Base64 解码失败：", "解码结果不是 UTF-8 文本".
std::string base64_decode_text(std::string_view text, bool url_safe);
std::string hex_decode_text(std::string_view text);

}  // namespace halcyra::rpa
