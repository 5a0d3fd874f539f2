#include "features/crawler/ytdlp.hpp"

#include <system_error>

#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/error.hpp"

namespace halcyra::crawler {

void ytdlp_download(const std::string& url, const std::string& output_path,
                    std::chrono::milliseconds time_limit) {
  std::optional<std::filesystem::path> program = platform::find_on_path("yt-dlp");
  const char* missing =
      "未找到 yt-dlp，请安装后重试：macOS 可用 brew install yt-dlp；Windows 请安装 yt-dlp 并加入 PATH";
  if (!program) throw util::Error(missing);
  platform::ChildOptions probe;
  probe.argv = {program->string(), "--version"};
  try {
    platform::ChildResult result =
        platform::run_child_to_end(probe, std::nullopt, std::chrono::seconds(60));
    if (result.exit_code != 0) throw util::Error("yt-dlp 无法运行，请检查安装");
  } catch (const std::system_error&) {
    throw util::Error(missing);
  }
  platform::ChildOptions download;
  download.argv = {program->string(), "--no-playlist", "-o", output_path, url};
  // Its output is read only for why it failed: its reason lines and its last lines are kept.
  download.keep_reasons_past_limit = true;
  download.output_limit = platform::kReasonsOutputLimit;
  platform::ChildResult result;
  try {
    result = platform::run_child_to_end(download, std::nullopt, time_limit);
  } catch (const std::system_error& e) {
    throw util::Error("启动 yt-dlp 失败：" + e.code().message());
  }
  if (result.timed_out)
    throw util::Error("yt-dlp 下载失败，" +
                      platform::time_limit_failure_text(time_limit, result.stderr_bytes,
                                                        result.stdout_bytes));
  if (result.exit_code != 0)
    throw util::Error("yt-dlp 下载失败，退出码 " +
                      std::to_string(static_cast<std::int32_t>(result.exit_code)));
}

}  // namespace halcyra::crawler
