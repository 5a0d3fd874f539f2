// The loopback HTTP bridge in process: the token check, what /invoke answers for each kind
// of call, the calling page's origin, server-sent events filtered by window label, and how
// synchronous and asynchronous commands run when calls arrive at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/blocking.hpp"
#include "config/assets.hpp"
#include "program/bridge.hpp"
#include "program/page_api.hpp"
#include "program/register.hpp"
#include "tests/support/event_stream.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::program {
namespace {

using namespace std::chrono_literals;

// The JSON text of a string: how the bridge writes a rejection.
std::string quoted(std::string_view text) {
  return json::dump(json::Json(std::string(text)));
}

httplib::Headers with_token(const std::string& token, httplib::Headers more = {}) {
  more.emplace("Authorization", "Bearer " + token);
  return more;
}

using halcyra::testing::EventStreamReader;

// A bridge on a free loopback port over a fresh application and a command table of the
// test's own: the dispatcher's commands plus whatever a test binds before start().
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { register_ipc_commands(table_); }

  void start(BridgeOptions options = {}) {
    invoker_ = std::make_unique<ipc::Invoker>(app(), table_);
    bridge_ = std::make_unique<Bridge>(app(), *invoker_, std::move(options));
    bridge_->start();
    ASSERT_GT(bridge_->port(), 0);
    ASSERT_EQ(bridge_->url(), "http://127.0.0.1:" + std::to_string(bridge_->port()));
  }

  app::App& app() { return test_app_.app(); }
  Bridge& bridge() { return *bridge_; }
  const std::string& token() { return bridge_->token(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge_->port());
    c.set_read_timeout(10, 0);
    return c;
  }

  httplib::Result invoke(const std::string& command, const std::string& body,
                         httplib::Headers headers = {},
                         const std::string& content_type = "application/json") {
    auto c = client();
    return c.Post(("/invoke/" + command).c_str(), with_token(token(), std::move(headers)), body,
                  content_type.c_str());
  }

  // The greeting as the invoke handler gives it in process, for comparison.
  std::string greeting(const std::string& name) {
    ipc::Request request;
    request.command = "greet";
    request.payload = ipc::Payload::from_json(json::Json{{"name", name}});
    ipc::Reply reply = invoker_->run_here(*table_.find("greet"), request);
    EXPECT_TRUE(reply.ok);
    return reply.text();
  }

  halcyra::testing::TestApp test_app_;
  ipc::CommandTable table_;
  std::unique_ptr<ipc::Invoker> invoker_;
  std::unique_ptr<Bridge> bridge_;  // last: it stops before the invoker and table go
};

TEST_F(BridgeTest, RefusesCallsWithoutTheTokenAndRunsNothing) {
  std::atomic<int> runs = 0;
  ASSERT_EQ(table_.find("rpa_debug_step")->mode, ipc::CommandMode::Sync);
  table_.bind("rpa_debug_step", [&](ipc::Call&) {
    ++runs;
    return json::Json(nullptr);
  });
  start();
  std::string wrong = token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const std::optional<std::string> authorizations[] = {
      std::nullopt,                       // no header at all
      "Bearer " + wrong,                  // same length, one character off
      "Bearer " + token() + "0",          // longer than the token
      "Bearer " + token().substr(0, 10),  // a prefix of the token
      "Bearer ",
      "Basic " + token(),
      token(),
  };
  for (const auto& authorization : authorizations) {
    SCOPED_TRACE(authorization.value_or("(none)"));
    httplib::Headers headers;
    if (authorization) headers.emplace("Authorization", *authorization);
    auto c = client();
    auto invoked = c.Post("/invoke/rpa_debug_step", headers, "{}", "application/json");
    ASSERT_TRUE(invoked);
    EXPECT_EQ(invoked->status, 401);
    auto events = c.Get("/events", headers);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->status, 401);
  }
  EXPECT_EQ(runs, 0);

  auto allowed = invoke("rpa_debug_step", "{}");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(runs, 1);
}

