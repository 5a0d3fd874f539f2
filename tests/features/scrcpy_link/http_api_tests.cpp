// The console's HTTP API through curl on loopback: start and stop with "cli-auth.json", the
// routes' statuses and envelopes, the token check and the CORS answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "features/scrcpy_link/http_api.hpp"
#include "platform/process/child_process.hpp"
#include "platform/serve/loopback_listener.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/features/scrcpy_link/support/link_fixture.hpp"

namespace halcyra::scrcpy_link {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing_support::LinkFixture;

struct Http {
  int curl_exit = 0;
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

Http curl(const std::string& url, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "30"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  auto r = platform::run_capture(argv);
  Http http;
  http.curl_exit = r.exit_code;
  const auto split = r.stdout_text.find("\r\n\r\n");
  if (split == std::string::npos) return http;
  http.headers = util::to_ascii_lower(r.stdout_text.substr(0, split));
  http.body = r.stdout_text.substr(split + 4);
  http.status = std::stoi(r.stdout_text.substr(9, 3));
  return http;
}

// Holds one loopback port for as long as it lives. Another test's short-lived connection can
// hold a port of the range for a moment (its own local end, or TIME_WAIT after it), so binding
// is retried for a bounded while; `held()` says whether it took the port. It binds as the API's
// server does, so a port it cannot take is one the server cannot take either.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    for (int attempt = 0; attempt < 50 && fd_ < 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fd_ = platform::listen_on_loopback(port, 1);
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(PortHolder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class LinkHttp : public LinkFixture {
 protected:
  void start() {
    auto r = reply("scrcpy_link_http_start");
    ASSERT_EQ(r["success"], true) << r.dump();
    port_ = r["data"]["port"].get<std::uint16_t>();
    token_ = r["data"]["token"].get<std::string>();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> auth(std::vector<std::string> more = {}) {
    more.insert(more.begin(), {"-H", "Authorization: Bearer " + token_});
    return more;
  }
  Http post_json(const std::string& path, const std::string& body, bool with_token = true) {
    std::vector<std::string> o{"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
    return curl(url(path), with_token ? auth(o) : o);
  }
  std::string auth_file() { return util::read_file(dir() / "scrcpy-link" / "cli-auth.json"); }
  std::uint16_t port_ = 0;
  std::string token_;
};

TEST_F(LinkHttp, StartStopAndTheAuthFile) {
  start();
  EXPECT_GE(port_, 53070);
  EXPECT_LE(port_, 53129);
  EXPECT_EQ(token_.size(), 64u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(auth_file(), R"({"port":)" + std::to_string(port_) + R"(,"token":")" + token_ + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat((dir() / "scrcpy-link" / "cli-auth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(reply("scrcpy_link_state")["data"]["http"], (Json{{"running", true}, {"port", port_}, {"token", token_}}));
  // A second start answers the running server and leaves the file alone.
  util::write_file(dir() / "scrcpy-link" / "cli-auth.json", "changed");
  auto again = reply("scrcpy_link_http_start");
  EXPECT_EQ(again["data"], (Json{{"port", port_}, {"token", token_}}));
  EXPECT_EQ(auth_file(), "changed");
  EXPECT_EQ(curl(url("/")).status, 200);

  EXPECT_EQ(reply("scrcpy_link_http_stop"),
            (Json{{"success", true}, {"message", "接口已停止。"}, {"error", nullptr}, {"output", nullptr}, {"data", nullptr}}));
  EXPECT_EQ(auth_file(), R"({"port":0,"token":""})");
  EXPECT_EQ(curl(url("/")).curl_exit, 7);  // connection refused: the port is closed
  EXPECT_EQ(reply("scrcpy_link_state")["data"]["http"], (Json{{"running", false}, {"port", 0}, {"token", ""}}));
  EXPECT_EQ(reply("scrcpy_link_http_stop")["success"], true);

  // With the old port taken the next start takes another, with a new token.
  const auto old_port = port_;
  const auto old_token = token_;
  PortHolder taken(old_port);
  ASSERT_TRUE(taken.held());
  start();
  EXPECT_NE(port_, old_port);
  EXPECT_NE(token_, old_token);
  EXPECT_EQ(auth_file(), R"({"port":)" + std::to_string(port_) + R"(,"token":")" + token_ + R"("})");
  reply("scrcpy_link_http_stop");
}

TEST_F(LinkHttp, EveryPortTaken) {
  std::vector<PortHolder> held;
  // A port another program keeps (a server of another test that landed on it) is taken too.
  for (int p = 53070; p <= 53129; ++p) held.emplace_back(static_cast<std::uint16_t>(p));
  fs::create_directories(dir() / "scrcpy-link");
  util::write_file(dir() / "scrcpy-link" / "cli-auth.json", "before");
  EXPECT_EQ(reply("scrcpy_link_http_start"),
            (Json{{"success", false}, {"message", nullptr}, {"error", "53070 起 60 个端口都被占用。"}, {"output", nullptr}, {"data", nullptr}}));
  EXPECT_EQ(auth_file(), "before");
}

TEST_F(LinkHttp, RootTokenFormsNotFoundAndCors) {
  start();
  auto root = curl(url("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, R"({"code":0,"msg":"Ferrowind Android HTTP API"})");
  for (const char* header : {"access-control-allow-origin: *", "access-control-allow-methods: post, get, options",
                             "access-control-allow-headers: content-type, authorization", "content-type: application/json"})
    EXPECT_NE(root.headers.find(header), std::string::npos) << header;

  const std::string upper = [&] {
    std::string t = token_;
    t[0] = 'A';
    return t;
  }();
  const std::vector<std::optional<std::string>> wrong = {
      std::nullopt,
      "bearer " + token_,
      "BEARER " + token_,
      "Bearer  " + token_,
      "Bearer " + token_ + "0",
      "Bearer " + token_.substr(0, 63),
      "Basic " + token_,
      "Bearer " + upper,
      "Bearer",
      "Bearer\t" + token_,
  };
  for (const auto& value : wrong) {
    std::vector<std::string> o{"-X", "POST"};
    if (value) o.insert(o.end(), {"-H", "Authorization: " + *value});
    auto r = curl(url("/api/devices"), o);
    EXPECT_EQ(r.status, 401) << value.value_or("(none)");
    EXPECT_EQ(r.body, R"({"code":-1,"msg":"Unauthorized"})");
    EXPECT_NE(r.headers.find("access-control-allow-origin: *"), std::string::npos);
    auto fallback = curl(url("/nowhere"), o);
    EXPECT_EQ(fallback.status, 401);
  }
  // Blanks around a header value are not part of it on the wire; the check itself refuses them.
  EXPECT_TRUE(check_bearer_token("Bearer " + token_, token_));
  EXPECT_FALSE(check_bearer_token("Bearer " + token_ + " ", token_));
  EXPECT_FALSE(check_bearer_token(" Bearer " + token_, token_));
  EXPECT_FALSE(check_bearer_token(std::nullopt, token_));
  EXPECT_FALSE(check_bearer_token("Bearer " + token_ + "\x7f", token_ + "\x7f"));

  auto missing = curl(url("/nowhere?x=1"), auth());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":-1,"msg":"Not Found"})");
  // A preflight needs no token; on a route it names the route's methods, elsewhere none.
  struct Preflight {
    const char* path;
    const char* allow;
  } preflights[] = {
      {"/", "get,head"},           {"/api/devices", "post"},      {"/api/task/list", "post"},
      {"/api/task/get", "post"},   {"/api/task/run", "post"},     {"/api/task/history", "post"},
      {"/api/devices?x=1", "post"}, {"/nowhere", nullptr},
  };
  for (const auto& p : preflights) {
    auto options = curl(url(p.path), {"-X", "OPTIONS"});
    EXPECT_EQ(options.status, 204) << p.path;
    EXPECT_EQ(options.body, "") << p.path;
    for (const char* header : {"access-control-allow-origin: *",
                               "access-control-allow-methods: post, get, options",
                               "access-control-allow-headers: content-type, authorization"})
      EXPECT_NE(options.headers.find(header), std::string::npos) << p.path << " " << header;
    std::optional<std::string> allow;
    if (auto at = options.headers.find("\r\nallow: "); at != std::string::npos) {
      at += 9;
      allow = options.headers.substr(at, options.headers.find("\r\n", at) - at);
    }
    EXPECT_EQ(allow, p.allow ? std::optional<std::string>(p.allow) : std::nullopt) << p.path;
  }
  auto get_post_route = curl(url("/api/devices"), auth());
  EXPECT_EQ(get_post_route.status, 405);
  EXPECT_NE(get_post_route.headers.find("\r\nallow: post"), std::string::npos);
  EXPECT_NE(get_post_route.headers.find("access-control-allow-origin: *"), std::string::npos);
  auto post_root = curl(url("/"), {"-X", "POST"});
  EXPECT_EQ(post_root.status, 405);
  EXPECT_NE(post_root.headers.find("\r\nallow: get,head"), std::string::npos);
  auto head = curl(url("/"), {"-I"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("content-length: 45"), std::string::npos) << head.headers;
  // A second, right value behind a wrong first one does not count: two Authorization heads
  // are refused as ambiguous, whichever comes first.
  EXPECT_EQ(curl(url("/api/devices"), {"-X", "POST", "-H", "Authorization: Bearer x", "-H", "Authorization: Bearer " + token_})
                .status,
            400);
}

TEST_F(LinkHttp, TaskRoutesReadTheBodyBeforeTheToken) {
  reply("scrcpy_link_task_save",
        {{"task", {{"name", "Tap"}, {"description", "d"}, {"code", "print(1)"}, {"runMode", "manual"},
                   {"cronExpression", ""}, {"deviceIds", Json::array({"S1"})}, {"runOnAllDevices", false}}}});
  start();
  struct Case {
    std::vector<std::string> options;
    bool token;
    int status;
    std::string body;
  } cases[] = {
      {{"--data-binary", "{}"}, false, 415, "Expected request with `Content-Type: application/json`"},
      {{"-H", "Content-Type: text/plain", "--data-binary", "{}"}, true, 415, "Expected request with `Content-Type: application/json`"},
      {{"-H", "Content-Type: application/json", "--data-binary", "{"}, false, 400, "Failed to parse the request body as JSON: "},
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"id":"1"})"}, false, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"id":1,"id":2})"}, true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"id":1.5})"}, true, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {{"-H", "Content-Type: application/json", "--data-binary", "{}"}, false, 401, R"({"code":-1,"msg":"Unauthorized"})"},
      {{"-H", "Content-Type: application/json", "--data-binary", "{}"}, true, 400, R"({"code":-1,"msg":"Missing task id"})"},
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"id":null,"x":1})"}, true, 400, R"({"code":-1,"msg":"Missing task id"})"},
      {{"-H", "Content-Type: application/json", "--data-binary", R"({"id":999})"}, true, 404, R"({"code":-1,"msg":"Task not found"})"},
      {{"-H", "Content-Type: application/vnd.x+json; charset=utf-8", "--data-binary", R"([999,null,null])"}, true, 404,
       R"({"code":-1,"msg":"Task not found"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> o{"-X", "POST"};
    o.insert(o.end(), c.options.begin(), c.options.end());
    auto r = curl(url("/api/task/get"), c.token ? auth(o) : o);
    EXPECT_EQ(r.status, c.status) << c.options.back();
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.options.back() << " → " << r.body;
  }
  auto task = post_json("/api/task/get", R"({"id":1})");
  EXPECT_EQ(task.status, 200);
  auto got = json::parse(task.body);
  EXPECT_EQ(got["code"], 0);
  EXPECT_FALSE(got.contains("msg"));
  std::vector<std::string> keys;
  for (auto& [k, v] : got["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "code", "language", "runMode", "cronExpression",
                                            "deviceIds", "runOnAllDevices", "lastMinute", "createdAt", "updatedAt"}));
  auto list = json::parse(post_json("/api/task/list", "", true).body);
  ASSERT_EQ(list["data"].size(), 1u);
  keys.clear();
  for (auto& [k, v] : list["data"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "language", "runMode", "cronExpression",
                                            "deviceIds", "runOnAllDevices", "createdAt", "updatedAt"}));
  EXPECT_EQ(post_json("/api/task/history", R"({"id":999})").body, R"({"code":0,"data":[]})");
  // A change of the store shows at once, whether made here or by another writer of the file.
  reply("scrcpy_link_task_delete", {{"id", 1}});
  EXPECT_EQ(post_json("/api/task/list", "").body, R"({"code":0,"data":[]})");
  auto text = util::read_file(dir() / "scrcpy-link" / "store.json");
  util::write_file(dir() / "scrcpy-link" / "store.json", text.replace(text.find("\"tasks\": []"), 11, "\"tasks\": [{\"id\": 7, \"name\": \"n\", \"description\": \"\", \"code\": \"c\", \"language\": \"python\", \"runMode\": \"manual\", \"cronExpression\": \"\", \"deviceIds\": [], \"runOnAllDevices\": false, \"lastMinute\": \"\", \"createdAt\": \"\", \"updatedAt\": \"\"}]"));
  EXPECT_EQ(json::parse(post_json("/api/task/list", "").body)["data"][0]["id"], 7) << util::read_file(dir() / "scrcpy-link" / "store.json");
  reply("scrcpy_link_http_stop");
}

