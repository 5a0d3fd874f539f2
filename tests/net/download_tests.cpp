// Downloads into files against a server on 127.0.0.1: what lands on disk (the target only when
// whole, never a part file after the call), statuses, bodies cut short and their retries,
// cancelling, checksums and progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http/curl_transfer.hpp"
#include "net/http/download.hpp"
#include "platform/system/digest.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::net::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBody = [] {
  std::string body;
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ",";
  return body;
}();

// Serves kBody and its failures; `scripted` answers the statuses it is given, one per request,
// then the body.
struct Server {
  testing::FakeService service;
  std::atomic<int> requests{0};
  std::vector<int> script;
  std::atomic<std::size_t> scripted_at{0};
  std::atomic<int> cut_before_whole{0};

  std::string agent() {
    std::lock_guard lock(mutex_);
    return agent_;
  }

  Server() {
    auto& on = service.on();
    on.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::lock_guard lock(mutex_);
      agent_ = req.get_header_value("User-Agent");
      res.set_content(kBody, "application/octet-stream");
    });
    on.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/file");
    });
    on.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    on.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= kBody.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         std::size_t n = std::min<std::size_t>(7000, kBody.size() - offset);
                                         return sink.write(kBody.data() + offset, n);
                                       });
    });
    on.Get("/scripted", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::size_t at = scripted_at++;
      if (at < script.size()) {
        res.status = script[at];
        res.set_content("refused " + std::to_string(script[at]), "text/plain");
        return;
      }
      res.set_content(kBody, "application/octet-stream");
    });
    // Announces the whole length, sends a part and drops the connection, as often as asked;
    // then answers whole.
    on.Get("/cut", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      if (cut_before_whole-- <= 0) {
        res.set_content(kBody, "application/octet-stream");
        return;
      }
      res.set_content_provider(kBody.size(), "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;
                                 return sink.write(kBody.data(), 5000);
                               });
    });
    // Sends pieces until the client goes (or the server does).
    on.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(5ms);
                                         return sink.write(kBody.data(), 4096);
                                       });
    });
    service.start();
  }
  std::string url(const std::string& path) const { return service.base_url() + path; }

 private:
  std::mutex mutex_;
  std::string agent_;
};

struct Fixture {
  Server server;
  testing::TempDir dir;
  fs::path target = dir.path() / "model.bin";

