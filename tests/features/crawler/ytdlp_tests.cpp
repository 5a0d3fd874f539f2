// Video downloads through yt-dlp, from a loopback site.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "features/crawler/ytdlp.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::crawler {
namespace {

using test::error_of;
using testing::ScopedEnv;

TEST(CrawlerYtdlp, DownloadsAClipFromLoopbackAndNamesFailures) {
  testing::TempDir dir;
  const auto clip = dir.path() / "clip.mp4";
  platform::ChildOptions make;
  make.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
               "-pix_fmt", "yuv420p", clip.string()};
  ASSERT_EQ(platform::run_child_to_end(make, std::nullopt).exit_code, 0);
  const std::string bytes = util::read_file(clip);
  testing::FakeService site;
  site.on().Get("/clip.mp4", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "video/mp4");
  });
  site.on().Get("/missing.mp4", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const std::string origin = site.start();
  ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  const auto out = dir.path() / "out.mp4";
  ytdlp_download(origin + "/clip.mp4", out.string());
  EXPECT_EQ(util::read_file(out), bytes);
  EXPECT_EQ(error_of([&] { ytdlp_download(origin + "/missing.mp4", (dir.path() / "x.mp4").string()); }),
            "yt-dlp 下载失败，退出码 1");
  ScopedEnv path("PATH", (dir.path() / "nothing").string());
  EXPECT_EQ(error_of([&] { ytdlp_download(origin + "/clip.mp4", out.string()); }),
            "未找到 yt-dlp，请安装后重试：macOS 可用 brew install yt-dlp；Windows 请安装 yt-dlp 并加入 PATH");
}

// A download that says why it is stuck and hangs: ended at its limit, the answer saying the limit
// and the downloader's own line, and nothing of it left.
TEST(CrawlerYtdlp, AHungDownloadIsToldByItsLimitAndWhatItSaid) {
  testing::TempDir dir;
  const std::string marker = "7" + std::to_string(::getpid() % 100000) + "3";
  const auto program = dir.path() / "yt-dlp";
  util::write_file(program, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 2025.01.01; exit 0; }\n"
                            "echo '[download]   3.0% of 10.00MiB'\n"
                            "echo 'ERROR: [generic] Unable to reach the site: timed out' >&2\n"
                            "exec sleep " + marker + "\n");
  ::chmod(program.c_str(), 0755);
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  EXPECT_EQ(error_of([&] {
              ytdlp_download("http://127.0.0.1:9/clip.mp4", (dir.path() / "x.mp4").string(),
                             std::chrono::milliseconds(1000));
            }),
            "yt-dlp 下载失败，超过 1 秒未完成，已终止：ERROR: [generic] Unable to reach the site: "
            "timed out\n[download]   3.0% of 10.00MiB");
  EXPECT_EQ(halcyra::testing::count_processes_holding(marker), 0);
}

}  // namespace
}  // namespace halcyra::crawler
