#include "net/local_file.hpp"

#include "util/files.hpp"

namespace halcyra::net {

std::string read_local_file(const std::string& path, std::string_view error_prefix) {
  try {
    return util::read_file(path);
  } catch (const util::FileError& e) {
    // The file layer's own text (a named pipe refused, a NUL in the path) behind the prefix.
    throw util::FileError::with_text(e.error_number(), std::string(error_prefix) + e.what());
  }
}

}  // namespace halcyra::net
