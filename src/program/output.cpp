#include "program/output.hpp"

#include <cstdlib>

#include "app/setup.hpp"
#include "util/files.hpp"

namespace halcyra::program {

void print(int fd, std::string_view text) {
  try {
    util::write_all(fd, text);
  } catch (const util::FileError&) {
  }
}

void fatal(const std::string& message) {
  print(2, message + "\n");
  std::_Exit(app::kFatalExitCode);
}

}  // namespace halcyra::program
