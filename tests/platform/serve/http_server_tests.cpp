// The HTTP layer on the connection facility: refusals on the head before any body is read, a
// deadline for the whole head, bodies read on the loop (by length or chunked) or taken by the
// handler on a worker, HEAD answers and common headers; heads read strictly, bodies under a
// deadline, chunk sizes that cannot wrap, status lines and bodiless statuses.
#include "platform/serve/http_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/connection_flood.hpp"
#include "tests/support/http_answers.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::platform {
namespace {

using halcyra::testing::whole_answers;

using namespace std::chrono_literals;

// "/secret" needs "X-Token: right" on its head; "/echo" answers its body; "/take" reads its
// body itself and answers its length; "/no-memory-head" finds no memory for its head (on
// whichever thread reads it), "/no-memory" none for its answer, "/no-memory-take" none while
// it takes its body.
struct Handler : HttpHandler {
  std::atomic<int> answered{0};
  std::atomic<int> heads{0};
  HeadDecision on_head(const HttpRequest& request) override {
    ++heads;
    if (request.path == "/no-memory-head") throw std::bad_alloc();
    if (request.path == "/no-memory-take") return HeadDecision::take();
    if (request.path == "/secret" && request.header("X-Token") != "right") {
      HttpResponse refusal;
      refusal.status = 401;
      refusal.body = "no";
      return HeadDecision::refuse(refusal);
    }
    if (request.path == "/take") return HeadDecision::take();
    if (request.path == "/events") return HeadDecision::stream("main");
    return request.has_body() ? HeadDecision::read_body() : HeadDecision::answer();
  }
  HttpResponse body_too_large(std::size_t length) override {
    return json_text_response(413, "too large: " + std::to_string(length));
  }
  HttpResponse answer(HttpRequest& request) override {
    ++answered;
    // A size past what a text can hold: the library refuses it (std::length_error).
    if (request.path == "/no-memory") (void)std::string(request.body.max_size() + 1, 'x');
    HttpResponse response;
    response.content_type = "text/plain";
    response.body = request.path == "/echo" ? request.body : "hello " + request.peer;
    // "/show": the request as the handler sees it.
    if (request.path == "/show")
      response.body = "[" + request.method + " " + request.target + " " + request.path + " " +
                      request.query + " " + std::string(request.header("Host")) + "]";
    // "/big": 30 KB, more than a small receive buffer takes.
    if (request.path == "/big") response.body.assign(30'000, 'b');
    // "/status?N": an answer of status N, with a body the status may not carry.
    if (request.path == "/status")
      std::from_chars(request.query.data(), request.query.data() + request.query.size(),
                      response.status);
    return response;
  }
  HttpResponse take(HttpRequest& request, HttpBodyReader& body) override {
    std::size_t total = 0;
    char block[1000];
    for (long n; (n = body.read(block, sizeof block)) > 0;) {
      total += static_cast<std::size_t>(n);
      if (request.path == "/no-memory-take" && total >= 1000) throw std::bad_alloc();
    }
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
        handler,
        [](std::function<void()> job) {
          std::thread(std::move(job)).detach();
          return true;
        },
        options);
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
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1", "hello 127.0.0.1"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "abcde", "\r\n\r\nabcde"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "\r\n\r\n",
       "HTTP/1.1 411"},  // chunked bodies only where the server takes them
      {"POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 2500\r\n\r\n" + std::string(2500, 'x'), "took",
       "took 2500"},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n", "Content-Length: 15\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n\r\n", "X-Common: 1\r\n"},
      {"NONSENSE\r\n\r\n", "\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string answer = send(c.request, c.until);
    EXPECT_NE(answer.find(c.answer_has), std::string::npos) << c.request << " -> " << answer;
  }
  EXPECT_EQ(send("HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "hello").find("hello"),
            std::string::npos);
}

// Targets in absolute form are read as their path, their authority standing for Host; empty
// lines before a request are passed over; targets of neither form are refused.
TEST_F(HttpFixture, TargetsAndEmptyLinesAreReadAsRfc9112ReadsThem) {
  start();
  const struct {
    std::string request;
    std::string answer_has;
  } cases[] = {
      {"GET http://example.test:81/show?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "[GET /show?q=1 /show q=1 example.test:81]"},
      {"GET HTTPS://example.test/show HTTP/1.1\r\nHost: other\r\n\r\n",
       "[GET /show /show  example.test]"},
      {"GET http://example.test?x HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
      {"\r\n\r\nGET /show HTTP/1.1\r\nHost: x\r\n\r\n", "[GET /show /show  x]"},
      {"\nGET /show HTTP/1.1\r\nHost: x\r\n\r\n", "[GET /show /show  x]"},
      {"GET ftp://example.test/show HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET http:///show HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET show HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    std::string answer = send(c.request, "]");
    EXPECT_NE(answer.find(c.answer_has), std::string::npos) << c.request << " -> " << answer;
  }
}

TEST_F(HttpFixture, ChunkedBodiesAreReadWhereTheServerTakesThem) {
  HttpServerOptions options;
  options.chunked_bodies = true;
  options.max_body_bytes = 10;
  start(options);
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
                 "abcde")
                .find("\r\n\r\nabcde"),
            std::string::npos);
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n").find("HTTP/1.1 413"),
            std::string::npos);
}

TEST_F(HttpFixture, AWrongTokenIsRefusedOnTheHeadWithTheBodyUnread) {
  start();
  // A body of 100 MB is announced and never sent: the refusal comes at once.
  auto began = std::chrono::steady_clock::now();
  std::string answer = send("POST /secret HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", "no");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(handler.answered, 0);
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000\r\n\r\n").find("too large: 3000000"),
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
    std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nq" + std::to_string(i);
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

// A request whose memory cannot be had, on the loop or on a worker, is answered so (the
// handler's out-of-memory answer) and its connection closes; the server goes on serving, on
// the next connection and after it.
TEST_F(HttpFixture, ARequestWithoutMemoryIsRefusedAloneAndTheServerGoesOn) {
  start();
  const std::string ok = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string until;
    std::vector<std::string> answers;  // in order
  } cases[] = {
      {"its head, read on the loop", "GET /no-memory-head HTTP/1.1\r\nHost: x\r\n\r\n",
       "later", {"HTTP/1.1 413", "out of memory: the server cannot hold this request now"}},
      {"its answer, on the worker", "POST /no-memory HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "later", {"HTTP/1.1 413", "out of memory"}},
      {"its taken body, on the worker",
       "POST /no-memory-take HTTP/1.1\r\nHost: x\r\nContent-Length: 2500\r\n\r\n" +
           std::string(2500, 'x'),
       "later", {"HTTP/1.1 413", "out of memory"}},
      {"a head behind an answered one, on the connection's worker",
       ok + "GET /no-memory-head HTTP/1.1\r\nHost: x\r\n\r\n", "later",
       {"HTTP/1.1 200", "hello 127.0.0.1", "HTTP/1.1 413", "out of memory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = send(c.request, c.until);
    std::size_t at = 0;
    for (const std::string& part : c.answers) {
      at = answer.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in " << answer;
    }
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(send(ok, "127.0.0.1").find("hello 127.0.0.1"), std::string::npos);
  }
}

// What a reference server refuses is refused here too, before the handler sees the head: a
// recipient behind a proxy that read such a head otherwise would see another request.
TEST_F(HttpFixture, AmbiguousHeadsAreRefusedBeforeTheHandler) {
  start();
  const struct {
    const char* what;
    std::string head;
  } refused[] = {
      {"two different lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"a list of different lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 4\r\n\r\nabcd"},
      {"a length that is no number", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc"},
      {"a length beside chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a folded line", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n Content-Length: 5\r\n\r\n"},
      {"a first field folded", "GET / HTTP/1.1\r\n\tHost: x\r\n\r\n"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a") + '\0' + "b\r\n\r\n"},
      {"a bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n"},
      {"a blank before the colon", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length : 0\r\n\r\n"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: 1\r\n\r\n"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
      {"two Authorization headers",
       "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nauthorization: Bearer b\r\n\r\n"},
      // A bare LF ends the field before it: the coding is seen beside the length.
      {"a Transfer-Encoding behind a bare LF",
       "POST /echo HTTP/1.1\r\nHost: x\r\nX-A: a\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc"},
      {"two Transfer-Encoding headers",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    std::string answer = send(c.head);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(handler.heads, 0);
  // What is well-formed passes: the same length twice, HTTP/1.0 without Host.
  EXPECT_NE(send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
                 "abc").find("\r\n\r\nabc"),
            std::string::npos);
  EXPECT_TRUE(send("GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

// A bare LF ends a head line as CR LF does, as a proxy in front reads it: a length behind one
// frames the body (one request, not two), and a head of LF-ended lines is answered.
TEST_F(HttpFixture, ABareLineFeedEndsAHeadLine) {
  start();
  const std::string smuggled = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string answer = testing::exchange(
      server->port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nX-A: a\nContent-Length: " +
          std::to_string(smuggled.size()) + "\r\nConnection: close\r\n\r\n" + smuggled,
      "\x01", 3000ms);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + smuggled)) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 1), answer.find("GET /other HTTP/1.1") + 11) << answer;
  EXPECT_TRUE(send("GET / HTTP/1.1\nHost: x\n\n", "127.0.0.1").starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(send("GET / HTTP/1.1\nHost: x\r\n\n", "127.0.0.1").starts_with("HTTP/1.1 200 OK"));
}

// Chunk-size and trailer lines end as head lines do; a size with a blank before it, and a CR or
// NUL inside a chunk-size or trailer line, are refused.
TEST_F(HttpFixture, ChunkLinesEndAsHeadLinesDoAndMalformedOnesAreRefused) {
  HttpServerOptions options;
  options.chunked_bodies = true;
  start(options);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string body;
    bool read;
  } cases[] = {
      {"lines ended by a bare LF", "3\nabc\n0\n\n", true},
      {"blanks before an extension, and a trailer", "3 ;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", true},
      {"a blank before the size", " 3\r\nabc\r\n0\r\n\r\n", false},
      {"a bare CR in an extension", "3;a\rb\r\nabc\r\n0\r\n\r\n", false},
      {"NUL in a trailer field", std::string("3\r\nabc\r\n0\r\nX-T: a") + '\0' + "b\r\n\r\n", false},
      {"a bare CR in a trailer field", "3\r\nabc\r\n0\r\nX-T: a\rb\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = send(head + c.body, c.read ? "abc" : "\r\n\r\n");
    if (c.read)
      EXPECT_NE(answer.find("\r\n\r\nabc"), std::string::npos) << answer;
    else
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
}

// A chunk size near the largest number cannot wrap the check against the limit: the body is
// refused at once and what follows is thrown away, not kept.
TEST_F(HttpFixture, ChunkSizesThatWouldWrapAreRefusedAndNothingIsKept) {
  HttpServerOptions options;
  options.chunked_bodies = true;
  options.max_body_bytes = 1 << 20;
  start(options);
  for (const char* size : {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFFF", "100000"}) {
    SCOPED_TRACE(size);
    long before = testing::resident_kb();
    int fd = testing::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
                       "1\r\na\r\n" + size + "\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // 64 MB after the size: all of it would be kept if the check wrapped.
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 64; ++i)
      if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
    std::string answer;
    char buffer[4096];
    for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos &&
                    (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
    EXPECT_LT(testing::resident_kb() - before, 16 * 1024);
  }
  EXPECT_EQ(handler.answered, 0);
}

// Every status goes out with its standard reason; 1xx, 204 and 304 carry no Content-Length and
// no body.
TEST_F(HttpFixture, StatusLinesCarryTheirReasonAndBodilessStatusesNoLength) {
  start();
  const struct {
    int status;
    std::string line;
    bool has_length;
  } cases[] = {
      {200, "HTTP/1.1 200 OK", true},
      {204, "HTTP/1.1 204 No Content", false},
      {304, "HTTP/1.1 304 Not Modified", false},
      {308, "HTTP/1.1 308 Permanent Redirect", true},
      {412, "HTTP/1.1 412 Precondition Failed", true},
      {416, "HTTP/1.1 416 Range Not Satisfiable", true},
      {451, "HTTP/1.1 451 Unavailable For Legal Reasons", true},
      {502, "HTTP/1.1 502 Bad Gateway", true},
      {504, "HTTP/1.1 504 Gateway Timeout", true},
      {599, "HTTP/1.1 599 Server Error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Two requests on one connection: a bodiless answer must not leave bytes that would be
    // read as the start of the next answer.
    std::string request = "GET /status?" + std::to_string(c.status) + " HTTP/1.1\r\nHost: x\r\n";
    // The second asks for the close, which ends the reading.
    std::string answer = testing::exchange(
        server->port(), request + "\r\n" + request + "Connection: close\r\n\r\n", "\x01", 5000ms);
    EXPECT_TRUE(answer.starts_with(c.line + "\r\n")) << answer;
    EXPECT_EQ(answer.find("Content-Length:") != std::string::npos, c.has_length) << answer;
    std::size_t second = answer.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << answer;
    if (!c.has_length) {
      EXPECT_EQ(answer.substr(second - 4, 4), "\r\n\r\n");
    }
  }
  HttpResponse interim;
  interim.status = 101;
  interim.body = "x";
  EXPECT_EQ(http_response_head(interim, true), "HTTP/1.1 101 Switching Protocols\r\n\r\n");
}

// A body must arrive within its deadline: dripping it a byte at a time does not keep the
// connection, on the loop or on a worker that took the body.
TEST_F(HttpFixture, ADrippedBodyEndsAtItsDeadline) {
  HttpServerOptions options;
  options.body_deadline = 400ms;
  options.body_time_per_mib = 0ms;
  start(options);
  for (const char* path : {"/echo", "/take"}) {
    SCOPED_TRACE(path);
    int fd = testing::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    std::string head = std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_GT(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), 0);
    auto began = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - began < 10s) {
      (void)::send(fd, "b", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
      char got[512];
      // Whatever the server answers is read; the end of the stream (or a reset) is the close.
      while (true) {
        ssize_t n = ::recv(fd, got, sizeof got, MSG_DONTWAIT);
        if (n > 0) continue;
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    // Well before the thousand bytes could have come at this pace (50 s).
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

// Taken bodies hold a worker each: past the bound a taken request is answered busy at once,
// and requests of other routes are answered all along.
TEST_F(HttpFixture, TakenBodiesAreBoundedAndOtherRoutesKeepAnswering) {
  HttpServerOptions options;
  options.max_taken_bodies = 2;
  start(options);
  std::vector<int> held;
  const std::string head = "POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nab";
  for (int i = 0; i < 2; ++i) {
    held.push_back(testing::connect_loopback(server->port()));
    ASSERT_GT(::send(held.back(), head.data(), head.size(), MSG_NOSIGNAL), 0);
  }
  std::this_thread::sleep_for(200ms);  // both taken by now
  std::string turned_away = send(head);
  EXPECT_TRUE(turned_away.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << turned_away;
  EXPECT_TRUE(send("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1").starts_with("HTTP/1.1 200 OK"));
  // One taken body ends: its place is free again.
  ::close(held.back());
  held.pop_back();
  std::string taken;
  for (int i = 0; i < 50 && !taken.starts_with("HTTP/1.1 200"); ++i) {
    std::this_thread::sleep_for(50ms);
    taken = send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "took");
  }
  EXPECT_NE(taken.find("took 3"), std::string::npos) << taken;
  for (int fd : held) ::close(fd);
}

// Forty readers that stopped reading, sent 3 KB frames (36 MB each, 1.4 GB in all): together
// they count no more than the bound over all streams (64 MiB), so the process grows by less
// than 160 MB (the frames waiting, the copies being written, what the allocator keeps), and a
// reader that keeps up gets every frame.
TEST_F(HttpFixture, StalledStreamsAreBoundedTogetherAndAReaderThatKeepsUpIsNot) {
  start();
  auto open_stream = [&] {
    int fd = testing::connect_loopback(server->port());
    std::string head = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  };
  std::vector<int> stalled;
  for (int i = 0; i < 40; ++i) stalled.push_back(open_stream());
  int reader = open_stream();
  std::atomic<bool> saw_last{false};
  std::thread reading([&] {
    std::string tail;
    char buffer[65536];
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!saw_last && std::chrono::steady_clock::now() < end) {
      pollfd wait{reader, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      ssize_t n = ::recv(reader, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      tail.append(buffer, static_cast<std::size_t>(n));
      if (tail.find("data: last") != std::string::npos) saw_last = true;
      if (tail.size() > 4096) tail.erase(0, tail.size() - 16);
    }
  });
  std::this_thread::sleep_for(200ms);  // the streams are open
  long memory = testing::resident_kb();
  const std::string frame = "data: " + std::string(3000, 'e') + "\n\n";
  // Paced at about 6 MB/s, which a reader keeps up with even on a machine busy with other
  // work; the stalled ones still fall 36 MB behind each.
  for (int i = 0; i < 12000; ++i) {
    server->publish(std::nullopt, frame);
    if (i % 20 == 19) std::this_thread::sleep_for(10ms);
  }
  long grown = testing::resident_kb() - memory;
  server->publish(std::nullopt, "data: last\n\n");
  reading.join();
  std::printf("40 stalled streams: the process grew by %ld kB\n", grown);
  EXPECT_TRUE(saw_last);
  // Resident sizes mean nothing under the sanitizer's shadow memory and quarantine.
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(grown, 160 * 1024); }
  EXPECT_TRUE(send("GET / HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.1").starts_with("HTTP/1.1 200 OK"));
  for (int fd : stalled) ::close(fd);
  ::close(reader);
}

// Calls pipelined in one write on one connection whose receive buffer is small, each answered
// with more than it takes: every answer waits for room, and the calls already read go on as
// soon as it is out (the loop learns that from the socket), never on a clock of the loop. The
// best of three rounds counts: a busy machine may slow one, a clock slows every one (250 ms
// steps did).
TEST_F(HttpFixture, PipelinedCallsWithAnswersLargerThanTheSocketAreAnsweredAtOnce) {
  start();
  struct Case {
    int calls;
    double within_ms;
  } cases[] = {{20, 150}, {60, 300}};
  const std::string call = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls);
    std::string calls;
    for (int i = 0; i < c.calls; ++i) calls += call;
    std::vector<double> rounds;
    for (int round = 0; round < 3; ++round) {
      int fd = testing::connect_loopback(server->port(), nullptr, 16 * 1024);
      ASSERT_GE(fd, 0);
      std::string got;
      auto began = std::chrono::steady_clock::now();
      ASSERT_EQ(::send(fd, calls.data(), calls.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(calls.size()));
      testing::read_until(
          fd, got, began + 10s,
          [&](const std::string& text) {
            return whole_answers(text) == static_cast<std::size_t>(c.calls);
          });
      rounds.push_back(std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - began)
                           .count());
      ::close(fd);
      EXPECT_EQ(whole_answers(got), static_cast<std::size_t>(c.calls));
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%d pipelined calls of 30 KB answers: %.1f, %.1f, %.1f ms\n", c.calls, rounds[0],
                rounds[1], rounds[2]);
    EXPECT_LT(rounds.front(), c.within_ms);
  }
}

}  // namespace
}  // namespace halcyra::platform
