#include "features/android_sdk/download.hpp"

#include <system_error>

#include "app/app.hpp"
#include "json/json.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/download.hpp"
#include "platform/system/digest.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

void set_up_sdk_request(net::http::CurlHandle& handle, const std::string& url) {
  handle.set_url(url);
  handle.follow_redirects();
  handle.set_timeout_ms(kSdkRequestTimeoutMs);
  handle.add_header("User-Agent: Ferrowind");
}

void emit_sdk_download_progress(app::App& app, const std::string& component,
                                const std::string& type, std::optional<std::uint64_t> downloaded,
                                std::optional<std::uint64_t> total, std::optional<double> percent,
                                std::optional<std::string> message) {
  SdkDownloadProgress progress{component, type, downloaded, total, percent, std::move(message)};
  try {
    app.emit(kDownloadProgressEvent, json::encode(progress));
  } catch (const std::exception&) {
    // Progress is advisory; a failed emit never fails the download.
  }
}

void download_sdk_archive(app::App& app, const std::string& component,
                          const std::vector<ArchiveCandidate>& candidates,
                          const fs::path& destination, const std::atomic<bool>* abort) {
  if (candidates.empty()) throw util::Error("未找到可用的 SDK Platform 下载地址");
  using Failure = net::http::DownloadFailure;
  std::string last_error;
  for (const auto& candidate : candidates) {
    const std::string& url = candidate.url;
    emit_sdk_download_progress(app, component, "start", 0, std::nullopt, 0.0, url);

    net::http::DownloadOptions options;
    options.url = url;
    options.target = destination;
    options.set_up = [&](net::http::CurlHandle& handle) { set_up_sdk_request(handle, url); };
    options.cancel = abort;
    options.on_progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      std::optional<double> percent;
      if (total && *total != 0) percent = double(downloaded) / double(*total) * 100.0;
      emit_sdk_download_progress(app, component, "progress", downloaded, total, percent);
    };
    if (candidate.sha1)
      options.checksum = net::http::DownloadChecksum{platform::DigestKind::sha1, *candidate.sha1};
    net::http::Download download(std::move(options));
    net::http::DownloadResult result = download.run();
    switch (result.failure) {
      case Failure::none:
        if (std::error_code renamed = download.commit())
          throw util::Error("保存下载文件失败: " + util::os_error_text(renamed));
        return;
      // A failing URL never creates or truncates anything; the next one is tried.
      case Failure::unreachable:
        last_error = "请求下载地址失败 " + url + ": " + result.error;
        continue;
      case Failure::status:
        last_error = "下载地址不可用 " + url + ": HTTP " + std::to_string(result.status);
        continue;
      // A damaged or forged archive is never handed on; the next candidate may be sound.
      case Failure::checksum:
        last_error = "下载文件校验失败 " + url + ": SHA-1 " + result.digest + " ≠ " + *candidate.sha1;
        continue;
      case Failure::create_file:
        throw util::Error("创建下载文件失败 " + download.part_path().string() + ": " + result.error);
      case Failure::write_file:
        throw util::Error("写入下载文件失败: " + result.error);
      case Failure::save_file:
        throw util::Error("保存下载文件失败: " + result.error);
      // The app is shutting down: the transfer was stopped as if cut.
      case Failure::cancelled:
      case Failure::cut_off:
        throw util::Error("下载 Android SDK 组件失败: " +
                          (result.error.empty() ? std::string("cancelled") : result.error));
    }
  }
  throw util::Error(last_error);
}

}  // namespace halcyra::android_sdk
