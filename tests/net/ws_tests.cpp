// WebSocket streams through the ws_* commands against servers on 127.0.0.1: the URL and the
// first message the server sees, the events and their payloads, closes, refusals, time limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "net/ws/manager.hpp"
#include "tests/support/test_support.hpp"
#include "tests/net/support/ws_test_server.hpp"
#include "util/base64.hpp"

namespace halcyra::net::ws {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;
using testing::WsSession;
using testing::WsTestServer;

json::Json params(const std::string& url, const std::string& id) {
  return {{"url", url},
          {"requestId", id},
          {"token", "tok en&1"},
          {"modelType", "chat"},
          {"modelVersion", "v 2"},
          {"contentType", "1"},
          {"useToolCalls", false},
          {"messages", json::Json::array({{{"role", "user"}, {"content", "你好"}}})}};
}

class WsStreams : public ::testing::Test {
 protected:
  // Shortens the time limit on connecting, for peers that never answer the upgrade. Streams
  // that should open keep the full limit: a loaded machine can take longer than a short one to
  // accept and upgrade.
  void limit_connecting(std::chrono::milliseconds limit) {
    WsTimings timings;
    timings.connect = limit;
    WsManager::of(t.app()).set_timings(timings);
  }
  void TearDown() override {
    // Streams hold the application's event sink: let them end before it goes.
    wait_gone();
  }

  // The payload object of an event (the payload itself is a string holding its JSON text).
  json::Json wait_event(const std::string& name, std::chrono::milliseconds timeout = 5s) {
    auto event = t.events().wait_for(name, timeout);
    EXPECT_TRUE(event.has_value()) << "no event " << name;
    if (!event) return nullptr;
    json::Json payload = json::parse(event->payload);
    EXPECT_TRUE(payload.is_string()) << event->payload;
    return json::parse(payload.get<std::string>());
  }
  std::vector<std::string> stream_events(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& e : t.events().events())
      if (e.name.starts_with("ws:") && e.name.ends_with(":" + id)) names.push_back(e.name);
    return names;
  }
  void wait_gone() {
    for (int i = 0; i < 500; ++i) {
      auto count = t.invoke("ws_active_count");
      if (!count.ok || count.value == 0) return;  // a broken registry has nothing to wait for
      std::this_thread::sleep_for(10ms);
    }
  }

  TestApp t{false};
};

TEST_F(WsStreams, AFullStreamFromTheFirstMessageToDone) {
  std::string target, agent, first, pong;
  std::optional<std::uint16_t> close_code;
  WsTestServer server([&](WsSession& s) {
    target = s.target();
    agent = s.header("User-Agent");
    first = s.read().value_or("");
    s.write_text(
        R"({"type":"content","choices":[{"delta":{"content":"Hi"},"finish_reason":null}]})");
    s.write_text("plain text");
    s.write_text(R"({"type":"ping"})");
    pong = s.read().value_or("");
    s.write_binary("\x01\x02");
    s.write_text(R"({"type":"pong"})");
    s.write_text(" [DONE]\n");
    s.read();
    close_code = s.peer_close_code();
  });
  auto started = t.invoke("ws_start", {{"params", params(server.url("/v1/stream?x=1"), "r1")}});
  EXPECT_EQ(started.dump(), R"({"success":true,"error":null})");

  EXPECT_EQ(json::dump(wait_event("ws:open:r1")), R"({"requestId":"r1"})");
  json::Json close = wait_event("ws:close:r1");
  EXPECT_EQ(json::dump(close),
            R"({"requestId":"r1","code":1000,"reason":"Normal completion","wasClean":true})");
  wait_gone();
  server.join_sessions();

  EXPECT_EQ(target,
            "/v1/"
            "stream?x=1&token=tok+en%261&model_type=chat&model_version=v+2&content_type=1&use_tool_"
            "calls=false");
  EXPECT_EQ(agent, "Halcyra-Desktop/1.0");
  EXPECT_EQ(
      first,
      R"({"type":"user_message","content":"你好","messages":[{"role":"user","content":"你好"}],)"
      R"("model_type":"chat","model_version":"v 2","content_type":"1","use_tool_calls":false,)"
      R"("request_id":"r1","stop_sequences":[],"images":[],"config":{}})");
  json::Json answered = json::parse(pong);
  EXPECT_EQ(answered["type"], "pong");
  EXPECT_EQ(answered["requestId"], "r1");
  EXPECT_TRUE(answered["timestamp"].is_number_integer());
  EXPECT_EQ(close_code, 1000);

  std::vector<std::string> data;
  for (const auto& e : t.events().events())
    if (e.name == "ws:data:r1") data.push_back(json::parse(e.payload).get<std::string>());
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(
      data[0],
      R"({"requestId":"r1","data":"{\"type\":\"content\",\"choices\":[{\"delta\":{\"content\":\"Hi\"},\"finish_reason\":null}]}","type":"content"})");
  EXPECT_EQ(data[1], R"({"requestId":"r1","data":"plain text","type":"data"})");
  EXPECT_EQ(data[2], R"({"requestId":"r1","data":" [DONE]\n","type":"data"})");
  EXPECT_EQ(stream_events("r1"), (std::vector<std::string>{"ws:open:r1", "ws:data:r1", "ws:data:r1",
                                                           "ws:data:r1", "ws:close:r1"}));
}

