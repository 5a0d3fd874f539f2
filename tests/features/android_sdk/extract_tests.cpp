#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "features/android_sdk/extract.hpp"
#include "platform/system/archive.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::android_sdk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::error_of;

TEST(SdkExtract, SafeNames) {
  using P = std::vector<std::string>;
  struct Case {
    std::string name;
    P parts;
  } cases[] = {
      {"a/b.txt", {"a", "b.txt"}},   {"a/../b.txt", {"b.txt"}}, {"./c.txt", {"c.txt"}},
      {"a\\b.txt", {"a", "b.txt"}},  {"../x.txt", {}},          {"a/../../x.txt", {}},
      {"/x.txt", {}},                {"\\x.txt", {}},           {"C:\\x.txt", {}},
      {std::string("a\0b", 3), {}},  {"", {}},                  {"a/..", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_entry_components(c.name), c.parts) << c.name;
}

TEST(SdkExtract, UnpacksKeepingModesAndInsideLinksAndNothingOutside) {
  TempDir dir;
  fs::path dest = dir.path() / "out";
  auto archive_of = [&](const char* name, bool through_a_link) {
    platform::ZipWriter zip;
    zip.add_file("tools/bin/run", "#!/bin/sh\n", 0755);
    zip.add_file("tools/lib/a.txt", "A", 0644);
    zip.add_directory("tools/empty");
    zip.add_symlink("tools/lib/current", "a.txt");
    zip.add_symlink("tools/escape", "../../outside.txt");
    zip.add_symlink("tools/abs", "/etc/passwd");
    // Links that combine to climb out: a folder link to the top, then a link through it.
    zip.add_symlink("tools/lib/up", "../..");
    zip.add_symlink("tools/through", "lib/up/../../outside.txt");
    zip.add_file("../climb.txt", "bad");
    zip.add_file("tools/../top.txt", "top");
    if (through_a_link) {
      // A later entry through a link made earlier must not be followed out.
      zip.add_symlink("tools/hop", "lib");
      zip.add_file("tools/hop/through.txt", "x");
    }
    fs::path archive = dir.path() / name;
    util::replace_file_atomically(archive, zip.finish());
    return archive;
  };

  // The write through the link is refused, and nothing of the archive is left: the folder is
  // as it was, without the entries that came before the refusal.
  fs::create_directories(dest);
  util::write_file(dest / "earlier.txt", "kept");
  std::string text = error_of([&] { extract_zip_to_dir(archive_of("hop.zip", true), dest); });
  EXPECT_EQ(text.rfind("创建目录失败 ", 0), 0u) << text;
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(dest))
    left.push_back(entry.path().lexically_relative(dest).string());
  EXPECT_EQ(left, std::vector<std::string>{"earlier.txt"});
  EXPECT_FALSE(fs::exists(dest / "tools/lib/through.txt"));

  extract_zip_to_dir(archive_of("a.zip", false), dest);
  EXPECT_EQ(read_file(dest / "earlier.txt"), "kept");
  EXPECT_EQ(read_file(dest / "tools/bin/run"), "#!/bin/sh\n");
  EXPECT_TRUE((fs::status(dest / "tools/bin/run").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE((fs::status(dest / "tools/lib/a.txt").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(fs::is_directory(dest / "tools/empty"));
  ASSERT_TRUE(fs::is_symlink(dest / "tools/lib/current"));
  EXPECT_EQ(fs::read_symlink(dest / "tools/lib/current"), "a.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "tools/escape")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "tools/abs")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "tools/through")));
  EXPECT_FALSE(fs::exists(dir.path() / "climb.txt"));
  EXPECT_EQ(read_file(dest / "top.txt"), "top");
}

TEST(SdkExtract, ArchiveFailures) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { extract_zip_to_dir(dir.path() / "none.zip", dir.path() / "o"); })
                .rfind("打开 SDK Platform 压缩包失败 " + (dir.path() / "none.zip").string() + ": ", 0),
            0u);
  util::replace_file_atomically(dir.path() / "bad.zip", "not a zip at all");
  EXPECT_EQ(error_of([&] { extract_zip_to_dir(dir.path() / "bad.zip", dir.path() / "o"); })
                .rfind("读取 SDK Platform 压缩包失败: ", 0),
            0u);
}

fs::path zip_of(const fs::path& where, const std::vector<std::pair<std::string, std::string>>& files) {
  platform::ZipWriter zip;
  for (const auto& [name, bytes] : files) zip.add_file(name, bytes, 0755);
  util::replace_file_atomically(where, zip.finish());
  return where;
}

TEST(SdkExtract, ToolsArePlacedByTheirTopFolder) {
  TempDir dir;
  fs::path sdk = dir.path() / "sdk";
  fs::path temp = sdk / ".downloads/x-extract";

  // The command-line tools' folder becomes "latest", replacing an older one.
  fs::create_directories(sdk / "cmdline-tools/latest/old");
  extract_tool(command_line_tools_layout(), temp,
               zip_of(dir.path() / "c.zip", {{"cmdline-tools/bin/sdkmanager", "s"}}),
               sdk / "cmdline-tools/latest");
  EXPECT_TRUE(fs::exists(sdk / "cmdline-tools/latest/bin/sdkmanager"));
  EXPECT_FALSE(fs::exists(sdk / "cmdline-tools/latest/old"));

  // A wrong top folder leaves the older install alone.
  fs::create_directories(sdk / "cmdline-tools/latest/keep");
  EXPECT_EQ(error_of([&] {
              extract_tool(command_line_tools_layout(), temp,
                           zip_of(dir.path() / "w.zip", {{"tools/bin/sdkmanager", "s"}}),
                           sdk / "cmdline-tools/latest");
            }),
            "Command-line Tools 压缩包结构异常：缺少 cmdline-tools 目录");
  EXPECT_TRUE(fs::exists(sdk / "cmdline-tools/latest/keep"));

  // An emulator archive for another system (no Linux program) is moved in, then removed.
  EXPECT_EQ(error_of([&] {
              extract_tool(emulator_layout(), temp,
                           zip_of(dir.path() / "e.zip", {{"emulator/emulator.exe", "MZ"}}),
                           sdk / "emulator");
            }),
            "Android Emulator 二进制与当前系统不匹配（下载到了错误平台的包），已清理，请重试");
  EXPECT_FALSE(fs::exists(sdk / "emulator"));
}

}  // namespace
}  // namespace halcyra::android_sdk