TEST_F(LinkHttp, DevicesAreTyped) {
  set("FAKE_ADB_DEVICES",
      "List of devices attached\nemulator-5554\tdevice\n192.168.1.7:5555\toffline\nR58M123\tunauthorized\nemulator-1:2\tdevice\n");
  start();
  auto r = curl(url("/api/devices"), auth({"-X", "POST"}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"data":[{"id":"emulator-5554","type":"emulator","path":null},)"
                    R"({"id":"192.168.1.7:5555","type":"wifi","path":null},{"id":"R58M123","type":"usb","path":null},)"
                    R"({"id":"emulator-1:2","type":"emulator","path":null}]})");
  set("FAKE_ADB_DEVICES", "List of devices attached\n\n");
  EXPECT_EQ(curl(url("/api/devices"), auth({"-X", "POST"})).body, R"({"code":0,"data":[]})");
  set("FAKE_ADB_FAIL", "devices");
  auto failed = curl(url("/api/devices"), auth({"-X", "POST"}));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"code":-1,"msg":"error: simulated failure of devices"})");
  reply("scrcpy_link_http_stop");
}

// A caller without the token cannot make the API hold a large body (nor wait for one): it is
// refused on the head; one that drips its head is cut off at the head's deadline.
TEST_F(LinkHttp, CallersWithoutTheTokenHoldNothingLarge) {
  start();
  for (std::string route : {"/api/task/get", "/api/devices"}) {
    const std::string head = "POST " + route + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000000\r\n\r\n";
    auto answer = halcyra::testing::exchange(port_, head, "Unauthorized", std::chrono::seconds(2));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << route << " -> " << answer;
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: *"), std::string::npos) << answer;
  }
  // A small body is still read first: its texts come before the token's.
  auto small = curl(url("/api/task/get"), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "{"});
  EXPECT_EQ(small.status, 400);
}

}  // namespace
}  // namespace halcyra::scrcpy_link