// Local media named in a request reach the server inline: a first frame named ".png" (no
// extension), a last frame behind a doubled "file://" and a plain path.
TEST_F(WsStreams, LocalMediaGoInlineWithTheTypeOfTheirNames) {
  testing::TempDir dir;
  const std::string root = dir.path().string();
  for (const char* name : {".png", "a.jpg", "b.mp4"}) std::ofstream(dir.path() / name) << name;
  std::string first;
  WsTestServer server([&](WsSession& s) {
    first = s.read().value_or("");
    s.write_text("[DONE]");
    s.read();
  });
  json::Json p = params(server.url(), "m1");
  p["contentType"] = "5";
  p["additionalParams"] = {{"first_frame", root + "/.png"},
                           {"last_frame", "file://file://" + root + "/a.jpg"},
                           {"image_url", root + "/b.mp4"}};
  EXPECT_EQ(t.invoke("ws_start", {{"params", p}}).dump(), R"({"success":true,"error":null})");
  wait_event("ws:close:m1");
  wait_gone();
  server.join_sessions();
  const json::Json config = json::parse(first)["config"];
  EXPECT_EQ(config["first_frame"], "data:application/octet-stream;base64," + util::base64_encode(".png"));
  EXPECT_EQ(config["last_frame"], "data:image/jpeg;base64," + util::base64_encode("a.jpg"));
  EXPECT_EQ(config["image_url"], "data:video/mp4;base64," + util::base64_encode("b.mp4"));
}

// The server's close frame is reported with its code and reason, also when the server resets
// the connection right after it, before the answer to it could be sent.
TEST_F(WsStreams, AServerCloseIsReportedWithItsCodeAndReason) {
  for (const bool reset : {false, true}) {
    WsTestServer server([reset](WsSession& s) {
      s.read();
      if (reset) s.close_then_reset(1001, "going away");
      else s.close(1001, "going away");
    });
    const std::string id = reset ? "cr" : "c1";
    t.invoke("ws_start", {{"params", params(server.url(), id)}});
    EXPECT_EQ(json::dump(wait_event("ws:close:" + id)),
              R"({"requestId":")" + id + R"(","code":1001,"reason":"going away","wasClean":false})");
    wait_gone();
    EXPECT_EQ(stream_events(id), (std::vector<std::string>{"ws:open:" + id, "ws:close:" + id}));
  }
}

TEST_F(WsStreams, ADroppedConnectionClosesWith1006) {
  WsTestServer server([](WsSession& s) {
    s.read();
    s.drop();
  });
  t.invoke("ws_start", {{"params", params(server.url(), "d1")}});
  json::Json close = wait_event("ws:close:d1");
  EXPECT_EQ(close["code"], 1006);
  EXPECT_EQ(close["wasClean"], false);
}

