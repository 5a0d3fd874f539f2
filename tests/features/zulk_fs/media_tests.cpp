#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/process/child_process.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"
#include "features/media/tools.hpp"
#include "features/zulk_fs/media.hpp"

namespace halcyra::zulk_fs {
namespace {

namespace fs = std::filesystem;
using namespace halcyra::testing;

// Puts stub programs first on PATH for the life of the object.
class StubPath {
 public:
  StubPath() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir_.path().string() + ":" + old_).c_str(), 1);
  }
  ~StubPath() { ::setenv("PATH", old_.c_str(), 1); }
  // A stub that appends its arguments, one per line, to <name>.log and exits with code.
  void add(const std::string& name, int code) {
    fs::path script = dir_.path() / name;
    write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + log(name).string() +
                           "'; done\nexit " + std::to_string(code) + "\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path log(const std::string& name) const { return dir_.path() / (name + ".log"); }

 private:
  TempDir dir_;
  std::string old_;
};

TEST(ShowInFolder, AsksTheFileManagerOverDbus) {
  TestApp t(false);
  StubPath stubs;
  stubs.add("gdbus", 0);
  stubs.add("xdg-open", 0);
  // The entry as named: white space at its end is part of the name shown.
  auto r = t.invoke("zulkShowInFolder", {{"filePath", "/tmp/some dir/a.txt "}});
  EXPECT_EQ(r.dump(), R"({"success":true,"error":null})");
  std::string args = read_file(stubs.log("gdbus"));
  EXPECT_NE(
      args.find("org.freedesktop.FileManager1.ShowItems\n['file:///tmp/some%20dir/a.txt%20']\n"),
      std::string::npos)
      << args;
  EXPECT_FALSE(fs::exists(stubs.log("xdg-open")));
}

TEST(ShowInFolder, FallsBackToOpeningTheParentFolder) {
  TestApp t(false);
  StubPath stubs;
  stubs.add("gdbus", 1);
  stubs.add("xdg-open", 0);
  auto r = t.invoke("zulkShowInFolder", {{"filePath", "/tmp/missing/a.txt"}});
  EXPECT_EQ(r.dump(), R"({"success":true,"error":null})");
  // xdg-open runs detached; wait within a bounded loop until its log holds a whole line (the
  // stub's shell creates the file before it writes the line).
  auto logged = [&] {
    return fs::exists(stubs.log("xdg-open")) && read_file(stubs.log("xdg-open")).ends_with('\n');
  };
  for (int i = 0; i < 100 && !logged(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read_file(stubs.log("xdg-open")), "/tmp/missing\n");
  EXPECT_EQ(t.invoke("zulkShowInFolder", {{"filePath", "   "}}).dump(),
            R"({"success":false,"error":"路径不能为空"})");
}

class VideoFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::find_on_path("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    video_ = (dir_.path() / "clip.mp4").string();
    auto made = platform::run_capture({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f",
                                       "lavfi", "-i", "testsrc=size=64x48:rate=10", "-t", "2",
                                       "-pix_fmt", "yuv420p", "-y", video_});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  }
  TempDir dir_;
  std::string video_;
};

TEST_F(VideoFrames, LastFrameAndFrameAtTimeAreWrittenAsPng) {
  TestApp t(false);
  std::string last = (dir_.path() / "out" / "last.png").string();
  auto r = t.invoke("zulkExtractVideoLastFrame", {{"videoPath", video_}, {"imagePath", last}});
  EXPECT_EQ(r.dump(), R"({"success":true,"video_path":")" + video_ + R"(","image_path":")" + last +
                          R"(","file_name":"last.png","width":64,"height":48,"error":null})");
  std::string at = (dir_.path() / "at.png").string();
  auto r2 = t.invoke("zulkExtractVideoFrameAtTime",
                     {{"videoPath", video_}, {"imagePath", at}, {"timeSec", -3}});
  EXPECT_EQ(r2.value["success"], true) << r2.dump();
  EXPECT_EQ(r2.value["width"], 64);
}

TEST_F(VideoFrames, MissingVideoAndFailingFfmpegAreReported) {
  auto missing = video_thumbnail("  ", "/tmp/x.png");
  EXPECT_EQ(
      json::dump(json::encode(missing)),
      R"({"success":false,"video_path":"  ","image_path":"/tmp/x.png","file_name":null,"width":null,"height":null,"error":"视频文件不存在"})");
  write_file(dir_.path() / "not-a-video.mp4", "garbage");
  auto broken = ffmpeg_extract_frame((dir_.path() / "not-a-video.mp4").string(),
                                     (dir_.path() / "b.png").string(), 1.0);
  EXPECT_FALSE(broken.success);
  EXPECT_FALSE(broken.error->empty());
  try {
    media::locate_media_tool("nosuchtool");
    ADD_FAILURE() << "resolved a missing tool";
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()), "nosuchtool 不可用：请先安装并确保命令可用");
  }
}

}  // namespace
}  // namespace halcyra::zulk_fs
