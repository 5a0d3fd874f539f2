#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/files.hpp"

namespace halcyra::testing {

namespace fs = std::filesystem;

namespace {

// Every test process keeps the records of its temporaries in a recovery folder of its own. The
// program's is its data folder's; a test that sets none would share the machine user's
// fallback with every other test process, whose sweeps (a tree copy, an extraction) then take
// the temporaries this one's killed writers left before the test looks at them. Set before the
// first test runs (a test environment: after every static object is made).
class OwnRecoveryFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halcyra-test-recovery-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    util::set_older_copies_folder(folder_);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
};
[[maybe_unused]] ::testing::Environment* const own_recovery_folder =
    ::testing::AddGlobalTestEnvironment(new OwnRecoveryFolder);

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "halcyra-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

namespace {

// Gives the owner every right on each folder below (a test may have narrowed one to show a
// refusal), so that what is in them can go.
void open_folders(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
}

}  // namespace

// A process the test started may still be writing into the folder while it ends (a back end
// shutting down, a server's last log line), so one pass can find a new entry in a folder it
// has just emptied: the removal goes on until the folder is gone, for a few seconds.
TempDir::~TempDir() {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + 5s;
  std::error_code ec;
  for (int pass = 0;; ++pass) {
    ec.clear();
    fs::remove_all(path_, ec);
    std::error_code gone;
    if (!fs::exists(fs::symlink_status(path_, gone))) return;
    if (std::chrono::steady_clock::now() >= until) break;
    if (pass == 0) open_folders(path_);
    std::this_thread::sleep_for(10ms);
  }
  std::fprintf(stderr, "the test folder %s could not be removed: %s\n", path_.c_str(),
               ec ? ec.message().c_str() : "something kept writing into it");
}

}  // namespace halcyra::testing