TEST_F(BridgeTest, AnswersResultsAndRejectionsAsJson) {
  start();
  const std::string other_port_origin =
      "http://127.0.0.1:" + std::to_string(bridge().port() == 1 ? 2 : 1);
  const std::string foreign_origin_text =
      " are not taken: the bridge answers only pages of its own origin " + bridge().url() +
      " and callers without an Origin (scripts, with the token)";
  struct Case {
    const char* what;
    std::string path;  // after /invoke/
    std::string body;
    std::string content_type;
    httplib::Headers headers;
    int status;
    std::string answer;  // the body's JSON text
  };
  const Case cases[] = {
      {"a script", "greet", R"({"name":"Ann"})", "application/json", {}, 200, greeting("Ann")},
      {"the bridge's own page",
       "greet",
       R"({"name":"Ann"})",
       "application/json",
       {{"Origin", bridge().url()}},
       200,
       greeting("Ann")},
      {"members the command does not read are ignored",
       "greet",
       R"({"other":[1,2],"name":"Ann"})",
       "application/json",
       {},
       200,
       greeting("Ann")},
      {"missing key",
       "greet",
       "{}",
       "application/json",
       {},
       400,
       quoted("invalid args `name` for command `greet`: command greet missing required key name")},
      {"no body at all",
       "greet",
       "",
       "application/json",
       {},
       400,
       quoted("invalid args `name` for command `greet`: command greet missing required key name")},
      {"value of the wrong type",
       "greet",
       R"({"name":7})",
       "application/json",
       {},
       400,
       quoted("invalid args `name` for command `greet`: invalid type: integer `7`, expected a "
              "string")},
      {"bytes payload",
       "greet",
       "Ann",
       "application/octet-stream",
       {},
       400,
       quoted("invalid args `name` for command `greet`: command greet expected a value for key "
              "name but the IPC call used a bytes payload")},
      {"name in other letter case",
       "Greet",
       R"({"name":"Ann"})",
       "application/json",
       {},
       400,
       quoted("Command Greet not found")},
      {"name with a trailing blank",
       "greet%20",
       R"({"name":"Ann"})",
       "application/json",
       {},
       400,
       quoted("Command greet  not found")},
      {"empty name", "", "{}", "application/json", {}, 400, quoted("Command  not found")},
      {"unknown name",
       "no_such_command",
       "{}",
       "application/json",
       {},
       400,
       quoted("Command no_such_command not found")},
      {"a page of another site",
       "greet",
       R"({"name":"Ann"})",
       "application/json",
       {{"Origin", "https://example.com"}},
       403,
       json::dump(json::Json("calls from pages of https://example.com" + foreign_origin_text))},
      {"a page on another loopback port",
       "greet",
       R"({"name":"Ann"})",
       "application/json",
       {{"Origin", other_port_origin}},
       403,
       json::dump(json::Json("calls from pages of " + other_port_origin + foreign_origin_text))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = invoke(c.path, c.body, c.headers, c.content_type);
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.answer);
    EXPECT_EQ(response->get_header_value("Content-Type"), "application/json");
  }

  // A body that is not JSON is a rejection too, never a failed connection.
  auto broken = invoke("greet", R"({"name":)");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  json::Json text = json::parse(broken->body);
  EXPECT_TRUE(text.is_string()) << broken->body;
}

// The body is read as the page's JSON.parse reads it: a key written twice, at any level, keeps
// its first place and its last value, so the command meets each key once.
TEST_F(BridgeTest, AKeyWrittenTwiceKeepsItsLastValueAtEveryLevel) {
  table_.bind("rpa_debug_step", [](ipc::Call& call) {
    auto [params, name] = call.args.read<json::Json, std::string>("params", "name");
    return json::Json{{"params", params}, {"name", name}};
  });
  start();
  auto answer = invoke("rpa_debug_step",
                       R"({"name":"a","params":{"x":1,"y":[{"k":1,"k":2}],"x":{"z":0}},"name":"b"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"params":{"x":{"z":0},"y":[{"k":2}]},"name":"b"})");
}