  DownloadOptions options(const std::string& path) const {
    DownloadOptions options;
    options.url = server.url(path);
    options.target = target;
    options.retry_pause = 1ms;
    return options;
  }
  // The folder holds the target alone, or nothing.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST(Download, WholeBodiesLandOnTheTargetWithProgress) {
  struct Case {
    const char* path;
    std::optional<std::uint64_t> announced;
  };
  for (const Case& c : {Case{"/file", kBody.size()}, Case{"/moved", kBody.size()},
                        Case{"/chunked", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    Fixture f;
    DownloadOptions options = f.options(c.path);
    options.set_up = [](CurlHandle& handle) { handle.add_header("User-Agent: Fetcher/2"); };
    std::vector<std::uint64_t> received;
    options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
      received.push_back(bytes);
      EXPECT_EQ(total, c.announced);
    };
    options.checksum = DownloadChecksum{platform::DigestKind::sha256, platform::sha256_hex(kBody)};
    DownloadResult result = download_file(options);
    ASSERT_TRUE(result.ok()) << int(result.failure) << " " << result.error;
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(result.bytes, kBody.size());
    EXPECT_EQ(result.attempts, 1);
    EXPECT_EQ(result.digest, platform::sha256_hex(kBody));
    EXPECT_EQ(util::read_file(f.target), kBody);
    EXPECT_EQ(f.left(), std::vector<std::string>{"model.bin"});
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(received.back(), kBody.size());
    if (std::string(c.path) != "/chunked") {
      EXPECT_EQ(f.server.agent(), "Fetcher/2");
    }
  }

  // An empty body is an empty file, with no progress.
  Fixture f;
  util::write_file(f.target, "older");
  DownloadOptions options = f.options("/empty");
  int calls = 0;
  options.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { ++calls; };
  ASSERT_TRUE(download_file(options).ok());
  EXPECT_TRUE(util::read_file(f.target).empty());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(f.left(), std::vector<std::string>{"model.bin"});
}

// A refused request makes no file and leaves an earlier target as it was; what is worth
// another try (429, 5xx) is tried while tries are left, other refusals are final.
TEST(Download, StatusFailuresLeaveNoFileAndRetryWhatMayPass) {
  struct Case {
    const char* name;
    std::vector<int> script;
    int attempts;
    DownloadFailure failure;
    unsigned status;
    int requests;
  };
  const std::vector<Case> cases = {
      {"404 once", {404}, 3, DownloadFailure::status, 404, 1},
      {"503 on every try", {503, 503, 503}, 3, DownloadFailure::status, 503, 3},
      {"429 then the file", {429}, 3, DownloadFailure::none, 200, 2},
      {"500 twice then the file", {500, 502}, 3, DownloadFailure::none, 200, 3},
      {"503 with a single try", {503}, 1, DownloadFailure::status, 503, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.server.script = c.script;
    util::write_file(f.target, "earlier");
    DownloadOptions options = f.options("/scripted");
    options.attempts = c.attempts;
    DownloadResult result = download_file(options);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.attempts, c.requests);
    EXPECT_EQ(f.server.requests.load(), c.requests);
    EXPECT_EQ(util::read_file(f.target), result.ok() ? kBody : "earlier");
    EXPECT_EQ(f.left(), std::vector<std::string>{"model.bin"});
  }
}

TEST(Download, ACutOffBodyLeavesNoTargetAndIsTriedAgain) {
  struct Case {
    int cuts;
    int attempts;
    DownloadFailure failure;
    int requests;
  };
  for (const Case& c : {Case{1, 1, DownloadFailure::cut_off, 1}, Case{1, 2, DownloadFailure::none, 2},
                        Case{3, 3, DownloadFailure::cut_off, 3}}) {
    SCOPED_TRACE(std::to_string(c.cuts) + " cuts, " + std::to_string(c.attempts) + " tries");
    Fixture f;
    f.server.cut_before_whole = c.cuts;
    DownloadOptions options = f.options("/cut");
    options.attempts = c.attempts;
    std::vector<std::uint64_t> received;
    options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
      received.push_back(bytes);
    };
    DownloadResult result = download_file(options);
    EXPECT_EQ(result.failure, c.failure) << result.error;
    EXPECT_EQ(f.server.requests.load(), c.requests);
    if (result.ok()) {
      EXPECT_EQ(util::read_file(f.target), kBody);
      EXPECT_EQ(result.bytes, kBody.size());  // counted from 0 again on the new try
      EXPECT_EQ(received.back(), kBody.size());
      EXPECT_EQ(f.left(), std::vector<std::string>{"model.bin"});
    } else {
      EXPECT_FALSE(result.error.empty());
      EXPECT_TRUE(f.left().empty());
    }
  }

  // No answer at all: tried as often, nothing made.
  Fixture f;
  DownloadOptions options = f.options("/file");
  options.url = "http://127.0.0.1:1/file";
  options.attempts = 2;
  DownloadResult result = download_file(options);
  EXPECT_EQ(result.failure, DownloadFailure::unreachable);
  EXPECT_EQ(result.attempts, 2);
  EXPECT_FALSE(result.error.empty());
  EXPECT_TRUE(f.left().empty());
}

TEST(Download, CancelStopsTheTransferAndTheRetries) {
  Fixture f;
  std::atomic<bool> cancel{false};
  DownloadOptions options = f.options("/endless");
  options.cancel = &cancel;
  options.attempts = 3;
  std::uint64_t seen = 0;
  options.on_progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
    seen = bytes;
    if (bytes >= 3 * 4096) cancel = true;
  };
  DownloadResult result = download_file(options);
  EXPECT_EQ(result.failure, DownloadFailure::cancelled);
  EXPECT_EQ(result.attempts, 1);
  EXPECT_GE(seen, 3u * 4096);
  EXPECT_TRUE(f.left().empty());

  // Set before the first try: no request is made.
  f.server.script = {};
  options = f.options("/scripted");
  options.cancel = &cancel;
  EXPECT_EQ(download_file(options).failure, DownloadFailure::cancelled);
  EXPECT_EQ(f.server.requests.load(), 0);

  // Set during the wait before another try: that try is not made.
  cancel = false;
  f.server.script = {503, 503, 503};
  options = f.options("/scripted");
  options.cancel = &cancel;
  options.attempts = 3;
  options.retry_pause = 60s;
  std::thread canceller([&] {
    for (int i = 0; i < 10000 && f.server.requests.load() < 1; ++i)
      std::this_thread::sleep_for(1ms);
    cancel = true;
  });
  result = download_file(options);
  canceller.join();
  EXPECT_EQ(result.failure, DownloadFailure::cancelled);
  EXPECT_EQ(f.server.requests.load(), 1);
  EXPECT_TRUE(f.left().empty());
}

