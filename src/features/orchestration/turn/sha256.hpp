// SHA-256 digests written as 64 lowercase hexadecimal digits (the prompt-cache keys).
#pragma once

#include <string>
#include <string_view>

namespace halcyra::orchestration {

std::string sha256_hex(std::string_view bytes);

}  // namespace halcyra::orchestration
