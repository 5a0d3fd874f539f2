// Every server of the back end against the same misbehaving peers: connections that send
// nothing, requests (or frames) cut short, and a descriptor shortage with a full listen queue;
// the HTTP servers also against ambiguous heads, declared lengths past their limit and bodies
// dripped a byte at a time. Each row starts one server (over a fresh application where it has
// one; on a loopback port or a local socket) and names a valid request and the start of its
// answer; a server added to the back end adds its row.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/server_rows.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/test_support.hpp"
#include "json/json.hpp"
#include "util/files.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using namespace testing_rows;

class ServerFlood : public ::testing::TestWithParam<Row> {};

std::string answer_of(const Running& running, std::chrono::milliseconds limit) {
  return testing::exchange(running.at, running.request, "\r\n\r\n", limit);
}

// 1,000 connections that send nothing and 400 cut-short requests: the valid request is
// answered within a second, no thread waits for a silent peer, and they hold little memory.
TEST_P(ServerFlood, SilentAndCutShortPeersDoNotHoldBackAValidRequest) {
  if (auto why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(answer_of(*running, 2000ms).starts_with(GetParam().answer_start));
  long memory = testing::resident_kb();
  testing::Flood silent(running->at, 1000);
  testing::Flood half;
  if (!GetParam().half_open.empty()) half.add(running->at, 400, GetParam().half_open);
  std::this_thread::sleep_for(200ms);  // taken and read by the server
  auto began = std::chrono::steady_clock::now();
  std::string answer = answer_of(*running, 1000ms);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(answer.starts_with(GetParam().answer_start)) << answer;
  EXPECT_LT(took, 1s);
  EXPECT_LT(testing::thread_count(), 100);
  if (!halcyra::testing::running_under_sanitizer()) {  // its shadow memory and quarantine swamp a resident size
    EXPECT_LT(testing::resident_kb() - memory, 50 * 1024);
  }
}

// Out of descriptors (a limit of 64) with 300 connections waiting: the server does not spin,
// and answers once they are gone.
TEST_P(ServerFlood, ADescriptorShortageCostsNoCoreAndPassesWhenThePeersGo) {
  if (auto why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
  Row row = GetParam();
  testing::ChildServer child(64, [row](std::string& request) {
    static std::unique_ptr<Running> running = row.start();  // lives as long as the child
    request = running->request;
    return running->at;
  });
  ASSERT_TRUE(child.endpoint().valid());
  testing::Flood pending(child.endpoint(), 300);
  // Under 5% of a core (20% with the sanitizers' checked accesses): a spin would take it all.
  EXPECT_LT(testing::cpu_seconds_over(child.pid(), 5s),
            halcyra::testing::running_under_sanitizer() ? 1.0 : 0.25);
  pending.close_all();
  std::string answer = testing::exchange(child.endpoint(), child.note(), "\r\n\r\n", 3000ms);
  EXPECT_TRUE(answer.starts_with(row.answer_start)) << answer;
}

// Heads a reference server refuses, each answered 400 by every HTTP server before its route
// sees it; the server goes on answering.
TEST_P(ServerFlood, AmbiguousHeadsAreRefused400) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  const std::string& head = running->body_head;
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"two different lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"a length beside chunked",
       head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"a folded line", head + " Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"NUL in a field",
       head + "X-Note: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\n{}"},
      {"a bare CR in a field", head + "X-Note: a\rb\r\nContent-Length: 2\r\n\r\n{}"},
      {"HTTP/1.1 without Host", "GET /api/localsend/v2/info HTTP/1.1\r\nX-Note: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = testing::exchange(running->at, c.request, "\r\n\r\n", 3000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
  EXPECT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
}

// The request line's version: a later HTTP/1.x is served as HTTP/1.1 (a Host is needed, as of
// 1.1), another major version is answered 505, and a version that is not "HTTP/" digit "."
// digit is malformed (400).
TEST_P(ServerFlood, LaterMinorVersionsAreReadAsOneOneAndOtherMajorVersionsAnswered505) {
  // The login callback too, which reads no body.
  if (!GetParam().answer_start.starts_with("HTTP/")) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  auto with_version = [](std::string request, std::string_view version) {
    const std::size_t at = request.find(" HTTP/1.1\r\n");
    return at == std::string::npos ? request : request.replace(at + 1, 8, version);
  };
  const std::string no_host = "GET / HTTP/1.2\r\nX-Note: 1\r\n\r\n";
  const std::string kBad = "HTTP/1.1 400 Bad Request\r\n";
  const std::string kUnsupported = "HTTP/1.1 505 HTTP Version Not Supported\r\n";
  const struct {
    std::string request;
    std::string answer_start;
  } cases[] = {
      {with_version(running->request, "HTTP/1.2"), GetParam().answer_start},
      {with_version(running->request, "HTTP/1.9"), GetParam().answer_start},
      {no_host, kBad},
      {with_version(running->request, "HTTP/2.0"), kUnsupported},
      {with_version(running->get, "HTTP/3.0"), kUnsupported},
      {with_version(running->get, "HTTP/0.9"), kUnsupported},
      {with_version(running->get, "HTTP/2"), kBad},
      {with_version(running->get, "HTTP/1.10"), kBad},
      {with_version(running->get, "http/1.1"), kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    std::string answer = testing::exchange(running->at, c.request, "\r\n\r\n", 3000ms);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
  }
  EXPECT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
}

// A declared length past the route's limit is refused on the head, the body never awaited.
TEST_P(ServerFlood, ALengthPastTheRoutesLimitIsRefusedOnTheHead) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  for (const char* length : {"18446744073709551615", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    std::string answer = testing::exchange(
        running->at, running->body_head + "Content-Length: " + length + "\r\n\r\n", "\r\n\r\n",
        5000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
  }
}

// 100 peers announce a body (400 MiB to the bridge, within each route's limit) and drip it a
// byte at a time: they hold memory for what they sent, not for what they announced, and no
// worker, so valid requests are answered beside them (each within a second; the p99 is
// printed, and measured by bench/program/bridge_latency_bench).
TEST_P(ServerFlood, DrippedBodiesHoldNeitherMemoryNorWorkers) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
  long memory = testing::resident_kb();
  testing::Flood drippers;
  drippers.add(running->at, 100,
               running->body_head + "Content-Length: " + std::to_string(GetParam().drip_length) +
                   "\r\n\r\n{");
  ASSERT_EQ(drippers.fds.size(), 100u);
  std::vector<double> took_ms;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : drippers.fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
    auto began = std::chrono::steady_clock::now();
    std::string answer = answer_of(*running, 1000ms);
    took_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
    EXPECT_TRUE(answer.starts_with(GetParam().answer_start)) << answer;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(took_ms.begin(), took_ms.end());
  ASSERT_FALSE(took_ms.empty());
  double p99 = took_ms[std::min(took_ms.size() - 1, took_ms.size() * 99 / 100)];
  std::printf("%s: %zu valid requests beside 100 dripping peers, p99 %.2f ms\n", GetParam().name,
              took_ms.size(), p99);
  EXPECT_LT(took_ms.back(), 1000.0);
  EXPECT_LT(testing::resident_kb() - memory, 100 * 1024);
  EXPECT_LT(testing::thread_count(), 100);
}

// The answers that came back in what was read: status lines, not the text of a request.
std::size_t answers_in(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1))
    count += at + 9 < text.size() && text[at + 9] >= '1' && text[at + 9] <= '5';
  return count;
}

