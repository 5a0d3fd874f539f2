// Every server of the back end inside the process's budgets: peers holding connections up to
// the descriptor limit leave the process its own descriptors and the other servers their
// share; bodies from callers without a token hold bounded memory; refusals reach a client that
// writes its whole body before it reads; HTTP details are read as nginx reads them (an nginx on
// loopback answers the same requests beside each server); a full worker queue answers every
// call it read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/program/server_rows.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "json/json.hpp"
#include "util/files.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using namespace testing_rows;

// What a peer got: the bytes, and whether the server ended the stream (rather than leaving
// it open until the limit, or resetting it).
struct Got {
  std::string text;
  bool ended = false;
  bool reset = false;
};

// Sends the parts (a pause between them, so that they arrive apart), then reads until the
// server ends the stream, `answers` whole answers came (0: until the end) or the limit passed.
Got talk(const testing::Endpoint& at, const std::vector<std::string>& parts, std::size_t answers,
         std::chrono::milliseconds limit, bool head_only = false);

// The answers in the text, each "HTTP/1.x NNN" with its head and its Content-Length body (none
// after a HEAD); interim (1xx) answers are counted apart.
struct Answers {
  std::vector<int> statuses;
  std::size_t interim = 0;
  std::string last_body;
  bool whole = true;  // the text ends with a whole answer
};

Answers parse_answers(const std::string& text, bool head_only) {
  Answers out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n\r\n", at);
    if (end == std::string::npos || text.compare(at, 5, "HTTP/") != 0) {
      out.whole = false;
      break;
    }
    int status = std::atoi(text.c_str() + at + 9);
    std::string head = text.substr(at, end - at);
    std::size_t body_at = end + 4;
    if (status < 200) {
      ++out.interim;
      at = body_at;
      continue;
    }
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "})
      if (std::size_t h = head.find(name); h != std::string::npos)
        length = std::stoul(head.substr(h + std::strlen(name)));
    if (head_only) length = 0;
    if (text.size() < body_at + length) {
      out.whole = false;
      break;
    }
    out.statuses.push_back(status);
    out.last_body = text.substr(body_at, length);
    at = body_at + length;
  }
  return out;
}

Got talk(const testing::Endpoint& at, const std::vector<std::string>& parts, std::size_t answers,
         std::chrono::milliseconds limit, bool head_only) {
  Got got;
  int fd = testing::connect_to(at);
  if (fd < 0) return got;
  auto end = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    (void)platform::send_all(fd, parts[i]);
  }
  testing::ReadEnd how = testing::read_until(fd, got.text, end, [&](const std::string& text) {
    return answers > 0 && parse_answers(text, head_only).statuses.size() >= answers;
  });
  got.ended = how == testing::ReadEnd::peer_ended;
  got.reset = how == testing::ReadEnd::failed;
  ::close(fd);
  return got;
}

int first_status(const Got& got) {
  Answers answers = parse_answers(got.text, false);
  return answers.statuses.empty() ? 0 : answers.statuses.front();
}

class ServerBudget : public ::testing::TestWithParam<Row> {};

