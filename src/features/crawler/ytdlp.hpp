// A video downloaded by URL through yt-dlp (found on PATH): a probe that it runs, then one
// download into the caller's output path. Blocking: run it as blocking work.
#pragma once

#include <chrono>
#include <string>

namespace halcyra::crawler {

// The longest a download may run before yt-dlp is killed.
inline constexpr std::chrono::hours kYtdlpDownloadLimit{6};

// Throws util::Error with the user's text; a download still running at `time_limit` is ended and
// told by the limit and yt-dlp's own last words ("yt-dlp 下载失败，超过 N 秒未完成，已终止：…").
void ytdlp_download(const std::string& url, const std::string& output_path,
                    std::chrono::milliseconds time_limit =
                        std::chrono::duration_cast<std::chrono::milliseconds>(kYtdlpDownloadLimit));

}  // namespace halcyra::crawler