// A bare LF ends a line as it does for a proxy in front: a coding it would hide is seen (and
// refused beside a length), a length behind one frames the body (one answer, not two), a head
// of LF-ended lines is answered; several Transfer-Encoding headers are refused, and so are a
// chunk size with a blank before it and a CR or NUL in a chunk-size or trailer line, where the
// route reads chunked bodies at all (elsewhere chunked is refused 411 before a chunk is read).
// None of them fires the webhook.
TEST_P(ServerFlood, LineEndsAndCodingsAreReadAsAProxyInFrontReadsThem) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  const std::string& head = running->body_head;
  const std::string chunked_refusal =
      running->chunked ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 411 Length Required\r\n";
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    std::string answer_start;
  } cases[] = {
      {"a coding behind a bare LF beside a length",
       head + "X-A: a\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two Transfer-Encoding headers",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a blank before a chunk size", head + te + " 2\r\n{}\r\n0\r\n\r\n", chunked_refusal},
      {"a bare CR in a chunk-size line", head + te + "2;a\rb\r\n{}\r\n0\r\n\r\n", chunked_refusal},
      {"NUL in a trailer field",
       head + te + "2\r\n{}\r\n0\r\nX-T: a" + std::string(1, '\0') + "b\r\n\r\n", chunked_refusal},
      {"a bare CR in a trailer field", head + te + "2\r\n{}\r\n0\r\nX-T: a\rb\r\n\r\n",
       chunked_refusal},
      {"a head of LF-ended lines", "GET /api/localsend/v2/info HTTP/1.1\nHost: 127.0.0.1\n\n",
       "HTTP/1.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = testing::exchange(running->at, c.request, "\r\n\r\n", 1000ms);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
  }
  const std::string smuggled = kHalfOpenHead + "\r\n";
  std::string both = testing::exchange(
      running->at,
      head + "X-A: a\nContent-Length: " + std::to_string(smuggled.size()) +
          "\r\nConnection: close\r\n\r\n" + smuggled,
      "\x01", 3000ms);
  EXPECT_EQ(answers_in(both), 1u) << both;
  EXPECT_EQ(running->fired(), 0u);
  EXPECT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
}

// 300 peers pipeline requests and read none of the answers (each with a small receive buffer,
// as a peer's that does not read): once their sockets are full the loop holds their answers
// and reads no more of them, so no worker waits for them and a valid call is answered within
// 100 ms beside them.
TEST_P(ServerFlood, PeersPipeliningWithoutReadingHoldNoWorker) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
  const std::string& one = running->pipelined.empty() ? running->request : running->pipelined;
  std::string many;
  while (many.size() < 64 * 1024) many += one;
  std::vector<int> peers;
  for (int i = 0; i < 300; ++i) {
    int fd = testing::connect_loopback(running->at.port, nullptr, 16 * 1024);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    peers.push_back(fd);
  }
  ASSERT_EQ(peers.size(), 300u);
  // They send until the server stops reading them (or closes them: the webhook answers once).
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : peers) (void)::send(fd, many.data(), many.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<double> took_ms;
  for (int i = 0; i < 20; ++i) {
    auto began = std::chrono::steady_clock::now();
    std::string answer = answer_of(*running, 2000ms);
    took_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
    EXPECT_TRUE(answer.starts_with(GetParam().answer_start)) << answer;
    std::this_thread::sleep_for(50ms);
  }
  std::sort(took_ms.begin(), took_ms.end());
  std::printf("%s: valid calls beside 300 pipelining peers that read nothing: median %.2f ms, "
              "slowest %.2f ms\n",
              GetParam().name, took_ms[took_ms.size() / 2], took_ms.back());
  // Under the sanitizer the requests already read from the peers take the workers many times
  // longer, past the bound; a worker held by a peer still shows as a call left unanswered.
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(took_ms.back(), 100.0); }
  for (int fd : peers) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerFlood, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A bridge call whose answer is a 40 MB text (read_text_file of a 40 MB file).