TEST_F(BridgeTest, TheCallingWindowComesFromTheLabelHeader) {
  table_.bind("rpa_debug_step",
              [](ipc::Call& call) { return json::Json(std::string(call.window_label)); });
  start();
  auto unnamed = invoke("rpa_debug_step", "{}");
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->body, R"("main")");
  auto other = invoke("rpa_debug_step", "{}", {{"x-window-label", "other"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, R"("other")");
}

TEST_F(BridgeTest, EventsReachEveryStreamOrOnlyStreamsOfTheirWindow) {
  start();
  EventStreamReader main_stream(bridge().port(), with_token(token()));
  EventStreamReader other_by_header(bridge().port(),
                                    with_token(token(), {{"x-window-label", "other"}}));
  EventStreamReader other_by_query(bridge().port(), with_token(token()), "/events?label=other");
  for (auto* stream : {&main_stream, &other_by_header, &other_by_query}) {
    auto status = stream->wait_open();
    ASSERT_EQ(status, 200);
  }

  ASSERT_TRUE(app().emit_to("other", "only-other", json::Json{{"n", 1}}));
  ASSERT_TRUE(app().emit("everyone", json::Json{{"text", "a\nb/\xc3\xbc"}}));
  // Frames keep their order, so once this one has arrived nothing earlier is still on its way.
  ASSERT_TRUE(app().emit("end-of-test", json::Json(nullptr)));

  using Names = std::vector<std::string>;
  EXPECT_EQ(main_stream.names_until("end-of-test"), (Names{"everyone", "end-of-test"}));
  EXPECT_EQ(other_by_header.names_until("end-of-test"),
            (Names{"only-other", "everyone", "end-of-test"}));
  EXPECT_EQ(other_by_query.names_until("end-of-test"),
            (Names{"only-other", "everyone", "end-of-test"}));

  // One frame per event: a line feed inside the payload stays escaped within the data line.
  ASSERT_TRUE(app().emit("everyone", json::Json{{"text", "a\nb/\xc3\xbc"}}));
  auto frame = main_stream.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->text,
            "data: {\"event\":\"everyone\",\"payload\":{\"text\":\"a\\nb/\xc3\xbc\"}}\n\n");
}

struct Answer {
  int status = -1;  // -1: no response at all
  std::string body;
};

// The program stops its bridge when SIGTERM arrives, which may be right after it started.
TEST(BridgeLifetime, StopsEvenRightAfterStarting) {
  halcyra::testing::TestApp test_app;
  for (int round = 0; round < 200; ++round) {
    auto bridge = std::make_unique<Bridge>(test_app.app(), test_app.invoker(), BridgeOptions{});
    bridge->start();
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::thread([raw = bridge.get(), stopped] {
      raw->stop();
      stopped->set_value();
    }).detach();
    if (done.wait_for(10s) == std::future_status::timeout) {
      // The stopping thread is stuck for good; leave it and its bridge behind.
      (void)bridge.release();
      FAIL() << "stop() did not return in round " << round;
    }
  }
}

// Calls sent at once from two client threads; each answers the id it was given, so a reply
// that reached the wrong caller shows.
std::vector<Answer> send_at_once(int port, const std::string& token, const std::string& command) {
  std::vector<Answer> results(2);
  std::latch ready(2);
  std::vector<std::thread> threads;
  for (int id = 0; id < 2; ++id) {
    threads.emplace_back([&, id] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      ready.arrive_and_wait();
      auto response = c.Post(("/invoke/" + command).c_str(), with_token(token),
                             json::dump(json::Json{{"id", id}}), "application/json");
      if (response) results[id] = {response->status, response->body};
    });
  }
  for (auto& t : threads) t.join();
  return results;
}

struct Tracker {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int most_running = 0;
};

