// Local files read for sending: request bodies, form uploads and inlined media.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace halcyra::net {

// The file's bytes; throws util::Error(error_prefix + "MESSAGE (os error N)") when it cannot
// be opened or read.
std::string read_local_file(const std::string& path, std::string_view error_prefix);

// A regular file opened for reading as it is sent, with its size now. Throws util::Error as
// read_local_file does (a named pipe, a socket or a device refused at once).
struct OpenedLocalFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
};
OpenedLocalFile open_local_file(const std::string& path, std::string_view error_prefix);

}  // namespace halcyra::net
