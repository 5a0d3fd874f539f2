// The HTTP layer on the connection facility: refusals on the head before any body is read, a
// deadline for the whole head, bodies read on the loop (by length or chunked) or taken by the
// handler on a worker, HEAD answers and common headers.
#include "platform/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "tests/support/connection_flood.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;

// "/secret" needs "X-Token: right" on its head; "/echo" answers its body; "/take" reads its
// body itself and answers its length.
struct Handler : HttpHandler {
  std::atomic<int> answered{0};
  HeadDecision on_head(const HttpRequest& request) override {
    if (request.path == "/secret" && request.header("X-Token") != "right") {
      HttpResponse refusal;
      refusal.status = 401;
      refusal.body = "no";
      return HeadDecision::refuse(refusal);
    }
    if (request.path == "/take") return HeadDecision::take();
    return request.has_body() ? HeadDecision::read_body() : HeadDecision::answer();
  }
  HttpResponse body_too_large(std::size_t length) override {
    return json_text_response(413, "too large: " + std::to_string(length));
  }
  HttpResponse answer(HttpRequest& request) override {
    ++answered;
    HttpResponse response;
    response.content_type = "text/plain";
    response.body = request.path == "/echo" ? request.body : "hello " + request.peer;
    return response;
  }
  HttpResponse take(HttpRequest&, HttpBodyReader& body) override {
    std::size_t total = 0;
    char block[1000];
    for (long n; (n = body.read(block, sizeof block)) > 0;) total += static_cast<std::size_t>(n);
    HttpResponse response;
    response.body = "took " + std::to_string(total);
    return response;
  }
};

struct HttpFixture : ::testing::Test {
  Handler handler;
  std::unique_ptr<HttpServer> server;
  void start(HttpServerOptions options = {}) {
    options.common_headers = {{"X-Common", "1"}};
    server = std::make_unique<HttpServer>(
        handler, [](std::function<void()> job) { std::thread(std::move(job)).detach(); }, options);
    server->listen("127.0.0.1", 0);
    server->start();
  }
  std::string send(std::string_view request, std::string_view until = "\r\n\r\n") {
    return testing::exchange(server->port(), request, until, 3000ms);
  }
};

TEST_F(HttpFixture, AnswersReadBodiesAndTakenBodiesWithTheCommonHeaders) {
  start();
  struct Case {
    std::string request;
    std::string until;
    std::string answer_has;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", "127.0.0.1", "hello 127.0.0.1"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", "abcde", "\r\n\r\nabcde"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "\r\n\r\n",
       "HTTP/1.1 411"},  // chunked bodies only where the server takes them
      {"POST /take HTTP/1.1\r\nContent-Length: 2500\r\n\r\n" + std::string(2500, 'x'), "took",
       "took 2500"},
      {"HEAD / HTTP/1.1\r\n\r\n", "\r\n\r\n", "Content-Length: 15\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "\r\n\r\n", "X-Common: 1\r\n"},
      {"NONSENSE\r\n\r\n", "\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string answer = send(c.request, c.until);
    EXPECT_NE(answer.find(c.answer_has), std::string::npos) << c.request << " -> " << answer;
  }
  EXPECT_EQ(send("HEAD / HTTP/1.1\r\nConnection: close\r\n\r\n", "hello").find("hello"),
            std::string::npos);
}

TEST_F(HttpFixture, ChunkedBodiesAreReadWhereTheServerTakesThem) {
  HttpServerOptions options;
  options.chunked_bodies = true;
  options.max_body_bytes = 10;
  start(options);
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                 "abcde")
                .find("\r\n\r\nabcde"),
            std::string::npos);
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n").find("HTTP/1.1 413"),
            std::string::npos);
}

TEST_F(HttpFixture, AWrongTokenIsRefusedOnTheHeadWithTheBodyUnread) {
  start();
  // A body of 100 MB is announced and never sent: the refusal comes at once.
  auto began = std::chrono::steady_clock::now();
  std::string answer = send("POST /secret HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "no");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(handler.answered, 0);
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n").find("too large: 3000000"),
            std::string::npos);
}

TEST_F(HttpFixture, AHeadDrippingAByteAtATimeEndsAtTheHeadsDeadline) {
  HttpServerOptions options;
  options.limits.first_message = 500ms;
  start(options);
  int fd = testing::connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  std::string head = "GET / HTTP/1.1\r\nX-Long: " + std::string(100, 'a');
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  for (char byte : head) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
      closed = true;
      break;
    }
    char got;
    if (::recv(fd, &got, 1, MSG_DONTWAIT) == 0) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
}

TEST_F(HttpFixture, AKeptAliveConnectionServesOneRequestAfterAnother) {
  start();
  int fd = testing::connect_loopback(server->port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    std::string request = "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nq" + std::to_string(i);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[512];
    while (got.find("q" + std::to_string(i)) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<std::size_t>(n));
    }
    // Now and then the connection waits on the loop before its next request.
    if (i == 1) std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
}

}  // namespace
}  // namespace halcyra::platform