struct LargeAnswer {
  BridgeRunning bridge{true};
  std::string request;
  std::string body;  // the answer's body: the text as a JSON string
  LargeAnswer() {
    const std::string text(40'000'000, 'a');
    auto path = bridge.app.data_dir() / "large.txt";
    util::write_file(path, text);
    request = post("/invoke/read_text_file",
                   "Authorization: Bearer " + bridge.bridge->token() +
                       "\r\nContent-Type: application/json\r\n",
                   json::dump(json::Json{{"path", path.string()}}));
    body = "\"" + text + "\"";
  }
  // A connection that sent the call (with a small receive buffer: a slow reader's).
  int call(bool small_buffer) const {
    int fd = testing::connect_loopback(bridge.at.port, nullptr, small_buffer ? 16 * 1024 : 0);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  }
};

// Reads up to `bytes` of what the peer sent within the limit; false when it ended or failed.
bool read_some(int fd, std::string& into, std::size_t bytes, std::chrono::milliseconds limit) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0) return true;
  std::string buffer(bytes, '\0');
  ssize_t n = ::recv(fd, buffer.data(), bytes, 0);
  if (n <= 0) return false;
  into.append(buffer, 0, static_cast<std::size_t>(n));
  return true;
}

// The bytes of the unlinked files the process holds open (answers spooled for slow readers).
std::size_t unlinked_file_bytes() {
  std::size_t total = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    struct stat info {};
    if (::stat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 0)
      total += static_cast<std::size_t>(info.st_size);
  }
  return total;
}

