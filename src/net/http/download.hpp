// One HTTP download into a file, the way every download of the program goes: the body is
// written into a part file beside the target (created once a 2xx answer's first byte arrives,
// so a refused request creates or truncates nothing), flushed to disk, checked against a
// checksum when one is given, and renamed onto the target only when whole. Whatever fails,
// the part file goes. Failures come back as a kind with their details, so that each caller
// keeps its own texts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/system/digest.hpp"

namespace halcyra::net::http {

class CurlHandle;

// "<target>.part": where a download into target writes until it is whole.
std::filesystem::path part_path_of(const std::filesystem::path& target);

enum class DownloadFailure {
  none,
  cancelled,    // the caller's flag was set (error: libcurl's text when it stopped a transfer)
  unreachable,  // no answer's head arrived (error: libcurl's text)
  status,       // the answer was not a 2xx one (status)
  create_file,  // the part file could not be made (error: the system's text)
  write_file,   // writing into it failed (error: the system's text)
  cut_off,      // the body stopped short (error: libcurl's text)
  save_file,    // flushing, closing or renaming it failed (error: the system's text)
  checksum,     // the bytes' digest is not the one asked for (digest)
};

struct DownloadChecksum {
  platform::DigestKind kind = platform::DigestKind::sha256;
  std::string hex;  // the expected digest, digits in either case
};

struct DownloadOptions {
  std::string url;
  std::filesystem::path target;
  // The caller's own set-up of each request (user agent, authorization, time limit); redirects
  // are followed.
  std::function<void(CurlHandle&)> set_up;
  long receive_buffer_bytes = 0;  // 0: libcurl's own
  // How often a request is made in all: one that got no answer's head, a 429 or 5xx answer, or
  // a body cut short is made again while tries are left, after retry_pause times the number
  // of tries so far (the wait ends early on cancel).
  int attempts = 1;
  std::chrono::milliseconds retry_pause{500};
  // Polled during the transfer and between tries.
  const std::atomic<bool>* cancel = nullptr;
  // After each piece of the body: the bytes of this try so far, and the length the answer
  // announced. Called on the downloading thread.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  std::optional<DownloadChecksum> checksum;
};

struct DownloadResult {
  DownloadFailure failure = DownloadFailure::none;
  unsigned status = 0;  // the final answer's status, 0 when none arrived
  std::string error;
  std::string digest;  // the bytes' digest (lower case), when a checksum was asked for
  std::uint64_t bytes = 0;
  int attempts = 0;  // the requests made
  bool ok() const { return failure == DownloadFailure::none; }
};

// A download whose whole file waits in its part file until commit: for callers that use the
// bytes first (unpack an archive) and keep them only once that worked. The part file goes
// when the object does, unless committed.
class Download {
 public:
  explicit Download(DownloadOptions options);
  ~Download();
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Fetches the whole body into the part file, with the tries the options allow.
  DownloadResult run();
  const std::filesystem::path& part_path() const { return part_; }
  // Renames the part file onto the target.
  std::error_code commit();

 private:
  DownloadResult attempt();

  DownloadOptions options_;
  std::filesystem::path part_;
  bool committed_ = false;
};

// Runs the download and renames the file onto its target (a failed rename is save_file).
DownloadResult download_file(DownloadOptions options);

}  // namespace halcyra::net::http
