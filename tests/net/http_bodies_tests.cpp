// Request bodies from files, read as they are sent: a 1 GiB body costs a buffer, not the file;
// a file that shrinks while it is sent fails the request instead of sending less than it
// declared; a redirect that keeps the body sends it whole again. Against a loopback receiver
// that counts what it got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "util/text_parse.hpp"

namespace halcyra::net::http {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// One request as the receiver got it: its head, how many body bytes came, the first and the
// last of them, and the whole body when it is small.
struct Received {
  std::string head;
  std::uint64_t declared = 0;
  std::uint64_t bytes = 0;
  std::string first;  // at most kEdge bytes
  std::string last;   // at most kEdge bytes
  std::string whole;  // at most kWhole bytes
  static constexpr std::size_t kEdge = 256;
  static constexpr std::size_t kWhole = std::size_t{16} << 20;
};

bool send_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// A loopback receiver that reads each request's Content-Length body, keeping only its edges,
// and answers with `answer(index, received)` (a whole HTTP answer), one connection after
// another. `after_bytes`, when set, is called once the first request's body passed that many
// bytes. Bounded: it stops when the test ends it or after a minute without a connection.
class CountingReceiver {
 public:
  using Answer = std::function<std::string(std::size_t, const Received&)>;
  explicit CountingReceiver(Answer answer, std::uint64_t after_bytes = 0,
                            std::function<void()> at_bytes = {})
      : listener_(testing::listen_on_free_loopback_port(port_)),
        answer_(std::move(answer)),
        after_bytes_(after_bytes),
        at_bytes_(std::move(at_bytes)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CountingReceiver() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // What the receiver got, once it got `count` requests (or 10 s went by).
  std::vector<Received> received(std::size_t count = 1) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (received_.size() >= count) return received_;
      }
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (std::size_t index = 0; !done_;) {
      int fd = -1;
      for (int i = 0; i < 600 && fd < 0 && !done_; ++i) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (fd < 0) return;
      // One request a connection: the answer closes it.
      Received r;
      bool whole = read_request(fd, r, index == 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(r);
      }
      if (whole) send_all(fd, answer_(index, r));
      ::close(fd);
      ++index;
    }
  }

  // False when the client ended the connection before the declared body was read.
  bool read_request(int fd, Received& r, bool first_request) {
    std::vector<char> buffer(1 << 20);
    std::string pending;
    std::size_t head_end;
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
    }
    r.head = pending.substr(0, head_end + 4);
    std::string lower = r.head;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      std::size_t from = at + 15, to = lower.find("\r\n", from);
      std::string digits = lower.substr(from, to - from);
      digits.erase(0, digits.find_first_not_of(' '));
      r.declared = util::parse_decimal_uint64(digits, UINT64_MAX).value_or(0);
    }
    bool told = false;
    auto take = [&](const char* data, std::size_t n) {
      if (r.first.size() < Received::kEdge)
        r.first.append(data, std::min(n, Received::kEdge - r.first.size()));
      if (r.whole.size() + n <= Received::kWhole) r.whole.append(data, n);
      r.last.append(data, n);
      if (r.last.size() > Received::kEdge) r.last.erase(0, r.last.size() - Received::kEdge);
      r.bytes += n;
      if (first_request && at_bytes_ && !told && r.bytes >= after_bytes_) {
        told = true;
        at_bytes_();
      }
    };
    take(pending.data() + head_end + 4, pending.size() - head_end - 4);
    while (r.bytes < r.declared) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return false;
      take(buffer.data(), static_cast<std::size_t>(n));
    }
    return true;
  }

  std::uint16_t port_ = 0;
  int listener_;
  Answer answer_;
  std::uint64_t after_bytes_;
  std::function<void()> at_bytes_;
  std::mutex mutex_;
  std::vector<Received> received_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: started once the rest is ready
};

std::string ok_with(const Received& r) {
  const std::string body = std::to_string(r.bytes);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A file of `size` bytes, sparse (it costs no disk), with a marker at its start and its end.
std::string sparse_file(const std::filesystem::path& path, std::uint64_t size,
                        const std::string& head, const std::string& tail) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, off_t(size)), 0);
  EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), off_t(size - tail.size())),
            ssize_t(tail.size()));
  ::close(fd);
  return path.string();
}

// The two commands that send a body from a file, given the file and the receiver's URL.
struct Sender {
  const char* command;
  std::function<json::Json(const std::string& file, const std::string& url)> options;
};
const std::vector<Sender> kSenders = {
    {"http_send_request",
     [](const std::string& file, const std::string& url) {
       return json::Json{
           {"url", url}, {"method", "POST"}, {"bodyFilePath", file}, {"timeout", 120000}};
     }},
    {"http_send_multipart_form_data",
     [](const std::string& file, const std::string& url) {
       return json::Json{
           {"url", url},
           {"method", "POST"},
           {"timeout", 120000},
           {"parts", json::Json::array({{{"type", "text"}, {"name", "note"}, {"value", "before"}},
                                        {{"type", "file"},
                                         {"name", "f"},
                                         {"file_path", file},
                                         {"file_name", "big.bin"}}})}};
     }},
};