// In a process limited to 400 descriptors, beside a bridge: 1,200 connections from four
// loopback addresses to the row's server and 600 from two more to the bridge (each server
// alone could once hold all but 128 descriptors). The process keeps descriptors for its own
// work, so read_text_file through the bridge reads its file each time, and the flooded server
// itself still answers a new peer's valid request.
TEST_P(ServerBudget, PeersTakingEveryDescriptorLeaveTheProcessItsOwnAndOtherServersTheirs) {
  if (auto why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
  Row row = GetParam();
  testing::ChildServer child(400, [row](std::string& note) {
    static std::unique_ptr<Running> running = row.start();
    static BridgeRunning bridge(true);
    auto path = bridge.app.data_dir() / "budget.txt";
    util::write_file(path, "the user's own file");
    note = std::to_string(bridge.at.port) + "\n" + running->request + "\x1e" +
           post("/invoke/read_text_file",
                "Authorization: Bearer " + bridge.bridge->token() +
                    "\r\nContent-Type: application/json\r\n",
                json::dump(json::Json{{"path", path.string()}}));
    return running->at;
  });
  ASSERT_TRUE(child.endpoint().valid());
  const std::string& note = child.note();
  const int bridge_port = std::stoi(note.substr(0, note.find('\n')));
  const std::string valid = note.substr(note.find('\n') + 1, note.find('\x1e') - note.find('\n') - 1);
  const std::string read_call = note.substr(note.find('\x1e') + 1);
  // The process's own descriptors before the peers come (its database, its listening sockets,
  // its loops' eventfds): the servers' connections come on top of them.
  const std::size_t own = testing::open_descriptor_count(child.pid());
  std::vector<int> peers;
  for (int i = 0; i < 1200; ++i) {
    std::string from = "127.0.0." + std::to_string(2 + i % 4);
    int fd = child.endpoint().local.empty()
                 ? testing::connect_loopback(child.port(), from.c_str())
                 : testing::connect_to(child.endpoint());
    if (fd >= 0) peers.push_back(fd);
  }
  for (int i = 0; i < 600; ++i) {
    std::string from = "127.0.0." + std::to_string(6 + i % 2);
    int fd = testing::connect_loopback(bridge_port, from.c_str());
    if (fd >= 0) peers.push_back(fd);
  }
  // Taken (or refused) by the servers: the descriptors stop changing.
  std::size_t last = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = testing::open_descriptor_count(child.pid());
    if (now == last) break;
    last = now;
  }
  // The servers together hold at most the limit less the eighth kept for the process's own
  // work, whatever order the accepts of its loops came in.
  EXPECT_LE(testing::open_descriptor_count(child.pid()), own + (400u - 400u / 8));
  for (int i = 0; i < 5; ++i) {
    Got read = talk(bridge_port, {read_call}, 1, 3000ms);
    EXPECT_TRUE(read.text.starts_with("HTTP/1.1 200")) << read.text.substr(0, 300);
    EXPECT_NE(read.text.find("the user's own file"), std::string::npos);
  }
  std::string answer = testing::exchange(child.endpoint(), valid, "\r\n\r\n", 3000ms);
  EXPECT_TRUE(answer.starts_with(row.answer_start)) << answer.substr(0, 300);
  for (int fd : peers) ::close(fd);
}

