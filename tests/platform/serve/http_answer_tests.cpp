// Answers the socket cannot take at once: written by the connection loop as the peer reads, so
// a peer that does not read holds no worker; held in memory up to a bound, else spooled to an
// unlinked temporary file; a reader however slow gets the whole answer while one that takes
// nothing for the write time-out is closed. And the bound over all bodies held on the loop.
#include "platform/serve/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/support/connection_flood.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// The answer to "/big?N": N bytes of a pattern a reader can check.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

struct Handler : HttpHandler {
  std::atomic<int> answered{0};  // answers made
  HeadDecision on_head(const HttpRequest& request) override {
    return request.has_body() ? HeadDecision::read_body() : HeadDecision::answer();
  }
  HttpResponse body_too_large(std::size_t) override { return json_text_response(413, "large"); }
  HttpResponse answer(HttpRequest& request) override {
    HttpResponse response;
    response.content_type = "text/plain";
    if (request.path == "/big") {
      std::size_t size = 0;
      std::from_chars(request.query.data(), request.query.data() + request.query.size(), size);
      response.pieces.append(pattern(size));
      ++answered;
    } else {
      response.body = request.path == "/echo" ? request.body : "small";
    }
    return response;
  }
};

struct AnswerFixture : ::testing::Test {
  Handler handler;
  // Jobs running on a worker now.
  std::atomic<int> busy{0};
  std::unique_ptr<HttpServer> server;
  void start(HttpServerOptions options = {}) {
    server = std::make_unique<HttpServer>(
        handler,
        [this](std::function<void()> job) {
          ++busy;
          std::thread([this, job = std::move(job)] {
            job();
            --busy;
          }).detach();
          return true;
        },
        options);
    server->listen("127.0.0.1", 0);
    server->start();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // A request from a peer whose receive buffer stays small, as one's that does not read.
  int request(const std::string& path, std::string_view extra = {}) {
    int fd = testing::connect_loopback(server->port(), nullptr, 16 * 1024);
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return fd;
  }
  std::string small_answer() {
    return testing::exchange(server->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "small", 3000ms);
  }
};

// Reads until the answer's body of `size` bytes is in (or the peer ends, or the time is up),
// taking at most `chunk` bytes every `pause`; the body.
std::string read_body(int fd, std::size_t size, std::size_t chunk, std::chrono::milliseconds pause,
                      std::chrono::seconds limit = 20s) {
  std::string got;
  std::vector<char> buffer(chunk);
  auto end = std::chrono::steady_clock::now() + limit;
  std::size_t body_at = std::string::npos;
  while (std::chrono::steady_clock::now() < end) {
    if (body_at != std::string::npos && got.size() - body_at >= size) break;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    got.append(buffer.data(), static_cast<std::size_t>(n));
    if (body_at == std::string::npos) {
      std::size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) body_at = head_end + 4;
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return body_at == std::string::npos ? std::string() : got.substr(body_at);
}

// Descriptors of the process open on unnamed files in the folder.
int unnamed_files_in(const std::filesystem::path& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(folder.string(), 0) == 0 && target.ends_with("(deleted)")) ++count;
  }
  return count;
}

// Twenty peers ask for 8 MB each and read nothing: their workers are free at once (the loop
// writes), and a small call is answered beside them.
TEST_F(AnswerFixture, PeersThatDoNotReadHoldNoWorker) {
  start();
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(request("/big?8000000"));
  bool free = false;
  for (int i = 0; i < 100 && !free; ++i) {
    std::this_thread::sleep_for(20ms);
    free = busy.load() == 0;
  }
  EXPECT_TRUE(free) << busy.load() << " workers still writing";
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(small_answer().starts_with("HTTP/1.1 200 OK")) << busy.load();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
  for (int fd : stalled) ::close(fd);
}

// The write time-out is a time without progress: a reader at about 3 MB/s gets all of 8 MB
// though that takes far longer than the time-out, while one that takes nothing is closed.
TEST_F(AnswerFixture, ASlowReaderGetsTheWholeAnswerAndAStalledOneIsClosed) {
  HttpServerOptions options;
  options.write_timeout = 300ms;
  start(options);
  const std::size_t size = 8'000'000;
  int stalled = request("/big?" + std::to_string(size));
  int slow = testing::connect_loopback(server->port());
  const std::string get = "GET /big?" + std::to_string(size) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(slow, get.data(), get.size(), MSG_NOSIGNAL), 0);
  auto began = std::chrono::steady_clock::now();
  std::string body = read_body(slow, size, 64 * 1024, 20ms);
  EXPECT_GT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == pattern(size));
  // Long stalled by now: what was sent before the close is there, then the end.
  std::string got = read_body(stalled, size, 1 << 20, 0ms, 5s);
  EXPECT_LT(got.size(), size);
  EXPECT_TRUE(testing::ended_by_peer(stalled, 3000ms));
  ::close(stalled);
  ::close(slow);
}

