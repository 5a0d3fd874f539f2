// The TMPDIRs a misconfigured or odd environment gives a child's parent, made under a folder of
// the test's: one open to all without the sticky bit, a read-only one, a file, a relative path,
// one with a byte that is not UTF-8, and (as root) another user's open to all. `watched`: a
// folder whose entries a test can watch while a child runs.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/foreign_user.hpp"

namespace halcyra::testing {

struct OddTmpdir {
  const char* what;
  std::string tmpdir;
  bool watched;
};

inline std::vector<OddTmpdir> make_odd_tmpdirs(const std::string& base) {
  namespace fs = std::filesystem;
  std::vector<OddTmpdir> cases = {
      {"open to all without the sticky bit", base + "/open", true},
      {"read-only", base + "/readonly", true},
      {"a file", base + "/file", false},
      {"a relative path", "reltmp", false},
      {"a byte that is not UTF-8", base + "/caf\xe9", true},
  };
  fs::create_directory(base + "/open");
  ::chmod((base + "/open").c_str(), 0777);
  fs::create_directory(base + "/readonly");
  ::chmod((base + "/readonly").c_str(), 0555);
  { std::ofstream(base + "/file") << "x"; }
  fs::create_directory(base + "/caf\xe9");
  if (::geteuid() == 0) {
    plant_foreign_folder(base + "/theirs");
    cases.insert(cases.begin(), {"another user's, open to all", base + "/theirs", true});
  }
  return cases;
}

}  // namespace halcyra::testing