// 3,000 connections from callers without the token, each holding 60,000 bytes of a body it
// never ends: the server holds a bounded part of them (180 MB if it held all), turns the
// others away, and answers a valid request beside them.
TEST_P(ServerBudget, BodiesWithoutATokenHoldBoundedMemory) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(testing::exchange(running->at, running->request, "\r\n\r\n", 3000ms)
                  .starts_with(GetParam().answer_start));
  long memory = testing::resident_kb();
  const std::string body(60'000, ' ');
  const std::string head = running->tokenless_body_head + "Content-Length: 60001\r\n\r\n{";
  std::vector<int> peers;
  for (int i = 0; i < 3000; ++i) {
    int fd = testing::connect_loopback(running->at.port);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (void)::send(fd, body.data(), body.size() - 1, MSG_NOSIGNAL);
    peers.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // read by the server
  long grown = testing::resident_kb() - memory;
  std::printf("%s: 3,000 bodies of 60,000 bytes without a token: the process grew by %ld kB\n",
              GetParam().name, grown);
  if (!halcyra::testing::running_under_sanitizer()) { EXPECT_LT(grown, 80 * 1024); }  // its shadow swamps a resident size
  EXPECT_TRUE(testing::exchange(running->at, running->request, "\r\n\r\n", 3000ms)
                  .starts_with(GetParam().answer_start));
  for (int fd : peers) ::close(fd);
}

// The HTTP details each server reads as nginx does, asked of both: every case holds of the
// answers of nginx (the expectation) and of the server alike.
TEST_P(ServerBudget, HttpDetailsAreReadAsNginxReadsThem) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  testing::TempDir folder;
  testing::NginxServer nginx(folder.path() / "nginx");
  if (!nginx.ready()) GTEST_SKIP() << "no nginx";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  struct Peer {
    const char* name;
    testing::Endpoint at;
  };
  const Peer peers[] = {{"nginx", nginx.port()}, {GetParam().name, running->at}};
  const std::string request = running->request;
  const std::string get = running->get;
  const std::string body_head = running->body_head;
  auto with_header = [](std::string text, const std::string& header) {
    return text.insert(text.find("\r\n") + 2, header + "\r\n");
  };
  auto http10 = [](std::string text) {
    return text.replace(text.find(" HTTP/1.1\r\n"), 11, " HTTP/1.0\r\n");
  };
  const std::string extension = ";ext=" + std::string(6000, 'x');
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::function<std::vector<std::string>(int port)> parts;
    std::size_t answers;  // whole answers read (0: to the end)
    bool head_only;
    // Holds of what the peer got, given the status of its plain request (and of its GET).
    std::function<bool(const Got&, int plain, int plain_get)> holds;
    bool chunked_route = false;  // only where the route reads chunked bodies
  };
  // The status of the same chunked body without an extension, for the peer asked.
  int plain_chunked = 0;
  const Case cases[] = {
      {"an empty line before the request", [&](int) { return std::vector{"\r\n" + request}; }, 1,
       false, [](const Got& g, int plain, int) { return first_status(g) == plain; }},
      {"an empty line after the body, then another request",
       [&](int) { return std::vector{request + "\r\n" + request}; }, 2, false,
       [](const Got& g, int plain, int) {
         Answers a = parse_answers(g.text, false);
         return !a.statuses.empty() && a.statuses.front() == plain &&
                std::find(a.statuses.begin(), a.statuses.end(), 400) == a.statuses.end();
       }},
      {"Connection: keep-alive, close",
       [&](int) { return std::vector{with_header(request, "Connection: keep-alive, close")}; }, 0,
       false, [](const Got& g, int plain, int) { return g.ended && first_status(g) == plain; }},
      {"an absolute-form target",
       [&](int port) {
         std::string text = request;
         text.insert(text.find(' ') + 1, "http://127.0.0.1:" + std::to_string(port));
         return std::vector{text};
       },
       1, false, [](const Got& g, int plain, int) { return first_status(g) == plain; }},
      {"HEAD as GET, without the body",
       [&](int) {
         std::string text = with_header(get, "Connection: close");
         return std::vector{text.replace(0, 3, "HEAD")};
       },
       0, true,
       [](const Got& g, int, int plain_get) {
         std::size_t end = g.text.find("\r\n\r\n");
         return end != std::string::npos && g.text.size() == end + 4 &&
                std::atoi(g.text.c_str() + 9) == plain_get;
       }},
      {"no 100 Continue to HTTP/1.0",
       [&](int) {
         return std::vector{http10(body_head) + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n",
                            std::string("{}")};
       },
       0, false,
       [](const Got& g, int, int) {
         return g.text.find("100 Continue") == std::string::npos && first_status(g) >= 200;
       }},
      {"a long chunk extension in one write",
       [&](int) { return std::vector{body_head + te + "2" + extension + "\r\n{}\r\n0\r\n\r\n"}; },
       1, false, [&](const Got& g, int, int) { return first_status(g) == plain_chunked; }, true},
      {"a long chunk extension in two writes",
       [&](int) {
         return std::vector{body_head + te + "2" + extension.substr(0, 3000),
                            extension.substr(3000) + "\r\n{}\r\n0\r\n\r\n"};
       },
       1, false, [&](const Got& g, int, int) { return first_status(g) == plain_chunked; }, true},
  };
  for (const Peer& peer : peers) {
    const int port = peer.at.port;
    const int plain = first_status(talk(peer.at, {request}, 1, 3000ms));
    const int plain_get = first_status(talk(peer.at, {get}, 1, 3000ms));
    plain_chunked =
        first_status(talk(peer.at, {body_head + te + "2\r\n{}\r\n0\r\n\r\n"}, 1, 3000ms));
    ASSERT_NE(plain, 0) << peer.name;
    ASSERT_NE(plain_get, 0) << peer.name;
    for (const Case& c : cases) {
      if (c.chunked_route && !running->chunked && &peer != &peers[0]) continue;
      SCOPED_TRACE(std::string(peer.name) + ": " + c.what);
      Got got = talk(peer.at, c.parts(port), c.answers, c.answers ? 3000ms : 4000ms, c.head_only);
      EXPECT_TRUE(c.holds(got, plain, plain_get)) << got.text.substr(0, 400);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerBudget, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Refusals given while the body is unread, to a client that writes its whole body (4 MB)
// before it reads: each status arrives, not a reset.
TEST(RefusalsToEagerSenders, AClientThatWritesItsWholeBodyFirstReadsEachStatus) {
  LanRunning lan;
  DeviceApiRunning device;
  WebhookRunning webhook;
  BridgeRunning bridge;
  const std::string body(4 << 20, 'x');
  auto head = [&](const std::string& line, const std::string& headers) {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  const std::string device_token = device.body_head.substr(device.body_head.find("Bearer "));
  const struct {
    const char* what;
    const Running& server;
    std::string head;
    int status;
  } cases[] = {
      {"an upload without a session (LAN)", lan,
       head("POST /api/localsend/v2/upload?sessionId=s&fileId=f&token=t",
            "Content-Type: application/octet-stream\r\n"),
       409},
      {"POST of the device info (LAN)", lan,
       head("POST /api/localsend/v2/info", "Content-Type: application/json\r\n"), 405},
      {"a task body that is not JSON (device API)", device,
       head("POST /api/task/get",
            "Authorization: " + device_token.substr(0, device_token.find("\r\n")) +
                "\r\nContent-Type: text/plain\r\n"),
       415},
      {"a trigger body that is not JSON (webhook)", webhook,
       head("POST /rpa/trigger", "Content-Type: text/plain\r\nx-rpa-token: flood-token\r\n"),
       415},
      {"an unknown route (bridge)", bridge, head("POST /nothing", ""), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = testing::connect_loopback(c.server.at.port);
    ASSERT_GE(fd, 0);
    // The whole request goes out first; only then is anything read.
    bool sent = platform::send_all(fd, c.head + body);
    std::string got;
    char buffer[4096];
    pollfd wait{fd, POLLIN, 0};
    while (got.find("\r\n") == std::string::npos && ::poll(&wait, 1, 3000) > 0) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << got;
  }
}

// A bridge with 2 workers and room for 2 waiting calls, and 32 connections each pipelining 400
// calls (served a slice at a time, each handed back to wait for a worker again): every call
// read is answered, with its result or 503, in order; a connection ends early only after a 503
// that says it closes (the calls it had not read yet are the caller's to send again), cleanly,
// never with a reset.
TEST(BridgeFullQueue, EveryPipelinedCallReadIsAnswered) {
  testing::TestApp app;
  ipc::CommandTable table;
  program::register_ipc_commands(table);
  ipc::Invoker invoker(app.app(), table);
  program::BridgeOptions options;
  options.workers = 2;
  options.max_waiting_calls = 2;
  program::Bridge bridge(app.app(), invoker, options);
  bridge.start();
  const std::string call =
      post("/invoke/greet",
           "Authorization: Bearer " + bridge.token() + "\r\nContent-Type: application/json\r\n",
           R"({"name":"queue"})");
  std::string calls;
  for (int i = 0; i < 400; ++i) calls += call;
  std::vector<Got> got(32);
  std::vector<std::thread> callers;
  for (int i = 0; i < 32; ++i)
    callers.emplace_back([&, i] { got[i] = talk(bridge.port(), {calls}, 400, 20000ms); });
  for (auto& caller : callers) caller.join();
  std::size_t busy = 0;
  for (const Got& g : got) {
    Answers answers = parse_answers(g.text, false);
    EXPECT_FALSE(g.reset);
    EXPECT_TRUE(answers.whole) << g.text.substr(0, 300);
    ASSERT_FALSE(answers.statuses.empty());
    if (answers.statuses.size() < 400u) {
      EXPECT_TRUE(g.ended);
      EXPECT_EQ(answers.statuses.back(), 503);
      std::size_t last = g.text.rfind("HTTP/1.1 ");
      EXPECT_NE(g.text.find("Connection: close\r\n", last), std::string::npos);
    }
    for (int status : answers.statuses) {
      EXPECT_TRUE(status == 200 || status == 503) << status;
      busy += status == 503;
    }
  }
  std::printf("32 connections pipelining 400 calls to 2 workers: %zu answered 503\n", busy);
}

// The bridge's own HTTP details: its event stream to an HTTP/1.0 reader is not chunked (the
// stream ends with the connection), and raw bytes are taken under any spelling of their type.
TEST(BridgeHttpDetails, EventsToHttp10AreNotChunkedAndRawBytesAreKnownByType) {
  BridgeRunning bridge;
  Got events = talk(bridge.at,
                    {"GET /events HTTP/1.0\r\nAuthorization: Bearer " + bridge.bridge->token() +
                     "\r\n\r\n"},
                    0, 500ms);
  EXPECT_TRUE(events.text.starts_with("HTTP/1.1 200 OK\r\n")) << events.text;
  EXPECT_EQ(events.text.find("Transfer-Encoding"), std::string::npos) << events.text;
  // Raw bytes that are no JSON: read as bytes, so greet refuses its arguments as such rather
  // than failing to parse JSON (400 with the parser's text).
  for (const char* type : {"application/octet-stream", "Application/Octet-Stream",
                           "application/octet-stream; charset=binary"}) {
    SCOPED_TRACE(type);
    Got raw = talk(bridge.at,
                   {post("/invoke/greet",
                         "Authorization: Bearer " + bridge.bridge->token() +
                             "\r\nContent-Type: " + type + "\r\n",
                         "{not json")},
                   1, 3000ms);
    Got json = talk(bridge.at,
                    {post("/invoke/greet",
                          "Authorization: Bearer " + bridge.bridge->token() +
                              "\r\nContent-Type: application/json\r\n",
                          "{not json")},
                    1, 3000ms);
    EXPECT_NE(parse_answers(raw.text, false).last_body, parse_answers(json.text, false).last_body)
        << raw.text;
  }
}

}  // namespace
}  // namespace halcyra