// A transfer stopped by a flag waits on its sockets with no clock: the one who raises the flag
// wakes it (as the downloads' cancel commands do), so a download from a peer that never answers
// ends at the cancel, not at its time limit.
TEST(Download, ACancelWakesADownloadFromASilentPeer) {
  halcyra::testing::SilentServer peer;
  halcyra::testing::TempDir dir;
  std::atomic<bool> cancel{false};
  DownloadOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/model.bin";
  options.target = dir.path() / "model.bin";
  options.cancel = &cancel;
  options.set_up = [](CurlHandle& handle) { handle.set_timeout_ms(60000); };
  auto done = std::async(std::launch::async, [&] { return download_file(options); });
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);  // it waits on the silent peer
  cancel = true;
  CurlHandle::wake_flagged_transfers();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the cancel never reached it";
  EXPECT_EQ(done.get().failure, DownloadFailure::cancelled);
  EXPECT_FALSE(fs::exists(options.target));
}

TEST(Download, ChecksumMismatchLeavesNoFile) {
  Fixture f;
  util::write_file(f.target, "earlier");
  DownloadOptions options = f.options("/file");
  options.attempts = 3;  // a mismatch is final: the same bytes would come again
  options.checksum = DownloadChecksum{platform::DigestKind::sha256, std::string(64, '0')};
  DownloadResult result = download_file(options);
  EXPECT_EQ(result.failure, DownloadFailure::checksum);
  EXPECT_EQ(result.digest, platform::sha256_hex(kBody));
  EXPECT_EQ(f.server.requests.load(), 1);
  EXPECT_EQ(util::read_file(f.target), "earlier");
  EXPECT_EQ(f.left(), std::vector<std::string>{"model.bin"});

  // SHA-1, the expected digits in upper case.
  platform::StreamingDigest sha1(platform::DigestKind::sha1);
  sha1.add(kBody);
  std::string digits = sha1.hex();
  ASSERT_EQ(digits.size(), 40u);
  std::string upper = digits;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  options.checksum = DownloadChecksum{platform::DigestKind::sha1, upper};
  result = download_file(options);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.digest, digits);
  EXPECT_EQ(util::read_file(f.target), kBody);
}

// Pieces digested one by one give the whole buffer's digest.
TEST(Download, StreamingDigestMatchesTheWholeBuffersDigest) {
  platform::StreamingDigest digest(platform::DigestKind::sha256);
  for (std::size_t at = 0; at < kBody.size(); at += 4093) digest.add(std::string_view(kBody).substr(at, 4093));
  EXPECT_EQ(digest.hex(), platform::sha256_hex(kBody));
  platform::StreamingDigest empty(platform::DigestKind::sha1);
  EXPECT_EQ(empty.hex(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  platform::StreamingDigest md5(platform::DigestKind::md5);
  for (std::size_t at = 0; at < kBody.size(); at += 1021) md5.add(std::string_view(kBody).substr(at, 1021));
  EXPECT_EQ(md5.hex(), platform::md5_hex(kBody));
  platform::StreamingDigest empty_md5(platform::DigestKind::md5);
  EXPECT_EQ(empty_md5.hex(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_STREQ(platform::digest_name(platform::DigestKind::md5), "MD5");
}

// The bytes wait in the part file until committed, and go with the download otherwise.
TEST(Download, APartFileWaitsForItsCommit) {
  Fixture f;
  fs::path part;
  {
    Download download(f.options("/file"));
    part = download.part_path();
    EXPECT_EQ(part, f.dir.path() / "model.bin.part");
    ASSERT_TRUE(download.run().ok());
    EXPECT_EQ(util::read_file(part), kBody);
    EXPECT_FALSE(fs::exists(f.target));
  }
  EXPECT_TRUE(f.left().empty());
  {
    Download download(f.options("/file"));
    ASSERT_TRUE(download.run().ok());
    EXPECT_FALSE(download.commit());
  }
  EXPECT_EQ(util::read_file(f.target), kBody);
  EXPECT_EQ(f.left(), std::vector<std::string>{"model.bin"});

  // A part file that cannot be made: the system's text, nothing left.
  DownloadOptions options = f.options("/file");
  options.target = f.dir.path() / "no" / "such" / "model.bin";
  DownloadResult result = download_file(options);
  EXPECT_EQ(result.failure, DownloadFailure::create_file);
  EXPECT_NE(result.error.find("(os error 2)"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace halcyra::net::http
