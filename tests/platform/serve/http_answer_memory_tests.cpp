// An answer that is made but cannot get the memory to go out (its head, what holds a large one,
// the hand-over of what the socket did not take) still answers its request: the whole answer,
// or the handler's prepared out-of-memory answer, never a connection closed with nothing; and
// the server answers the next connection as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "platform/serve/http_server.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/failing_allocations.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;
using halcyra::testing::FailingAllocations;

constexpr std::size_t kLargeBody = 8u << 20;  // more than a socket takes of a peer not reading
constexpr std::string_view kPrepared = "prepared: out of memory";

// The allocations failing on the worker's thread from the moment the handler returns (armed
// there, as the thread's own), until the worker's thread ends.
thread_local std::optional<FailingAllocations> t_failing;

// "/small?N" and "/large?N": an answer of 5 bytes or of kLargeBody, and the Nth allocation of
// the worker after the handler returned fails ("/small?every": every one from then on);
// "/throw": the answer itself finds no memory, nor does anything after it.
struct Handler : HttpHandler {
  HeadDecision on_head(const HttpRequest&) override { return HeadDecision::answer(); }
  HttpResponse body_too_large(std::size_t) override { return json_text_response(413, "large"); }
  HttpResponse out_of_memory_prepared() override { return json_text_response(400, kPrepared); }
  HttpResponse answer(HttpRequest& request) override {
    HttpResponse response;
    response.content_type = "text/plain";
    if (request.path == "/large") response.body.assign(kLargeBody, 'b');
    else response.body = "small";
    if (request.path == "/throw") {
      t_failing.emplace(0);
      throw std::bad_alloc();
    }
    if (request.query == "every") {
      t_failing.emplace(0);
    } else if (!request.query.empty()) {
      std::size_t pass = 0;
      std::from_chars(request.query.data(), request.query.data() + request.query.size(), pass);
      t_failing.emplace(pass, 1);
    }
    return response;
  }
};

struct AnswerMemoryFixture : ::testing::Test {
  Handler handler;
  std::unique_ptr<HttpServer> server;
  void SetUp() override {
    server = std::make_unique<HttpServer>(handler, [](std::function<void()> job) {
      std::thread(std::move(job)).detach();
      return true;
    });
    server->listen("127.0.0.1", 0);
    server->start();
  }
  // What the server sends for the request until it closes (`wait` before reading, as a slow
  // peer leaves the answer to the loop).
  std::string ask(const std::string& target, std::chrono::milliseconds wait = 0ms) {
    int fd = testing::connect_loopback(server->port());
    EXPECT_GE(fd, 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(wait);
    std::string got;
    testing::read_until(fd, got, std::chrono::steady_clock::now() + 10s,
                        [](const std::string&) { return false; });
    ::close(fd);
    return got;
  }
};

// The whole answer (its body as long as it says), or the prepared one.
enum class Got { whole, prepared, broken };
Got judge(const std::string& got, std::size_t body) {
  const std::size_t head_end = got.find("\r\n\r\n");
  if (head_end == std::string::npos) return Got::broken;
  const std::string_view rest = std::string_view(got).substr(head_end + 4);
  if (got.starts_with("HTTP/1.1 200 ") && rest.size() == body) return Got::whole;
  if (got.starts_with("HTTP/1.1 400 ") && rest == "\"" + std::string(kPrepared) + "\"" &&
      got.find("Connection: close\r\n") < head_end)
    return Got::prepared;
  return Got::broken;
}

TEST_F(AnswerMemoryFixture, EachFailedAllocationOnTheAnswersWayOutIsAnswered) {
  const struct {
    const char* what;
    std::string path;
    std::size_t body;
    std::chrono::milliseconds wait;  // a peer reading late: the loop is handed the rest
  } cases[] = {
      {"a small answer", "/small", 5, 0ms},
      {"a large answer held while it goes", "/large", kLargeBody, 0ms},
      {"a large answer the loop sends", "/large", kLargeBody, 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t prepared = 0, whole_in_a_row = 0;
    // Until every allocation after the handler was failed once: the answers go whole again.
    for (std::size_t n = 0; n < 64 && whole_in_a_row < 4; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
      const Got got = judge(ask(c.path + "?" + std::to_string(n), c.wait), c.body);
      ASSERT_NE(got, Got::broken);
      prepared += got == Got::prepared;
      whole_in_a_row = got == Got::whole ? whole_in_a_row + 1 : 0;
      ASSERT_EQ(judge(ask(c.path), c.body), Got::whole);
    }
    EXPECT_EQ(whole_in_a_row, 4u);
    EXPECT_GT(prepared, 0u);
  }
}

TEST_F(AnswerMemoryFixture, NoMemoryAtAllAfterTheHandlerStillAnswers) {
  for (const char* target : {"/small?every", "/throw"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(judge(ask(target), 5), Got::prepared);
    EXPECT_EQ(judge(ask("/small"), 5), Got::whole);
  }
}

}  // namespace
}  // namespace halcyra::platform
