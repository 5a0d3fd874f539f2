// Transfer items from the clipboard: the clipboard of an Xvfb server of the test's own is set
// with xclip, then read through local_transfer_read_clipboard.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/child_process.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"
#include "tests/features/global_shortcuts/xvfb_display.hpp"

namespace halcyra::lan_transfer {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// Makes xclip own the display's clipboard with bytes offered as target. xclip stays in the
// background serving the selection until another owner takes it or the display goes.
void set_clipboard(const std::string& target, const std::string& bytes) {
  platform::ChildOptions options;
  options.argv = {"xclip", "-selection", "clipboard", "-i", "-t", target};
  options.pipe_stdin = true;
  options.discard_output = true;
  options.contain = false;  // another program's: its serving copy outlives the run
  auto result = platform::run_child_to_end(options, bytes, std::chrono::seconds(5));
  ASSERT_EQ(result.exit_code, 0);
  // The background xclip takes the selection after the foreground one has ended: wait
  // (bounded) until the new bytes are offered.
  for (int i = 0; i < 100; ++i) {
    auto offered = platform::run_capture({"xclip", "-selection", "clipboard", "-o", "-t", target});
    if (offered.exit_code == 0 && offered.stdout_text == bytes) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "xclip did not take the clipboard";
}

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (char c : path.string()) {
    if (c == ' ') out += "%20";
    else out += c;
  }
  return out;
}

TEST(ClipboardItems, FilesThenImageThenTextAsTheClipboardHoldsThem) {
  HALCYRA_REQUIRE_XVFB(display);
  display.export_display();
  TestApp app(false);

  // Nobody owns the clipboard yet: nothing to send, and no error.
  auto empty = app.invoke("local_transfer_read_clipboard");
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.dump(), "[]");

  // Text: named by its first 24 characters, counted as characters, not bytes.
  std::string text = "Grüße aus der Küche, liebe Freunde\n";
  set_clipboard("UTF8_STRING", text);
  auto read = app.invoke("local_transfer_read_clipboard");
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.value.size(), 1u);
  EXPECT_EQ(read.value[0]["type"], "clipboard");
  EXPECT_EQ(read.value[0]["name"], "Grüße aus der Küche, lie...");
  EXPECT_EQ(read.value[0]["text"], text);
  EXPECT_EQ(read.value[0]["size"], text.size());
  EXPECT_EQ(read.value[0]["mime"], "text/plain");
  EXPECT_TRUE(read.value[0]["path"].is_null());

  // Copied files and folders; a path that no longer exists is skipped.
  auto files = app.data_dir() / "copied files";
  fs::create_directories(files);
  util::write_file(files / "one.txt", "1");
  fs::create_directories(files / "folder" / "sub");
  util::write_file(files / "folder" / "sub" / "two.png", "22");
  set_clipboard("text/uri-list", "# copied\r\n" + file_uri(files / "one.txt") + "\r\n" +
                                     file_uri(files / "gone.bin") + "\r\n" +
                                     file_uri(files / "folder") + "\r\n");
  read = app.invoke("local_transfer_read_clipboard");
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.value.size(), 2u) << read.dump();
  EXPECT_EQ(read.value[0]["type"], "file");
  EXPECT_EQ(read.value[0]["path"], (files / "one.txt").string());
  EXPECT_EQ(read.value[1]["type"], "folder");
  EXPECT_EQ(read.value[1]["name"], "sub/two.png");
  EXPECT_EQ(read.value[1]["mime"], "image/png");

  // A copied folder without files ends the read with its error.
  fs::create_directories(files / "empty");
  set_clipboard("text/uri-list", file_uri(files / "empty") + "\n");
  read = app.invoke("local_transfer_read_clipboard");
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, "空文件夹没有可发送的文件");

  // An image is kept as a PNG file in the LAN-transfer folder, byte for byte.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR-pixels", 24);
  set_clipboard("image/png", png);
  read = app.invoke("local_transfer_read_clipboard");
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.value.size(), 1u);
  EXPECT_EQ(read.value[0]["type"], "file");
  EXPECT_EQ(read.value[0]["mime"], "image/png");
  fs::path saved = std::string(read.value[0]["path"]);
  EXPECT_EQ(saved.parent_path(), app.data_dir() / "local-transfer" / "clipboard");
  EXPECT_EQ(saved.filename().string().rfind("clipboard_", 0), 0u);
  EXPECT_EQ(util::read_file(saved), png);
}

TEST(ClipboardItems, NoDisplayIsAClearError) {
  const char* before = std::getenv("DISPLAY");
  std::string saved = before ? before : "";
  ::unsetenv("DISPLAY");
  TestApp app(false);
  auto read = app.invoke("local_transfer_read_clipboard");
  if (before) ::setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_FALSE(read.ok);
  EXPECT_EQ(read.error, "The clipboard cannot be read: there is no X display (DISPLAY is not set)");
}

}  // namespace
}  // namespace halcyra::lan_transfer
