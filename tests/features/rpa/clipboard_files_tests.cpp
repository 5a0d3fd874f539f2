// Files through the clipboard of an Xvfb server of the test's own, and the paste rules.
#include <gtest/gtest.h>

#include <filesystem>

#include "features/rpa/clipboard_files.hpp"
#include "platform/process/child_process.hpp"
#include "platform/desktop/clipboard.hpp"
#include "tests/features/rpa/env_override.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using testing::failure_of;

class ClipboardFiles : public ::testing::Test {
 protected:
  ClipboardFiles() : root_(fs::canonical(dir_.path())) {}
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    util::write_file(path, bytes);
    return path;
  }
  halcyra::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(ClipboardFiles, ACopiedFolderPastesWithEverythingInIt) {
  halcyra::testing::Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not start";
  write("src/My $folder/a.txt", "a");
  write("src/My $folder/deep/b.txt", "b");
  fs::create_directories(root_ / "dest");
  rpa_clipboard_files((root_ / "src" / "My $folder").string());
  EXPECT_EQ(rpa_clipboard_file_list(), std::vector<std::string>{(root_ / "src" / "My $folder").string()});
  auto created = rpa_paste_clipboard_files((root_ / "dest").string());
  EXPECT_EQ(created, std::vector<std::string>{(root_ / "dest" / "My $folder").string()});
  EXPECT_EQ(util::read_file(root_ / "dest" / "My $folder" / "deep" / "b.txt"), "b");
  // A second paste finds its target taken and copies nothing.
  EXPECT_EQ(failure_of([&] { rpa_paste_clipboard_files((root_ / "dest").string()); }),
            "目标已存在：" + (root_ / "dest" / "My $folder").string());
  EXPECT_EQ(failure_of([&] { rpa_paste_clipboard_files((root_ / "nowhere").string()); }),
            "目录 " + (root_ / "nowhere").string() + " 不存在");
}

// What another program pastes for a target (xclip as the reader).
std::string paste(const std::string& target) {
  platform::ChildOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-o", "-t", target};
  return platform::run_child_to_end(options, std::nullopt, std::chrono::seconds(10)).stdout_bytes;
}

// A copied file is offered both as the freedesktop URI list and as GNOME's list, until
// another program (or a later copy) takes the clipboard.
TEST_F(ClipboardFiles, ACopiedFileIsOfferedAsAUriListAndAsGnomesList) {
  halcyra::testing::Xvfb xvfb;
  if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not start";
  auto file = write("dir/Report 100%#.txt", "r");
  const std::string uri = "file://" + root_.string() + "/dir/Report%20100%25%23.txt";
  rpa_clipboard_files(file.string());
  EXPECT_EQ(paste("TARGETS"), "TARGETS\nTIMESTAMP\ntext/uri-list\nx-special/gnome-copied-files\n");
  EXPECT_EQ(paste("text/uri-list"), uri + "\r\n");
  EXPECT_EQ(paste("x-special/gnome-copied-files"), "copy\n" + uri);
  EXPECT_EQ(paste("UTF8_STRING"), "");  // not offered
  EXPECT_EQ(rpa_clipboard_file_list(), std::vector<std::string>{file.string()});

  // A later copy replaces the first; then another program's text ends our offer.
  auto other = write("other.txt", "o");
  rpa_clipboard_files(other.string());
  EXPECT_EQ(paste("text/uri-list"), "file://" + root_.string() + "/other.txt\r\n");
  platform::write_clipboard("UTF8_STRING", "plain");
  EXPECT_EQ(paste("TARGETS"), "TARGETS\nTIMESTAMP\nUTF8_STRING\n");
  EXPECT_EQ(failure_of([] { rpa_clipboard_file_list(); }), "剪贴板里没有文件");
}

TEST_F(ClipboardFiles, CopyingWithoutADisplayFailsClearly) {
  testing::EnvOverride no_display("DISPLAY", nullptr);
  EXPECT_EQ(failure_of([&] { rpa_clipboard_files(write("a.txt", "a").string()); }),
            "复制文件到剪贴板失败：The clipboard cannot be written: there is no X display (DISPLAY "
            "is not set)");
}

TEST_F(ClipboardFiles, EveryItemIsCheckedBeforeAnythingIsCopied) {
  auto one = write("x/report.txt", "1");
  auto two = write("y/report.txt", "2");
  write("folder/inner/file.txt", "f");
  fs::create_directories(root_ / "out");
  struct Case {
    std::vector<std::string> items;
    std::string destination;
    std::string text;
  };
  const Case cases[] = {
      {{one.string(), two.string()}, (root_ / "out").string(), "目标已存在：" + (root_ / "out" / "report.txt").string()},
      {{(root_ / "gone").string()}, (root_ / "out").string(), "路径 " + (root_ / "gone").string() + " 不存在"},
      {{(root_ / "folder").string()}, (root_ / "folder" / "inner").string(), "不能把文件夹粘贴到自身里面"},
      {{(root_ / "folder").string()}, (root_ / "folder").string(), "不能把文件夹粘贴到自身里面"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { rpa_paste_paths(c.destination, c.items); }), c.text);
    EXPECT_FALSE(fs::exists(root_ / "out" / "report.txt"));
  }
  EXPECT_EQ(rpa_paste_paths((root_ / "out").string(), {one.string()}),
            std::vector<std::string>{(root_ / "out" / "report.txt").string()});
}

// A copy onto a full volume (the copyFile and moveFile nodes copy through the same function)
// says so, and the older file at the destination stays whole with nothing beside it.
TEST_F(ClipboardFiles, ACopyOntoAFullDiskSaysSoAndKeepsTheOlderFile) {
  const fs::path source = write("source.bin", std::string(4u << 20, 's'));
  const fs::path volume = root_ / "volume";
  fs::create_directories(volume);
  const std::string report = halcyra::testing::run_on_own_tmpfs(volume, "8m", [&] {
    const fs::path target = volume / "copy.bin";
    util::write_file(target, "the older copy");
    util::write_file(volume / "fill-a", std::string(5u << 20, 'f'));
    std::string out;
    const std::string failure = failure_of([&] { rpa_copy_path_recursive(source, target); });
    if (failure != "复制 " + source.string() + " 失败：No space left on device (os error 28)")
      out += "answered: " + failure + "\n";
    if (util::read_file(target) != "the older copy") out += "the older copy changed\n";
    for (const auto& entry : fs::directory_iterator(volume)) {
      const std::string name = entry.path().filename().string();
      if (name != "copy.bin" && name != "fill-a") out += "left " + name + "\n";
    }
    return out.empty() ? std::string("ok") : out;
  });
  if (report.starts_with(halcyra::testing::kNoPrivateMount)) GTEST_SKIP() << report;
  EXPECT_EQ(report, "ok");
}

}  // namespace
}  // namespace halcyra::rpa
