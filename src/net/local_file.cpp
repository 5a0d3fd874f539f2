#include "net/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/files.hpp"
#include "util/files_open.hpp"

namespace halcyra::net {

std::string read_local_file(const std::string& path, std::string_view error_prefix) {
  try {
    return util::read_file(path);
  } catch (const util::FileError& e) {
    // The file layer's own text (a named pipe refused, a NUL in the path) behind the prefix.
    throw util::FileError::with_text(e.error_number(), std::string(error_prefix) + e.what());
  }
}

OpenedLocalFile open_local_file(const std::string& path, std::string_view error_prefix) {
  try {
    OpenedLocalFile opened{util::open_regular_file(path, O_RDONLY), 0};
    struct stat info {};
    if (::fstat(opened.fd.get(), &info) != 0) throw util::FileError(errno);
    opened.size = static_cast<std::uint64_t>(info.st_size);
    return opened;
  } catch (const util::FileError& e) {
    throw util::FileError::with_text(e.error_number(), std::string(error_prefix) + e.what());
  }
}

}  // namespace halcyra::net