// A 1 GiB body from a file goes out whole, in order, within 200 MiB above the base, by both
// commands; the receiver counts every byte.
TEST(HttpFileBodies, A1GiBBodyFromAFileIsSentInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the client";
#endif
  constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
  testing::TempDir dir;
  const std::string head = "first bytes of the file|", tail = "|last bytes of the file";
  const std::string file = sparse_file(dir.path() / "big.bin", kSize, head, tail);
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.command);
    CountingReceiver receiver([](std::size_t, const Received& r) { return ok_with(r); });
    TestApp t(false);
    testing::AreaResult result;
    const std::uint64_t added = testing::added_peak_mib([&] {
      result = t.invoke(sender.command, {{"options", sender.options(file, receiver.url())}});
    });
    std::printf("%s: a 1 GiB body from a file, peak %llu MiB above the base\n", sender.command,
                static_cast<unsigned long long>(added));
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value["success"], true) << result.value.dump();
    auto got = receiver.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, got[0].declared);
    EXPECT_EQ(result.value["data"], std::to_string(got[0].bytes));
    if (std::string(sender.command) == "http_send_request") {
      EXPECT_EQ(got[0].bytes, kSize);
      EXPECT_EQ(got[0].first.substr(0, head.size()), head);
      EXPECT_EQ(got[0].last.substr(got[0].last.size() - tail.size()), tail);
    } else {
      // The form's framing around the file's bytes, the file whole between.
      EXPECT_NE(got[0].first.find("name=\"note\"\r\n\r\nbefore\r\n"), std::string::npos);
      EXPECT_NE(got[0].first.find("filename=\"big.bin\"\r\n\r\n" + head), std::string::npos);
      EXPECT_NE(got[0].last.find(tail + "\r\n--"), std::string::npos);
      EXPECT_GT(got[0].bytes, kSize);
      EXPECT_LT(got[0].bytes, kSize + 1024);
    }
    EXPECT_LT(added, 200u) << "the body was held in memory";
  }
}

// A file cut short while it is sent fails the request as a file that cannot be read, and the
// receiver never gets a whole body: less than was declared is never sent as if it were all.
TEST(HttpFileBodies, AFileCutShortWhileItIsSentFailsTheRequest) {
  constexpr std::uint64_t kSize = std::uint64_t{64} << 20;
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.command);
    testing::TempDir dir;
    const std::string file = sparse_file(dir.path() / "shrinking.bin", kSize, "a", "z");
    CountingReceiver receiver([](std::size_t, const Received& r) { return ok_with(r); },
                              std::uint64_t{4} << 20,
                              [&] { std::filesystem::resize_file(file, std::uint64_t{8} << 20); });
    TestApp t(false);
    auto result = t.invoke(sender.command, {{"options", sender.options(file, receiver.url())}});
    auto got = receiver.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LT(got[0].bytes, got[0].declared) << "the receiver got a whole body";
    if (std::string(sender.command) == "http_send_request") {
      ASSERT_TRUE(result.ok) << result.error;
      EXPECT_EQ(result.value["code"], "READ_BODY_FILE_FAILED");
      EXPECT_EQ(result.value["error"].get<std::string>().rfind("读取文件失败: the file ended ", 0),
                0u)
          << result.value.dump();
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error.rfind("读取上传文件失败: the file ended ", 0), 0u) << result.error;
    }
  }
}

// A 307 keeps the method and the body: the executor opens the file again for its next hop,
// the form's client reads it again from its start; the second receiver gets it whole.
TEST(HttpFileBodies, ARedirectThatKeepsTheBodySendsItWholeAgain) {
  testing::TempDir dir;
  std::string bytes((3 << 20) + 777, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 % 251);
  const std::string file = (dir.path() / "body.bin").string();
  {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  for (const Sender& sender : kSenders) {
    SCOPED_TRACE(sender.command);
    CountingReceiver target([](std::size_t, const Received& r) { return ok_with(r); });
    const std::string to = target.url("/second");
    CountingReceiver first([&](std::size_t, const Received&) {
      return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + to +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    TestApp t(false);
    auto result = t.invoke(sender.command, {{"options", sender.options(file, first.url())}});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.value["statusCode"], 200) << result.value.dump();
    auto before = first.received(), after = target.received();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].head.rfind("POST /second ", 0), 0u) << after[0].head;
    EXPECT_EQ(after[0].whole, before[0].whole);
    EXPECT_EQ(after[0].bytes, after[0].declared);
    EXPECT_NE(after[0].whole.find(bytes), std::string::npos);
  }
}

}  // namespace
}  // namespace halcyra::net::http
