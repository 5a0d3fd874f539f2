// The AES family: a text sealed with a password (AES-256-GCM, the key the password's SHA-256)
// as Base64 of nonce, ciphertext and tag, and opened again only when the tag checks.
#pragma once

#include <string>
#include <string_view>

#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

RpaNodeOutput rpa_aes_nodes(RpaExecutionContext& context, const RpaNode& node);

std::string rpa_aes_encrypt(std::string_view password, std::string_view plaintext);
// "密文不是合法的 Base64", "密文长度不够", "解密失败，口令或密文不正确", "解密结果不是 UTF-8 文本".
std::string rpa_aes_decrypt(std::string_view password, std::string_view form);

}  // namespace halcyra::rpa