TEST_F(WsStreams, ARefusedUpgradeReportsStatusPhraseAndMessage) {
  testing::WsServerOptions options;
  options.refuse = std::make_pair(401u, std::string(R"({"message":"quota exceeded"})"));
  WsTestServer server([](WsSession&) {}, options);
  t.invoke("ws_start", {{"params", params(server.url(), "u1")}});
  EXPECT_EQ(json::dump(wait_event("ws:error:u1")),
            R"({"requestId":"u1","error":"WS 握手失败: HTTP 401 Unauthorized: quota exceeded"})");
  wait_gone();
  EXPECT_EQ(stream_events("u1"), std::vector<std::string>{"ws:error:u1"});
  EXPECT_EQ(describe_refused_upgrade(599, "  oops \n"), "WS 握手失败: HTTP 599 Unknown: oops");
  EXPECT_EQ(describe_refused_upgrade(403, R"({"message":{"message":"inner"}})"),
            "WS 握手失败: HTTP 403 Forbidden: inner");
  EXPECT_EQ(describe_refused_upgrade(500, ""), "WS 握手失败: HTTP 500 Internal Server Error");
}

TEST_F(WsStreams, APeerThatNeverCompletesTheHandshakeHitsTheTimeLimit) {
  testing::WsServerOptions options;
  options.silent = true;
  WsTestServer server([](WsSession&) {}, options);
  limit_connecting(300ms);
  t.invoke("ws_start", {{"params", params(server.url(), "t1")}});
  EXPECT_EQ(json::dump(wait_event("ws:error:t1")),
            R"x({"requestId":"t1","error":"WS 连接超时(60s)"})x");
  wait_gone();
  EXPECT_EQ(stream_events("t1"), std::vector<std::string>{"ws:error:t1"});
}

TEST_F(WsStreams, BadAddressesFailInTheTask) {
  t.invoke("ws_start", {{"params", params("no scheme", "b1")}});
  EXPECT_EQ(wait_event("ws:error:b1")["error"], "WS url 解析失败: relative URL without a base");
  t.invoke("ws_start", {{"params", params("http://127.0.0.1:1/", "b2")}});
  EXPECT_EQ(wait_event("ws:error:b2")["error"].get<std::string>().rfind("WS request 构建失败: ", 0),
            0u);
  t.invoke("ws_start", {{"params", params("ws://127.0.0.1:1/", "b3")}});
  EXPECT_EQ(wait_event("ws:error:b3")["error"].get<std::string>().rfind("WS 连接失败: ", 0), 0u);
}

TEST_F(WsStreams, CommandsOnUnknownIdsAnswerTheirEnvelopes) {
  EXPECT_EQ(t.invoke("ws_state", {{"requestId", "nope"}}).dump(),
            R"({"requestId":"nope","state":3})");
  EXPECT_EQ(t.invoke("ws_stop", {{"requestId", "nope"}}).dump(),
            R"({"success":true,"error":null})");
  EXPECT_EQ(t.invoke("ws_send", {{"requestId", "nope"}, {"message", "x"}}).dump(),
            R"({"success":false,"error":"WebSocket 连接不可用"})");
  EXPECT_EQ(t.invoke("ws_active_info").dump(), R"({"count":0,"connections":[]})");
  EXPECT_EQ(t.invoke("ws_active_count").dump(), "0");
  EXPECT_EQ(t.invoke("ws_stop_all").dump(), "0");
  EXPECT_EQ(t.invoke("ws_stop", json::Json::object()).error,
            "invalid args `requestId` for command `ws_stop`: command ws_stop missing required key "
            "requestId");
}

