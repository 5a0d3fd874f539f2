// A temporary folder for tests, removed with the object (whole, even while a process the test
// started still writes into it for a moment). No project library needed. Under ctest each one
// is written into the run's record with the test that made it, for the check of what the run
// left behind (scripts/check-suite-temporaries).
#pragma once

#include <filesystem>

namespace halcyra::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// For a process that ends without its destructors (a forked child that is killed or leaves by
// _exit, a death test's child): what it makes in the temporary folder from here on (an App's
// data folder, a TempDir) goes inside `folder`, a folder of the test's own that its parent
// removes, instead of being left in the run's temporary folder.
void keep_temporaries_in(const std::filesystem::path& folder);

// Points the writers' recovery folder (util::set_older_copies_folder) back at the test
// process's own, after a test pointed it at one of its own folders: unset, it would fall back
// to the machine user's, made in the temporary folder and kept there.
void use_own_recovery_folder();

}  // namespace halcyra::testing