TEST_F(BridgeTest, SynchronousCommandsNeverOverlap) {
  const char* name = "rpa_debug_continue";
  ASSERT_EQ(table_.find(name)->mode, ipc::CommandMode::Sync);
  Tracker tracker;
  table_.bind(name, [&](ipc::Call& call) {
    std::unique_lock<std::mutex> lock(tracker.mutex);
    ++tracker.started;
    tracker.most_running = std::max(tracker.most_running, ++tracker.running);
    tracker.changed.notify_all();
    // Leaves the other call every chance to start meanwhile, were calls allowed to overlap.
    tracker.changed.wait_for(lock, 500ms, [&] { return tracker.started == 2; });
    --tracker.running;
    return json::Json(call.args.get<int>("id"));
  });
  start();

  auto results = send_at_once(bridge().port(), token(), name);
  for (int id = 0; id < 2; ++id) {
    EXPECT_EQ(results[id].status, 200);
    EXPECT_EQ(results[id].body, std::to_string(id));
  }
  std::lock_guard<std::mutex> lock(tracker.mutex);
  EXPECT_EQ(tracker.started, 2);
  EXPECT_EQ(tracker.most_running, 1);
}

TEST_F(BridgeTest, AsynchronousCommandsRunAtTheSameTime) {
  const char* name = "store_get_item";
  ASSERT_EQ(table_.find(name)->mode, ipc::CommandMode::Async);
  Tracker tracker;
  table_.bind(name, [&](ipc::Call& call) {
    std::unique_lock<std::mutex> lock(tracker.mutex);
    ++tracker.started;
    tracker.changed.notify_all();
    // Each call finishes only once the other has started: both were running at once.
    bool saw_other = tracker.changed.wait_for(lock, 5s, [&] { return tracker.started == 2; });
    return json::Json{{"id", call.args.get<int>("id")}, {"sawOther", saw_other}};
  });
  start();

  auto results = send_at_once(bridge().port(), token(), name);
  for (int id = 0; id < 2; ++id) {
    EXPECT_EQ(results[id].status, 200);
    EXPECT_EQ(results[id].body, json::dump(json::Json{{"id", id}, {"sawOther", true}}));
  }
  std::lock_guard<std::mutex> lock(tracker.mutex);
  EXPECT_EQ(tracker.started, 2);
}