// 50 callers reading a 40 MB answer at about 1 KB/s each: the answers wait in temporary files,
// not in the process, which grows by less than 256 MB in all (2 GB if it held them); and the
// files stay within the bound of spooled answers (512 MiB, 2 GB if they took all): once it is
// reached, a call is answered 503 before its answer is made.
TEST(BridgeLargeAnswers, SlowReadersOfLargeAnswersHoldLittleMemoryAndBoundedDisk) {
  LargeAnswer large;
  long memory = testing::resident_kb();
  std::vector<int> readers;
  std::vector<std::string> got(50);
  std::size_t busy = 0;
  for (int i = 0; i < 50; ++i) {
    readers.push_back(large.call(true));
    // Each answer is made before the next call: what is measured is what they hold.
    for (int wait = 0; wait < 100 && got[i].find("\r\n\r\n") == std::string::npos; ++wait)
      ASSERT_TRUE(read_some(readers[i], got[i], 1024, 100ms));
    bool whole = got[i].starts_with("HTTP/1.1 200 OK\r\n");
    busy += got[i].starts_with("HTTP/1.1 503 ");
    ASSERT_TRUE(whole || got[i].starts_with("HTTP/1.1 503 ")) << got[i];
  }
  for (int second = 0; second < 3; ++second) {
    for (int i = 0; i < 50; ++i) (void)read_some(readers[i], got[i], 1024, 1ms);
    std::this_thread::sleep_for(1s);
  }
  long grown = testing::resident_kb() - memory;
  std::size_t spooled = unlinked_file_bytes();
  std::printf("50 slow readers of a 40 MB answer: the process grew by %ld kB, %zu MB spooled, "
              "%zu calls answered 503\n",
              grown, spooled >> 20, busy);
  EXPECT_LT(grown, 256 * 1024);
  // Answers made while the bound was not yet reached (their spooling still under way on a
  // busy machine) may take it past by their size.
  EXPECT_LE(spooled, (std::size_t{512} << 20) + 4 * large.body.size());
  EXPECT_GT(busy, 0u);
  for (int fd : readers) ::close(fd);
  // Once the slow readers are gone, so are their files: the next call is answered.
  for (int i = 0; i < 100 && unlinked_file_bytes() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(answer_of(large.bridge, 3000ms).starts_with("HTTP/1.1 200"));
}

// A caller reading at about 2 MB/s gets the whole 40 MB answer, though that takes twice the
// write time-out (10 s): the time-out is a time without progress.
TEST(BridgeLargeAnswers, AReaderAtTwoMegabytesASecondGetsTheWholeAnswer) {
  LargeAnswer large;
  int fd = large.call(false);
  std::string got;
  auto until = std::chrono::steady_clock::now() + 40s;
  std::size_t want = large.body.size();
  while (std::chrono::steady_clock::now() < until) {
    std::size_t body_at = got.find("\r\n\r\n");
    if (body_at != std::string::npos && got.size() - body_at - 4 >= want) break;
    if (!read_some(fd, got, 64 * 1024, 1000ms)) break;
    std::this_thread::sleep_for(30ms);  // about 2 MB/s
  }
  ::close(fd);
  std::size_t body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
  EXPECT_EQ(got.size() - body_at - 4, want);
  EXPECT_TRUE(got.compare(body_at + 4, std::string::npos, large.body) == 0);
}

}  // namespace
}  // namespace halcyra