TEST_F(WsStreams, StartChecksItsParametersAndRefusesDuplicates) {
  json::Json p = params("", "   ");
  EXPECT_EQ(t.invoke("ws_start", {{"params", p}}).dump(),
            R"({"success":false,"error":"requestId 不能为空"})");
  p = params(" ", "x");
  EXPECT_EQ(t.invoke("ws_start", {{"params", p}}).value["error"], "url 不能为空");
  p = params("ws://h/", "x");
  p["token"] = "\t";
  EXPECT_EQ(t.invoke("ws_start", {{"params", p}}).value["error"], "token 不能为空");
  p = params("ws://h/", "x");
  p.erase("useToolCalls");
  auto missing = t.invoke("ws_start", {{"params", p}});
  EXPECT_EQ(missing.error,
            "invalid args `params` for command `ws_start`: missing field `useToolCalls`");

  testing::WsServerOptions silent;
  silent.silent = true;
  WsTestServer server([](WsSession&) {}, silent);
  // Long enough that the stream is still connecting when it is looked at below.
  limit_connecting(2s);
  EXPECT_EQ(t.invoke("ws_start", {{"params", params(server.url(), "dup")}}).value["success"], true);
  EXPECT_EQ(t.invoke("ws_start", {{"params", params(server.url(), "dup")}}).dump(),
            R"({"success":false,"error":"WS 连接已存在: dup"})");
  json::Json info = t.invoke("ws_active_info").value;
  EXPECT_EQ(info["count"], 1);
  EXPECT_EQ(info["connections"][0]["url"], server.url());  // never the token's query
  EXPECT_EQ(info["connections"][0]["state"], 0);
  wait_event("ws:error:dup", 10s);
  wait_gone();
  EXPECT_EQ(t.invoke("ws_start", {{"params", params(server.url(), "dup")}}).value["success"], true);
  wait_event("ws:error:dup", 10s);
}

TEST_F(WsStreams, StopAllAsksEveryStreamToClose) {
  WsTestServer server([](WsSession& s) {
    while (s.read()) {
    }
  });
  for (const char* id : {"a1", "a2", "a3"})
    t.invoke("ws_start", {{"params", params(server.url(), id)}});
  for (const char* id : {"a1", "a2", "a3"}) wait_event(std::string("ws:open:") + id);
  EXPECT_EQ(t.invoke("ws_stop_all").dump(), "3");
  for (const char* id : {"a1", "a2", "a3"}) {
    json::Json close = wait_event(std::string("ws:close:") + id);
    EXPECT_EQ(close["reason"], "Normal closure");
  }
  wait_gone();
  EXPECT_EQ(t.invoke("ws_active_count").dump(), "0");
}

// A stop sends its close frame and reports the close at once: a peer that never answers the
// frame (nor reads it, here) holds up neither the event nor the entry, and the frame it reads
// later is a proper close with the stop's code.
TEST_F(WsStreams, StopDoesNotWaitForThePeersAnsweringClose) {
  std::atomic<bool> release{false};
  std::optional<std::uint16_t> close_code;
  WsTestServer server([&](WsSession& s) {
    s.read();
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    while (s.read()) {
    }
    close_code = s.peer_close_code();
  });
  t.invoke("ws_start", {{"params", params(server.url(), "q1")}});
  wait_event("ws:open:q1");
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(t.invoke("ws_stop", {{"requestId", "q1"}}).dump(), R"({"success":true,"error":null})");
  EXPECT_EQ(json::dump(wait_event("ws:close:q1")),
            R"({"requestId":"q1","code":1000,"reason":"Normal closure","wasClean":true})");
  // The stream waited for its answer for 5 s before; well under that now, on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
  wait_gone();
  EXPECT_EQ(t.invoke("ws_active_count").dump(), "0");
  release = true;
  server.join_sessions();
  EXPECT_EQ(close_code, 1000);
}

TEST_F(WsStreams, MessagesSentWhileConnectingFollowTheFirstMessageThenStopCloses) {
  std::vector<std::string> received;
  std::optional<std::uint16_t> close_code;
  WsTestServer server([&](WsSession& s) {
    while (auto m = s.read()) received.push_back(*m);
    close_code = s.peer_close_code();
  });
  t.invoke("ws_start", {{"params", params(server.url(), "s1")}});
  EXPECT_EQ(t.invoke("ws_send", {{"requestId", "s1"}, {"message", "hi"}}).dump(),
            R"({"success":true,"error":null})");
  t.invoke("ws_send", {{"requestId", "s1"}, {"message", {{"b", 1}, {"a", "中"}}}});
  EXPECT_EQ(t.invoke("ws_stop", {{"requestId", "s1"}}).dump(), R"({"success":true,"error":null})");
  EXPECT_EQ(t.invoke("ws_state", {{"requestId", "s1"}}).value["state"], 2);
  EXPECT_EQ(json::dump(wait_event("ws:close:s1")),
            R"({"requestId":"s1","code":1000,"reason":"Normal closure","wasClean":true})");
  wait_gone();
  server.join_sessions();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(json::parse(received[0])["type"], "user_message");
  EXPECT_EQ(received[1], "\"hi\"");
  EXPECT_EQ(received[2], R"({"b":1,"a":"中"})");
  EXPECT_EQ(close_code, 1000);
  EXPECT_EQ(stream_events("s1"), (std::vector<std::string>{"ws:open:s1", "ws:close:s1"}));
}

