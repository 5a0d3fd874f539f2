// Whole local files read for sending: request bodies, form uploads and inlined media.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::net {

// The file's bytes; throws util::Error(error_prefix + "MESSAGE (os error N)") when it cannot
// be opened or read.
std::string read_local_file(const std::string& path, std::string_view error_prefix);

}  // namespace halcyra::net