// A raw client socket for what an HTTP library would not send: heads without bodies, slow
// or idle connections. Every wait is bounded.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(RawConnection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives until the peer closes, `until` is seen, or the time is up.
  std::string receive(std::chrono::milliseconds timeout, std::string_view until = {}) {
    std::string text;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
      if (!until.empty() && text.find(until) != std::string::npos) break;
    }
    return text;
  }
  bool closed_by_peer() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string body_of(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A caller without the token is refused on the head alone: the body it announces (3 GB here)
// is never waited for, and an authorised body above the limit is refused the same way, with a
// reason. Neither connection stays open to send the body anyway.
TEST_F(BridgeTest, RefusesOnTheHeadBeforeReadingABody) {
  start();
  const std::string huge = std::to_string(3ull << 30);
  struct Case {
    const char* what;
    std::string head;
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"no token",
       "POST /invoke/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Content-Length: " + huge + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", R"("unauthorized")"},
      {"a wrong token",
       "POST /invoke/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer nope\r\nContent-Length: " + huge +
           "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", R"("unauthorized")"},
      {"authorised, above the limit",
       "POST /invoke/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + huge + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", program::quoted(body_too_large_text(3ull << 30, kMaxBodyBytes))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(bridge().port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.head));
    std::string response = connection.receive(10s);
    EXPECT_EQ(status_line(response), c.status);
    EXPECT_EQ(body_of(response), c.body);
    EXPECT_NE(response.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(connection.closed_by_peer());
  }
}

// Only requests addressed to the bridge itself are answered: a page of a site whose name now
// points at the loopback address (DNS rebinding) carries that name in Host, and is refused
// before its token, cookie or path count. Two Authorization headers are refused as a framing
// fault, whichever of them holds the token.
TEST_F(BridgeTest, AnswersOnlyItsOwnHostAndOneAuthorization) {
  start();
  const std::string port = std::to_string(bridge().port());
  const std::string bearer = "Authorization: Bearer " + token() + "\r\n";
  const std::string call = "POST /invoke/greet HTTP/1.1\r\n";
  const std::string body =
      "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
      R"({"name":"a"})";
  struct Case {
    std::string head;
    std::string status;
  };
  const Case cases[] = {
      {call + "Host: 127.0.0.1:" + port + "\r\n" + bearer + body, "HTTP/1.1 200 OK"},
      {call + "Host: localhost:" + port + "\r\n" + bearer + body, "HTTP/1.1 200 OK"},
      {call + "Host: LOCALHOST\r\n" + bearer + body, "HTTP/1.1 200 OK"},
      {"POST /invoke/greet HTTP/1.0\r\n" + bearer + body, "HTTP/1.1 200 OK"},
      {call + "Host: evil.example\r\n" + bearer + body, "HTTP/1.1 421 Misdirected Request"},
      {call + "Host: evil.example:" + port + "\r\n" + bearer + body,
       "HTTP/1.1 421 Misdirected Request"},
      {call + "Host: 127.0.0.2:" + port + "\r\n" + bearer + body,
       "HTTP/1.1 421 Misdirected Request"},
      {call + "Host: 127.0.0.1:1" + port + "\r\n" + bearer + body,
       "HTTP/1.1 421 Misdirected Request"},
      {"GET /events HTTP/1.1\r\nHost: evil.example:" + port + "\r\n" + bearer + "\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {"GET / HTTP/1.1\r\nHost: evil.example:" + port + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request"},
      {call + "Host: 127.0.0.1:" + port + "\r\n" + bearer + "Authorization: Bearer nope\r\n" +
           body,
       "HTTP/1.1 400 Bad Request"},
      {call + "Host: 127.0.0.1:" + port + "\r\nAuthorization: Bearer nope\r\n" + bearer + body,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection connection(bridge().port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.head));
    std::string response = connection.receive(10s);
    EXPECT_EQ(status_line(response), c.status);
    if (c.status.find("421") != std::string::npos) {
      EXPECT_NE(body_of(response).find("requests for the host"), std::string::npos);
    }
  }
}

// Any content type but raw bytes is the JSON arguments, whatever the body's size.
TEST_F(BridgeTest, EveryContentTypeButBytesIsReadAsJsonArguments) {
  start();
  const std::string name(20000, 'n');
  const std::string body = json::dump(json::Json{{"name", name}});
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                           "text/plain", "application/json; charset=utf-8"}) {
    SCOPED_TRACE(type);
    auto response = invoke("greet", body, {}, type);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, greeting(name));
  }
}

// A request's head that does not arrive in time ends its connection; the wait is bounded by
// the test, not measured.
TEST_F(BridgeTest, AConnectionThatNeverCompletesItsHeadIsClosed) {
  start();
  RawConnection slow(bridge().port());
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("POST /invoke/greet HTTP/1.1\r\n"));
  for (int i = 0; i < 30 && !slow.closed_by_peer(); ++i) {
    slow.send("X-Slow: 1\r\n");
    slow.receive(500ms);
  }
  EXPECT_TRUE(slow.closed_by_peer());
}