TEST_F(WsStreams, DoneAfterToolCallsKeepsTheStreamOpenForTheNextTurn) {
  std::string next_turn;
  WsTestServer server([&](WsSession& s) {
    s.read();
    s.write_text(R"({"choices":[{"finish_reason":"tool_calls"}]})");
    s.write_text(R"({"choices":[{"finish_reason":null}]})");  // leaves the stored reason
    s.write_text("[DONE]");
    next_turn = s.read().value_or("");
    s.write_text("[DONE]");
    s.read();
  });
  t.invoke("ws_start", {{"params", params(server.url(), "tc")}});
  for (int i = 0; i < 500; ++i) {
    int done = 0;
    for (const auto& e : t.events().events())
      if (e.name == "ws:data:tc" && e.payload.find("[DONE]") != std::string::npos) ++done;
    if (done == 1) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(t.invoke("ws_state", {{"requestId", "tc"}}).value["state"], 1);
  t.invoke("ws_send", {{"requestId", "tc"}, {"message", {{"tool", "result"}}}});
  EXPECT_EQ(wait_event("ws:close:tc")["reason"], "Normal completion");
  server.join_sessions();
  EXPECT_EQ(next_turn, R"({"tool":"result"})");
}

TEST_F(WsStreams, SilenceSendsPingsThenClosesWithHeartbeatTimeout) {
  WsTimings timings;
  timings.heartbeat_period = 20ms;
  timings.ping_after_idle = 60ms;
  timings.close_after_idle = 400ms;
  WsManager::of(t.app()).set_timings(timings);
  std::vector<std::string> pings;
  WsTestServer server([&](WsSession& s) {
    s.read();
    while (auto m = s.read()) pings.push_back(*m);
  });
  t.invoke("ws_start", {{"params", params(server.url(), "hb")}});
  EXPECT_EQ(json::dump(wait_event("ws:close:hb")),
            R"({"requestId":"hb","code":1000,"reason":"Heartbeat timeout","wasClean":true})");
  wait_gone();
  server.join_sessions();
  ASSERT_FALSE(pings.empty());
  json::Json ping = json::parse(pings.front());
  EXPECT_EQ(ping["type"], "ping");
  EXPECT_EQ(ping["requestId"], "hb");
}

TEST_F(WsStreams, TlsStreamsTrustTheCaOfSslCertFile) {
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path().string());
  setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  testing::WsServerOptions options;
  options.tls = true;
  options.cert_file = certs.cert_file;
  options.key_file = certs.key_file;
  std::string first;
  WsTestServer server(
      [&](WsSession& s) {
        first = s.read().value_or("");
        s.write_text("[DONE]");
        s.read();
      },
      options);
  t.invoke("ws_start", {{"params", params(server.url(), "tls")}});
  EXPECT_EQ(wait_event("ws:close:tls")["reason"], "Normal completion");
  server.join_sessions();
  EXPECT_EQ(json::parse(first)["request_id"], "tls");
}

TEST_F(WsStreams, ABrokenRegistryLockRejectsEveryCommand) {
  WsManager::of(t.app()).poison_for_testing();
  EXPECT_EQ(t.invoke("ws_state", {{"requestId", "x"}}).error, "WS 锁异常");
  EXPECT_EQ(t.invoke("ws_active_info").error, "WS 锁异常");
  EXPECT_EQ(t.invoke("ws_start", {{"params", params("ws://h/", "x")}}).error, "WS 锁异常");
}

}  // namespace
}  // namespace halcyra::net::ws
