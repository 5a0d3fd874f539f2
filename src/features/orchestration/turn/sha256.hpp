// Digests written as lowercase hexadecimal digits: SHA-256 (the prompt-cache keys) and MD5 (the
// content hash of a stored compaction summary).
#pragma once

#include <string>
#include <string_view>

namespace halcyra::orchestration {

std::string sha256_hex(std::string_view bytes);
// 32 digits.
std::string md5_hex(std::string_view bytes);

}  // namespace halcyra::orchestration
