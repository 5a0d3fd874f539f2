// A child a test starts itself (a browser on a DevTools port, a language server) is given a
// temporary folder inside the test's own, as the program gives every child it starts one
// inside the child's run folder: what the child leaves there (a browser's singleton socket, a
// compiler's preamble), even when it is killed, goes with the test's folder.
#pragma once

#include <filesystem>

#include "platform/process/child_folder.hpp"
#include "platform/process/child_process.hpp"

namespace halcyra::testing {

// Makes `folder` (inside a TempDir) and names it the child's TMPDIR, TMP and TEMP.
inline void give_child_temporary(platform::ChildOptions& options,
                                 const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  platform::give_temporary_folder(options, folder);
}

}  // namespace halcyra::testing