// Twenty peers that wait before reading 8 MB each: past the bounds of held answers (1 MiB a
// connection, 32 MiB in all) the answers wait in unlinked files of $TMPDIR, not in memory;
// each then arrives whole, and the files go with their connections.
TEST_F(AnswerFixture, LargeAnswersToPeersThatWaitAreSpooledAndArriveWhole) {
  std::string folder_text = (std::filesystem::temp_directory_path() / "http-spool-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(folder_text.data()));
  const std::filesystem::path folder = folder_text;
  ::setenv("TMPDIR", folder.c_str(), 1);
  start();
  const std::size_t size = 8'000'000;
  long memory = testing::resident_kb();
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(request("/big?" + std::to_string(size)));
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 200 && busy.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  long grown = testing::resident_kb() - memory;
  std::printf("20 answers of 8 MB waiting: the process grew by %ld kB\n", grown);
  // 160 MB if they were held; resident sizes mean nothing under the sanitizer's shadow.
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(grown, 96 * 1024); }
  EXPECT_GT(unnamed_files_in(folder), 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  const std::string expected = pattern(size);
  for (int fd : waiting) {
    EXPECT_TRUE(read_body(fd, size, 1 << 20, 0ms) == expected);
    ::close(fd);
  }
  int left = 0;
  for (int i = 0; i < 100 && (left = unnamed_files_in(folder)) > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(small_answer().starts_with("HTTP/1.1 200 OK"));
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(folder);
}

// A large answer to a peer that waits goes out from the answer's own memory, with no file,
// even past the bound of kept answers while it is the only one; a second one beside it, past
// that bound, waits in a file. Both arrive whole, and the files go once they are sent.
TEST_F(AnswerFixture, ALoneLargeAnswerIsSentFromItsMemoryAndOnePastTheBoundIsSpooled) {
  std::string folder_text = (std::filesystem::temp_directory_path() / "http-kept-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(folder_text.data()));
  const std::filesystem::path folder = folder_text;
  ::setenv("TMPDIR", folder.c_str(), 1);
  start();
  const std::size_t size = 40'000'000;  // past the default bound of 32 MiB
  // Waits until the worker made the answer and handed what the peer left to the loop.
  auto handed_over = [&](int answers) {
    for (int i = 0; i < 1000 && (handler.answered.load() < answers || busy.load() > 0); ++i)
      std::this_thread::sleep_for(10ms);
    return handler.answered.load() == answers && busy.load() == 0;
  };
  int first = request("/big?" + std::to_string(size));
  ASSERT_TRUE(handed_over(1));
  EXPECT_EQ(unnamed_files_in(folder), 0);
  int second = request("/big?" + std::to_string(size));
  ASSERT_TRUE(handed_over(2));
  EXPECT_EQ(unnamed_files_in(folder), 1);
  const std::string expected = pattern(size);
  EXPECT_TRUE(read_body(first, size, 1 << 20, 0ms) == expected);
  EXPECT_TRUE(read_body(second, size, 1 << 20, 0ms) == expected);
  ::close(first);
  ::close(second);
  int left = 0;
  for (int i = 0; i < 100 && (left = unnamed_files_in(folder)) > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(small_answer().starts_with("HTTP/1.1 200 OK"));
  ::unsetenv("TMPDIR");
  std::filesystem::remove_all(folder);
}

// Bodies read on the loop are bounded together: six peers each holding 400 KB of a body under
// a bound of 1 MiB leave at most two held, the others answered 503; a request without a body
// is answered all along, and a body fits again once the held ones are gone.
TEST_F(AnswerFixture, BodiesHeldOnTheLoopAreBoundedTogether) {
  HttpServerOptions options;
  options.max_all_body_bytes = 1 << 20;
  start(options);
  const std::string part = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600000\r\n\r\n" +
                           std::string(400'000, 'b');
  std::vector<int> holders;
  for (int i = 0; i < 6; ++i) {
    holders.push_back(testing::connect_loopback(server->port()));
    ASSERT_EQ(::send(holders.back(), part.data(), part.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(part.size()));
  }
  std::this_thread::sleep_for(500ms);
  int refused = 0, held = 0;
  for (int fd : holders) {
    char buffer[256] = {};
    ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
    if (n > 0 && std::string_view(buffer).starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
      ++refused;
    else if (n < 0 && errno == EAGAIN)
      ++held;
  }
  EXPECT_LE(held, 2);
  EXPECT_EQ(refused + held, 6);
  EXPECT_TRUE(small_answer().starts_with("HTTP/1.1 200 OK"));
  for (int fd : holders) ::close(fd);
  std::this_thread::sleep_for(100ms);
  std::string echoed = testing::exchange(
      server->port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "hello",
      3000ms);
  EXPECT_NE(echoed.find("\r\n\r\nhello"), std::string::npos) << echoed;
}

}  // namespace
}  // namespace halcyra::platform
