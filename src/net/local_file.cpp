#include "net/local_file.hpp"

#include "util/files.hpp"

namespace halcyra::net {

std::string read_local_file(const std::string& path, std::string_view error_prefix) {
  try {
    return util::read_file(path);
  } catch (const util::FileError& e) {
    throw util::FileError(e.error_number(), std::string(error_prefix));
  }
}

}  // namespace halcyra::net
