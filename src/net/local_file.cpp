#include "net/local_file.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "util/error.hpp"

namespace halcyra::net {

std::string read_local_file(const std::string& path, std::string_view error_prefix) {
  std::ifstream in(path, std::ios::binary);
  if (!in) util::throw_os_error(errno, std::string(error_prefix));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) util::throw_os_error(errno, std::string(error_prefix));
  return std::move(buffer).str();
}

}  // namespace halcyra::net
