// The name of LibreOffice's single-instance pipe, which a run records before it starts so what a
// kill leaves is removed: for a user without a passwd entry (a container's arbitrary uid)
// LibreOffice leaves the uid out of it, and the recorded name is that one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "features/office/libreoffice.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/office/office_pipe.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/url.hpp"

namespace halcyra::office {
namespace {

namespace fs = std::filesystem;

// A uid the system has no passwd entry for.
uid_t uid_without_entry() {
  for (uid_t uid = 54321; uid < 54400; ++uid)
    if (!::getpwuid(uid)) return uid;
  return 0;
}

constexpr const char* kNameAsUser = "HALCYRA_TEST_PIPE_NAME_OF";

// Run as the user without an entry (this program started again through setpriv): prints the
// name the runner records for that URL.
TEST(OfficeLibreOfficePipe, NameAsTheRunningUser) {
  const char* url = std::getenv(kNameAsUser);
  if (!url) GTEST_SKIP() << "only run as another user";
  std::printf("pipe=%s\n", libreoffice_pipe_path(url).c_str());
}

TEST(OfficeLibreOfficePipe, AUserWithoutAPasswdEntryGetsThePipeNameWithoutTheUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "another uid is played by the tests run as root";
  if (!platform::find_on_path("soffice") || !platform::find_on_path("setpriv"))
    GTEST_SKIP() << "LibreOffice is installed by scripts/install-deps";
  const uid_t uid = uid_without_entry();
  ASSERT_NE(uid, 0u);
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  for (const fs::path& p : {dir.path(), home}) ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
  const std::string url = "file://" + util::percent_encode((dir.path() / "profile").native(), true);
  const std::string pipe = libreoffice_pipe_path(url, false);
  EXPECT_TRUE(pipe.starts_with("/tmp/OSL_PIPE_SingleOfficeIPC_")) << pipe;
  // The running user has an entry: its name holds its uid, and both end in the same hash.
  const std::string own = libreoffice_pipe_path(url);
  EXPECT_TRUE(own.starts_with("/tmp/OSL_PIPE_" + std::to_string(::geteuid()) + "_SingleOfficeIPC_"))
      << own;
  EXPECT_EQ(own.substr(own.rfind('_')), pipe.substr(pipe.rfind('_')));
  {
    // The runner itself, run as that user, records the name without the uid.
    platform::ChildOptions as_user;
    const std::string id = std::to_string(uid);
    as_user.argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                    platform::current_executable().string(),
                    "--gtest_filter=OfficeLibreOfficePipe.NameAsTheRunningUser"};
    as_user.env = {{kNameAsUser, url}};
    platform::ChildResult named =
        platform::run_child_to_end(as_user, std::nullopt, std::chrono::seconds(60));
    EXPECT_NE(named.stdout_bytes.find("pipe=" + pipe + "\n"), std::string::npos)
        << named.stdout_bytes << named.stderr_bytes;
  }

  platform::ChildOptions options;
  const std::string id = std::to_string(uid);
  options.argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                  "soffice", "--headless", "--norestore", "-env:UserInstallation=" + url};
  // Its temporary files (a killed run's "lu*.tmp") in that home too, which goes with the test.
  options.env = {{"HOME", home.string()}, {"TMPDIR", home.string()}};
  // Started in that user's home: the test's own folder (the build folder) may be out of its reach.
  options.cwd = home;
  EXPECT_TRUE(run_makes_pipe(options, pipe)) << pipe;
}

}  // namespace
}  // namespace halcyra::office
