// The user's folders the back end resolves itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/user_folders.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::app {
namespace {

namespace fs = std::filesystem;

// xdg-user-dir's folder first (its answer of the home folder means "not configured"), then
// ~/Downloads; only folders that exist count.
TEST(UserDownloadDir, XdgFolderThenDownloadsThenAClearFailure) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path config = dir.path() / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  testing::ScopedEnv home_env("HOME", home.string());
  testing::ScopedEnv config_env("XDG_CONFIG_HOME", config.string());
  auto answer = [] {
    try {
      return user_download_dir().string();
    } catch (const util::Error& e) {
      return std::string("error: ") + e.what();
    }
  };

  EXPECT_EQ(answer(), "error: xdg-user-dir DOWNLOAD names no folder and " +
                          (home / "Downloads").string() + " does not exist");
  fs::create_directories(home / "Downloads");
  EXPECT_EQ(answer(), (home / "Downloads").string());
  util::write_file(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(answer(), (home / "Downloads").string());  // named, but not there
  fs::create_directories(home / "Fetched");
  EXPECT_EQ(answer(), (home / "Fetched").string());
}

}  // namespace
}  // namespace halcyra::app