// Connections that send their heads slowly, idle ones and open event streams hold no worker:
// with a thousand of them and two hundred streams open, calls are answered (the time it
// takes is measured by bench/bridge_crowd_bench).
TEST_F(BridgeTest, SlowIdleConnectionsAndOpenStreamsDoNotStarveCalls) {
  start();
  std::vector<RawConnection> crowd;
  crowd.reserve(1200);
  for (int i = 0; i < 1000; ++i) {
    crowd.emplace_back(bridge().port());
    ASSERT_TRUE(crowd.back().connected()) << i;
    if (i % 2 == 0) crowd.back().send("POST /invoke/greet HTTP/1.1\r\nX-Slow: ");
  }
  for (int i = 0; i < 200; ++i) {
    crowd.emplace_back(bridge().port());
    ASSERT_TRUE(crowd.back().send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() +
                                  "\r\n\r\n"));
  }
  for (int i = 1000; i < 1200; ++i)
    ASSERT_EQ(status_line(crowd[i].receive(10s, "\r\n\r\n")), "HTTP/1.1 200 OK") << i;
  for (int round = 0; round < 20; ++round) {
    auto response = invoke("greet", R"({"name":"Ann"})");
    ASSERT_TRUE(response) << "round " << round;
    EXPECT_EQ(response->status, 200);
  }
  // Events still reach every stream.
  ASSERT_TRUE(app().emit("crowded", json::Json(1)));
  for (int i = 1000; i < 1200; ++i)
    EXPECT_NE(crowd[i].receive(10s, "crowded").find("\"event\":\"crowded\""), std::string::npos)
        << i;
}

// A stream whose client stops reading fills its socket: later events wait (the oldest dropped
// past the queue's bound) and reach it once it reads again, the last one included.
TEST_F(BridgeTest, AStreamThatFellBehindCatchesUpWhenItsClientReadsAgain) {
  start();
  RawConnection stream(bridge().port());
  ASSERT_TRUE(stream.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n"));
  ASSERT_EQ(status_line(stream.receive(10s, "\r\n\r\n")), "HTTP/1.1 200 OK");
  const std::string filler(2000, 'f');
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(app().emit("filler", json::Json(filler)));
  ASSERT_TRUE(app().emit("last", json::Json(nullptr)));
  std::string seen;
  for (int round = 0; round < 200 && seen.find("\"event\":\"last\"") == std::string::npos;
       ++round) {
    seen += stream.receive(100ms);
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 4096);
  }
  EXPECT_NE(seen.find("\"event\":\"last\""), std::string::npos);
}

