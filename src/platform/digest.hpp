// Digests written as lowercase hexadecimal digits: SHA-256 (prompt-cache keys, the rendezvous
// secrets' digests) and MD5 (content hashes that stored files and diagrams use as ids). Both
// throw util::Error when the digest cannot be made (OpenSSL is loaded on first use).
#pragma once

#include <string>
#include <string_view>

namespace halcyra::platform {

// 64 digits.
std::string sha256_hex(std::string_view bytes);
// 32 digits.
std::string md5_hex(std::string_view bytes);

}  // namespace halcyra::platform
