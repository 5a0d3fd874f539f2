#include "features/android_sdk/download.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <openssl/evp.h>

#include "app/app.hpp"
#include "json/json.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::android_sdk {

namespace fs = std::filesystem;

namespace {

// SHA-1 over a stream of pieces.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1)
      throw util::Error("SHA-1 unavailable");
  }
  void add(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string out;
    util::hex_encode_bytes(std::string_view(reinterpret_cast<const char*>(digest), size), out);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

void set_up_sdk_request(net::http::CurlHandle& handle, const std::string& url) {
  curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle.get(), CURLOPT_FOLLOWLOCATION, 1L);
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
  fs::path part = destination;
  part += ".part";
  std::string last_error;
  for (const auto& candidate : candidates) {
    const std::string& url = candidate.url;
    emit_sdk_download_progress(app, component, "start", 0, std::nullopt, 0.0, url);

    net::http::CurlHandle handle;
    set_up_sdk_request(handle, url);
    std::unique_ptr<std::FILE, FileCloser> out;
    int open_error = 0;
    int write_error = 0;
    bool accepted = false;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    Sha1 sha1;
    // Opens the part file once the answer is known to be a success, so a failing URL never
    // creates or truncates anything.
    auto accept = [&]() -> bool {
      if (accepted) return true;
      long status = 0;
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299) return false;
      accepted = true;
      curl_off_t length = -1;
      curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) total = static_cast<std::uint64_t>(length);
      out.reset(std::fopen(part.c_str(), "wb"));
      if (!out) open_error = errno ? errno : EIO;
      return !open_error;
    };
    handle.set_body_sink([&](std::string_view piece) {
      if (!accept()) return false;
      if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
        write_error = errno ? errno : EIO;
        return false;
      }
      sha1.add(piece);
      downloaded += piece.size();
      std::optional<double> percent;
      if (total && *total != 0) percent = double(downloaded) / double(*total) * 100.0;
      emit_sdk_download_progress(app, component, "progress", downloaded, total, percent);
      return true;
    });
    auto result = handle.perform(abort);

    std::error_code ignored;
    auto fail = [&](const std::string& text) {
      out.reset();
      fs::remove(part, ignored);
      throw util::Error(text);
    };
    if (!accepted) {
      if (result.code != CURLE_OK && !result.head_received) {
        last_error = "请求下载地址失败 " + url + ": " + result.error;
        continue;
      }
      if (result.status < 200 || result.status > 299) {
        last_error = "下载地址不可用 " + url + ": HTTP " + std::to_string(result.status);
        continue;
      }
      if (!accept()) {  // an empty body: the part file is still created
        out.reset();
        fail("创建下载文件失败 " + part.string() + ": " + util::os_error_text(open_error));
      }
    }
    if (open_error)
      fail("创建下载文件失败 " + part.string() + ": " + util::os_error_text(open_error));
    if (write_error) fail("写入下载文件失败: " + util::os_error_text(write_error));
    if (result.code != CURLE_OK) fail("下载 Android SDK 组件失败: " + result.error);
    if (std::fflush(out.get()) != 0) fail("保存下载文件失败: " + util::os_error_text(errno));
    if (std::fclose(out.release()) != 0) fail("保存下载文件失败: " + util::os_error_text(errno));
    if (candidate.sha1) {
      std::string got = sha1.hex();
      if (got != util::to_ascii_lower(*candidate.sha1)) {
        // A damaged or forged archive is never handed on; the next candidate may be sound.
        fs::remove(part, ignored);
        last_error = "下载文件校验失败 " + url + ": SHA-1 " + got + " ≠ " + *candidate.sha1;
        continue;
      }
    }
    std::error_code renamed;
    fs::rename(part, destination, renamed);
    if (renamed) fail("保存下载文件失败: " + util::os_error_text(renamed));
    return;
  }
  throw util::Error(last_error);
}

}  // namespace halcyra::android_sdk
