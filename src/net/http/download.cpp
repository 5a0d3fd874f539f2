#include "net/http/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "net/http/curl_transfer.hpp"
#include "util/chunk_writer.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::net::http {

namespace fs = std::filesystem;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Worth another try: the server may answer the next request.
bool worth_retrying(const DownloadResult& result) {
  switch (result.failure) {
    case DownloadFailure::unreachable:
    case DownloadFailure::cut_off:
      return true;
    case DownloadFailure::status:
      return result.status == 429 || (result.status >= 500 && result.status <= 599);
    default:
      return false;
  }
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Waits, in short steps so that a cancel ends the wait.
void pause_unless_cancelled(std::chrono::milliseconds wait, const std::atomic<bool>* cancel) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!cancelled(cancel)) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(20)));
  }
}

}  // namespace

fs::path part_path_of(const fs::path& target) {
  fs::path part = target;
  part += ".part";
  return part;
}

Download::Download(DownloadOptions options)
    : options_(std::move(options)), part_(part_path_of(options_.target)) {}

Download::~Download() {
  if (committed_) return;
  std::error_code ignored;
  fs::remove(part_, ignored);
}

std::error_code Download::commit() {
  std::error_code renamed;
  fs::rename(part_, options_.target, renamed);
  if (!renamed) committed_ = true;
  return renamed;
}

DownloadResult Download::run() {
  const int attempts = options_.attempts < 1 ? 1 : options_.attempts;
  DownloadResult result;
  for (int attempt = 1;; ++attempt) {
    if (cancelled(options_.cancel)) {
      result = DownloadResult{};
      result.failure = DownloadFailure::cancelled;
    } else {
      result = this->attempt();
    }
    result.attempts = attempt;
    if (result.ok() || attempt >= attempts || !worth_retrying(result)) return result;
    pause_unless_cancelled(options_.retry_pause * attempt, options_.cancel);
  }
}

DownloadResult Download::attempt() {
  DownloadResult out;
  CurlHandle handle;
  handle.set_url(options_.url);
  handle.follow_redirects();
  if (options_.receive_buffer_bytes > 0)
    handle.set_receive_buffer_bytes(options_.receive_buffer_bytes);
  if (options_.set_up) options_.set_up(handle);

  util::UniqueFd file;
  std::optional<util::ChunkWriter> writer;
  std::optional<platform::StreamingDigest> digest;
  if (options_.checksum) digest.emplace(options_.checksum->kind);
  bool accepted = false;
  std::optional<std::uint64_t> total;
  std::string create_error, write_error;

  auto open_part = [&]() -> bool {
    file = util::UniqueFd(::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.valid()) return true;
    create_error = util::os_error_text(errno);
    return false;
  };
  handle.set_body_sink([&](std::string_view piece) {
    if (!accepted) {
      // The first byte of the final answer: its status decides whether a file is made.
      long status = 0;
      curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
      if (!is_success(unsigned(status))) return false;
      accepted = true;
      curl_off_t length = -1;
      if (curl_easy_getinfo(handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
              CURLE_OK &&
          length >= 0)
        total = std::uint64_t(length);
      if (!open_part()) return false;
      writer.emplace(file.get());
    }
    if (cancelled(options_.cancel)) return false;
    if (piece.empty()) return true;
    try {
      std::vector<char> chunk = writer->room(piece.size());
      std::memcpy(chunk.data(), piece.data(), piece.size());
      writer->take(out.bytes, std::move(chunk));
    } catch (const util::Error& e) {
      write_error = e.what();
      return false;
    }
    if (digest) digest->add(piece);
    out.bytes += piece.size();
    if (options_.on_progress) options_.on_progress(out.bytes, total);
    return true;
  });
  TransferResult transfer = handle.perform(options_.cancel);
  out.status = transfer.status;

  auto fail = [&](DownloadFailure failure, std::string error) {
    writer.reset();
    file = util::UniqueFd();
    std::error_code ignored;
    fs::remove(part_, ignored);
    out.failure = failure;
    out.error = std::move(error);
    return out;
  };
  if (cancelled(options_.cancel))
    return fail(DownloadFailure::cancelled, transfer.code == CURLE_OK ? "" : transfer.error);
  if (transfer.code != CURLE_OK && !transfer.head_received)
    return fail(DownloadFailure::unreachable, transfer.error);
  if (!is_success(transfer.status)) return fail(DownloadFailure::status, "");
  if (!create_error.empty()) return fail(DownloadFailure::create_file, create_error);
  if (!write_error.empty()) return fail(DownloadFailure::write_file, write_error);
  if (transfer.code != CURLE_OK) return fail(DownloadFailure::cut_off, transfer.error);
  // An empty body is an empty file.
  if (!accepted && !open_part()) return fail(DownloadFailure::create_file, create_error);
  if (writer) {
    try {
      writer->finish();
    } catch (const util::Error& e) {
      return fail(DownloadFailure::write_file, e.what());
    }
    writer.reset();
  }
  // On disk before it takes the target's name: a crash never leaves a short file there.
  if (::fsync(file.get()) != 0) return fail(DownloadFailure::save_file, util::os_error_text(errno));
  if (::close(file.release()) != 0)
    return fail(DownloadFailure::save_file, util::os_error_text(errno));
  if (digest) {
    out.digest = digest->hex();
    if (out.digest != util::to_ascii_lower(options_.checksum->hex))
      return fail(DownloadFailure::checksum, "");
  }
  return out;
}

DownloadResult download_file(DownloadOptions options) {
  Download download(std::move(options));
  DownloadResult result = download.run();
  if (!result.ok()) return result;
  if (std::error_code renamed = download.commit()) {
    result.failure = DownloadFailure::save_file;
    result.error = util::os_error_text(renamed);
  }
  return result;
}

}  // namespace halcyra::net::http
