#include "tests/support/temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace halcyra::testing {

namespace fs = std::filesystem;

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
