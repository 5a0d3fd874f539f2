// Fetching one SDK archive from the first candidate URL that answers, with progress events
// "android-sdk:download-progress". The body goes to a part file beside the destination and
// is renamed onto it only when complete and, when the candidate names a SHA-1, only when the
// bytes match it; a mismatch deletes the file and the next candidate is tried.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace halcyra::app {
class App;
}
namespace halcyra::net::http {
class CurlHandle;
}

namespace halcyra::android_sdk {

inline constexpr const char* kDownloadProgressEvent = "android-sdk:download-progress";
inline constexpr std::uint32_t kSdkRequestTimeoutMs = 600'000;

struct SdkDownloadProgress {
  std::string component;
  std::string type;
  std::optional<std::uint64_t> downloadedBytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<double> percent;
  std::optional<std::string> message;
};

// One place an archive may be fetched from; sha1 (lower-case hex) when the repository gave one.
struct ArchiveCandidate {
  std::string url;
  std::optional<std::string> sha1;
  bool operator==(const ArchiveCandidate&) const = default;
};

// Sets up a GET with the SDK client settings: whole-request limit, user agent, redirects.
void set_up_sdk_request(net::http::CurlHandle& handle, const std::string& url);

// Never fails: a payload or sink problem is ignored.
void emit_sdk_download_progress(app::App& app, const std::string& component,
                                const std::string& type,
                                std::optional<std::uint64_t> downloaded = std::nullopt,
                                std::optional<std::uint64_t> total = std::nullopt,
                                std::optional<double> percent = std::nullopt,
                                std::optional<std::string> message = std::nullopt);

// Downloads to destination (its folder must exist). Throws util::Error with the failure text.
// abort, when set, ends a transfer (the app is shutting down).
void download_sdk_archive(app::App& app, const std::string& component,
                          const std::vector<ArchiveCandidate>& candidates,
                          const std::filesystem::path& destination,
                          const std::atomic<bool>* abort = nullptr);

}  // namespace halcyra::android_sdk

HALCYRA_RECORD(halcyra::android_sdk::SdkDownloadProgress, "SdkDownloadProgress",
               field("component", &T::component), field("type", &T::type),
               field("downloadedBytes", &T::downloadedBytes, kSkipNone),
               field("totalBytes", &T::totalBytes, kSkipNone),
               field("percent", &T::percent, kSkipNone), field("message", &T::message, kSkipNone));