// Large events to a client that stopped reading: the stream is closed once what waits for it
// passes the bound in bytes, instead of the back end holding every event; other streams go on.
TEST_F(BridgeTest, AStalledStreamOfLargeEventsIsClosed) {
  start();
  RawConnection stalled(bridge().port());
  ASSERT_TRUE(stalled.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n"));
  ASSERT_EQ(status_line(stalled.receive(10s, "\r\n\r\n")), "HTTP/1.1 200 OK");
  const std::string large(1 << 20, 'l');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(app().emit("large", json::Json(large)));
  ASSERT_TRUE(app().emit("last", json::Json(nullptr)));
  std::string seen;
  for (int round = 0; round < 300 && !stalled.closed_by_peer(); ++round) {
    seen += stalled.receive(100ms);
    if (seen.size() > (1u << 20)) seen.erase(0, seen.size() - 4096);
  }
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_EQ(seen.find("\"event\":\"last\""), std::string::npos);
  // A new stream gets the events that follow.
  RawConnection fresh(bridge().port());
  ASSERT_TRUE(fresh.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n"));
  ASSERT_EQ(status_line(fresh.receive(10s, "\r\n\r\n")), "HTTP/1.1 200 OK");
  ASSERT_TRUE(app().emit("after", json::Json(nullptr)));
  EXPECT_NE(fresh.receive(10s, "after").find("\"event\":\"after\""), std::string::npos);
}

// An asynchronous command never waits for the event loop: while a synchronous one holds it
// (as a read of a pipe nobody writes to would), asynchronous calls are answered.
TEST_F(BridgeTest, ASynchronousCommandThatWaitsDoesNotHoldAsynchronousOnes) {
  ASSERT_EQ(table_.find("rpa_debug_step")->mode, ipc::CommandMode::Sync);
  ASSERT_EQ(table_.find("store_get_item")->mode, ipc::CommandMode::Async);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  table_.bind("rpa_debug_step", [&, released](ipc::Call&) {
    entered.set_value();
    released.wait_for(20s);
    return json::Json(nullptr);
  });
  table_.bind("store_get_item", [](ipc::Call&) { return json::Json("answered"); });
  start();
  auto stuck = std::async(std::launch::async, [&] { return invoke("rpa_debug_step", "{}"); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  // Both ways in: over the bridge, and handed to the invoke handler with a responder.
  auto over_bridge = std::async(std::launch::async, [&] { return invoke("store_get_item", "{}"); });
  std::promise<ipc::Reply> handed;
  ipc::Request request;
  request.command = "store_get_item";
  request.payload = ipc::Payload::from_json(json::Json::object());
  invoker_->invoke(std::move(request), [&](ipc::Reply reply) { handed.set_value(std::move(reply)); });
  auto handed_reply = handed.get_future();
  EXPECT_EQ(over_bridge.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(handed_reply.wait_for(10s), std::future_status::ready);
  release.set_value();
  if (over_bridge.valid() && over_bridge.wait_for(10s) == std::future_status::ready) {
    auto response = over_bridge.get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, R"("answered")");
  }
  ASSERT_TRUE(stuck.get());
}

// An allocation the system does not give (an address space used up, a size past what a buffer
// takes): the library's own failure, or, where the sanitizer's allocator would end the test
// instead of failing the allocation, the failure it stands for.
[[noreturn]] void allocate_past_the_system() {
#if defined(__SANITIZE_ADDRESS__)
  throw std::bad_alloc();
#else
  volatile std::size_t past = std::size_t{1} << 62;
  ::operator delete(::operator new(past));
  throw std::logic_error("an allocation of 4 EiB was given");
#endif
}

// A command whose work cannot get the memory it needs is rejected with the text that says so,
// synchronous or asynchronous, and one that answers its failures inside its result
// (run_blocking_or) answers that text there, never "panicked"; each call fails alone, and the
// next one is answered as ever.
TEST_F(BridgeTest, ACommandWithoutMemoryIsRefusedAloneAndTheNextCallIsAnswered) {
  ASSERT_EQ(table_.find("rpa_debug_step")->mode, ipc::CommandMode::Sync);
  ASSERT_EQ(table_.find("store_get_item")->mode, ipc::CommandMode::Async);
  ASSERT_EQ(table_.find("rpa_debug_continue")->mode, ipc::CommandMode::Sync);
  table_.bind("rpa_debug_step", [](ipc::Call&) -> json::Json { allocate_past_the_system(); });
  table_.bind("store_get_item", [](ipc::Call&) -> json::Json {
    return json::Json(std::string(std::string().max_size() + 1, 'x'));
  });
  table_.bind("rpa_debug_continue", [](ipc::Call& call) -> json::Json {
    return app::run_blocking_or(
        call.app, []() -> json::Json { allocate_past_the_system(); },
        [](std::string text) { return json::Json{{"success", false}, {"error", text}}; });
  });
  start();
  const std::string refused = quoted(app::kOutOfMemoryText);
  struct Case {
    const char* command;
    int status;
    std::string body;
  } cases[] = {
      {"rpa_debug_step", 400, refused},
      {"store_get_item", 400, refused},
      {"rpa_debug_continue", 200,
       json::dump(json::Json{{"success", false}, {"error", std::string(app::kOutOfMemoryText)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto response = invoke(c.command, "{}");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    auto next = invoke("greet", R"({"name":"Ann"})");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, greeting("Ann"));
  }
}

// While every worker is busy and as many calls wait as the bridge lets wait, a further call
// is answered 503 with a JSON text at once instead of queueing without end; the calls taken
// are answered once the workers are free.
TEST_F(BridgeTest, CallsPastTheWorkersQueueAreAnswered503) {
  ASSERT_EQ(table_.find("store_get_item")->mode, ipc::CommandMode::Async);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  table_.bind("store_get_item", [&, released](ipc::Call&) {
    ++entered;
    released.wait_for(20s);
    return json::Json("done");
  });
  BridgeOptions options;
  options.workers = 1;
  options.max_waiting_calls = 1;
  start(options);
  auto holding = std::async(std::launch::async, [&] { return invoke("store_get_item", "{}"); });
  for (int i = 0; i < 500 && entered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered, 1);
  auto waiting = std::async(std::launch::async, [&] { return invoke("store_get_item", "{}"); });
  std::this_thread::sleep_for(300ms);  // queued behind the one worker by now
  auto refused = invoke("greet", R"({"name":"Ann"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(refused->body, quoted("the bridge is busy: too many calls are waiting, try again later"));
  release.set_value();
  for (auto* call : {&holding, &waiting}) {
    ASSERT_EQ(call->wait_for(20s), std::future_status::ready);
    auto response = call->get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, R"("done")");
  }
  auto after = invoke("greet", R"({"name":"Ann"})");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A build that packs no front end answers "/" and "/index.html" with a page that says how a
// browser gets one (packing it), that a front end served elsewhere is for the desktop window
// (HALCYRA_FRONTEND_URL: pages of other origins cannot call the bridge) and that scripts use the
// token, loading the page API as every page does; other paths stay "Not Found".
TEST_F(BridgeTest, WithoutAPackedFrontEndTheRootGivesThePageThatSaysSo) {
  static const config::AssetTable empty;
  static const config::AssetProvider none(empty);
  BridgeOptions options;
  options.assets = &none;
  start(options);
  for (const char* path : {"/", "/index.html", "/?from=launch"}) {
    SCOPED_TRACE(path);
    auto response = client().Get(path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(response->body, with_page_api(no_frontend_browser_page()));
    EXPECT_NE(response->body.find("<h1>No front end is packed into this build</h1>"), std::string::npos);
    EXPECT_NE(response->body.find("HALCYRA_FRONTEND_DIR"), std::string::npos);
    EXPECT_NE(response->body.find("A page served from another address cannot call this bridge"),
              std::string::npos);
    EXPECT_NE(response->body.find("start <code>ferrowind</code> with <code>HALCYRA_FRONTEND_URL</code>"),
              std::string::npos);
    EXPECT_NE(response->body.find("Scripts and programs call the bridge with the token"),
              std::string::npos);
  }
  auto other = client().Get("/app.js");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "Not Found");
}

// bridge.json names the folder its back end serves: a copy of the folder (its copied file
// included) is not served by it, and a file that names no folder serves none. Only the back
// end's own file is removed at its end.
TEST_F(BridgeTest, TheBridgeFileNamesTheFolderItServes) {
  start();
  halcyra::testing::TempDir root;
  const std::filesystem::path folder = root.path() / "data";
  const std::filesystem::path copy = root.path() / "copy";
  std::filesystem::create_directories(folder);
  bridge().write_bridge_file(folder);
  std::filesystem::copy(folder, copy);
  auto file = read_bridge_file(folder);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->token, bridge().token());
  EXPECT_EQ(file->pid, ::getpid());
  struct Row {
    const char* what;
    std::filesystem::path read_from, asked_for;
    bool serves;
  };
  const Row rows[] = {
      {"its folder", folder, folder, true},
      {"its folder spelled another way", folder, folder / ".", true},
      {"the copy's file, for the copy", copy, copy, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = read_bridge_file(row.read_from);
    ASSERT_TRUE(read);
    EXPECT_EQ(bridge_file_serves(*read, row.asked_for), row.serves);
  }
  BridgeFile unnamed = *file;
  unnamed.device.reset();
  unnamed.inode.reset();
  EXPECT_FALSE(bridge_file_serves(unnamed, folder));

  // Another process's file (this pid, another token: a pid of another namespace) stays.
  remove_own_bridge_file(copy, "another token");
  EXPECT_TRUE(std::filesystem::exists(copy / "bridge.json"));
  remove_own_bridge_file(folder, bridge().token());
  EXPECT_FALSE(std::filesystem::exists(folder / "bridge.json"));
}

}  // namespace
}  // namespace halcyra::program
