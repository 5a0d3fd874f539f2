// Account login: the access-token store, the login address, the local callback listener, the
// code exchange and the token refresh, against a fake account service on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "features/account/callback_listener.hpp"
#include "features/account/commands.hpp"
#include "features/account/oauth.hpp"
#include "features/account/service_client.hpp"
#include "app/log.hpp"
#include "app/setup.hpp"
#include "net/http/executor.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::account {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::TestApp;

// A login address binds its callback port: each test's on a free port of its own (a test that
// wants another sets it), so tests running at once never meet on the fixed one.
const bool kFreeCallbackPorts = (::setenv("HALCYRA_OAUTH_CALLBACK_PORT", "0", 0), true);

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends request, ends the sending side, and reads the answer until the listener closes the
// connection.
std::string exchange_raw(int port, const std::string& request) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[512];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, std::size_t(n));
  ::close(fd);
  return answer;
}

// A fake account service whose token endpoint records each request body and answers
// with the given status and body.
struct AccountService {
  FakeService service;
  std::atomic<int> token_requests{0};
  std::string last_body;
  std::mutex mutex;
  int status = 200;
  std::string answer = R"({"data":{"accessToken":"at","refreshToken":"rt","expiresIn":7200,)"
                       R"("userId":"u1","username":"ann","email":"a@x","phone":5}})";
  std::unique_ptr<ScopedEnv> env;

  AccountService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      ++token_requests;
      {
        std::lock_guard<std::mutex> lock(mutex);
        last_body = req.body;
      }
      res.status = status;
      res.set_content(answer, "application/json");
    };
    service.on().Post("/api/v1/auth/oauth/token", handle);
    service.on().Post("/api/v1/auth/refresh-token", handle);
    env = std::make_unique<ScopedEnv>("HALCYRA_ACCOUNT_URL", service.start());
  }
  std::string body() {
    std::lock_guard<std::mutex> lock(mutex);
    return last_body;
  }
};

TEST(AuthTokenStore, HeaderFollowsSetAndClear) {
  TestApp t(false);
  struct Case {
    json::Json args;  // auth_set_access_token's arguments, or null for auth_clear
    json::Json header;
  };
  const Case cases[] = {
      {json::Json::object(), nullptr},
      {{{"accessToken", "tok"}}, "Bearer tok"},
      {{{"accessToken", "tok"}, {"tokenType", " bEaReR "}}, "Bearer tok"},
      {{{"accessToken", " spaced "}, {"tokenType", "MAC"}}, "MAC  spaced "},
      {{{"accessToken", "t2"}}, "MAC t2"},                       // type kept
      {{{"accessToken", "t3"}, {"tokenType", "  "}}, "MAC t3"},  // blank type kept
      {{{"accessToken", "t4"}, {"tokenType", "bearers"}}, "bearers t4"},
      {{{"accessToken", "t5"}, {"tokenType", "Token\u3000"}}, "Token t5"},
      {{{"accessToken", "\u3000 \t"}}, nullptr},  // blank token removes
      {{{"accessToken", "t6"}}, "Token t6"},
      {{{"tokenType", "Other"}}, nullptr},  // only a type: no token
      {{{"accessToken", "t7"}, {"tokenType", nullptr}}, "Other t7"},
      {nullptr, nullptr},                      // auth_clear
      {{{"accessToken", "t8"}}, "Bearer t8"},  // type back to Bearer
  };
  for (const auto& c : cases) {
    auto set =
        c.args.is_null() ? t.invoke("auth_clear") : t.invoke("auth_set_access_token", c.args);
    ASSERT_TRUE(set.ok) << set.error;
    EXPECT_EQ(set.value, nullptr);
    auto header = t.invoke("auth_get_authorization_header");
    EXPECT_EQ(header.value, c.header) << c.args.dump();
    // The network managers ask the same store for requests to the account service.
    auto seam = net::http::AccountAuthorization::of(t.app()).current();
    EXPECT_EQ(seam ? json::Json(*seam) : json::Json(nullptr), c.header) << c.args.dump();
  }
  auto wrong = t.invoke("auth_set_access_token", {{"accessToken", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error.find("invalid args `accessToken` for command `auth_set_access_token`"),
            std::string::npos);
}

TEST(AuthTokenStore, RequestsToTheAccountServiceCarryTheSignedInToken) {
  FakeService service;
  std::mutex mutex;
  std::vector<std::string> seen;
  service.on().Get("/api/me", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(req.get_header_value("Authorization"));
    res.set_content("{}", "application/json");
  });
  ScopedEnv account("HALCYRA_ACCOUNT_URL", service.start());
  TestApp t(false);
  auto send = [&] {
    auto r =
        t.invoke("http_send_request", {{"options", {{"url", service.base_url() + "/api/me"}}}});
    EXPECT_TRUE(r.ok) << r.error;
  };
  send();
  ASSERT_TRUE(
      t.invoke("auth_set_access_token", {{"accessToken", "tok"}, {"tokenType", "bearer"}}).ok);
  send();
  ASSERT_TRUE(t.invoke("auth_clear").ok);
  send();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "Bearer tok", ""}));
}

TEST(OAuthLoginUrl, EncodesCallbackAndStateExactly) {
  ScopedEnv account("HALCYRA_ACCOUNT_URL", "https://acc.example");
  TestApp t(false);
  const auto first = t.invoke("get_oauth_url");
  ASSERT_TRUE(first.ok) << first.error;
  // The port the login's listener holds.
  const std::uint16_t port = OAuthCallbackListener::of(t.app()).port();
  ASSERT_NE(port, 0);
  const std::string base =
      "https://acc.example/login?source=ferrowind&protocol=ferrowind&callbackUrl="
      "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fauth%2Fcallback";
  EXPECT_EQ(first.value, base);
  EXPECT_EQ(t.invoke("get_oauth_url", {{"state", nullptr}}).value, base);
  EXPECT_EQ(t.invoke("get_oauth_url", {{"state", ""}}).value, base + "&state=");
  EXPECT_EQ(t.invoke("get_oauth_url", {{"state", "a b&=/é-._~+"}}).value,
            base + "&state=a%20b%26%3D%2F%C3%A9-._~%2B");
}

TEST(OAuthCallbackUrl, OnlyTheApplicationsCallbacksAreAllowed) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"ferrowind://anything/at/all?x=1", true},
      {"FERROWIND-DEV://h:9/p", true},
      {"http://127.0.0.1:48291/auth/callback?code=1", true},
      {"http://localhost:1234/auth/callback", true},
      {"http://127.0.0.1:48291/auth/callback/", false},
      {"https://127.0.0.1:48291/auth/callback", false},
      {"http://evil.example/auth/callback", false},
      {"ferrowindx://a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_oauth_callback_url(util::parse_url(c.url)), c.allowed) << c.url;
}

TEST(OAuthCallbackListener, AnswersTheFixedPageAndStartsNothingForOtherTargets) {
  AccountService account;
  TestApp t(false);
  OAuthCallbackListener listener;
  ASSERT_TRUE(listener.start(t.app(), 0));
  ASSERT_TRUE(t.invoke("get_oauth_url", {{"state", "s"}}).ok);
  // The page's length is given, so the browser needs no end of the connection to see it whole.
  EXPECT_EQ(callback_page(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 109\r\n"
            "Connection: close\r\n\r\n<html><body><h3>Ferrowind 登录处理中</h3>"
            "<p>可以返回客户端查看登录状态。</p></body></html>");
  struct Case {
    const char* request;
    std::string answer;  // its start
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::string(callback_page())},
      {"GET /auth/callback HTTP/1.1\r\nHost: x\r\n\r\n", std::string(callback_page())},
      {"POST /auth/callbacks?code=1&state=s HTTP/1.0\r\n\r\n", std::string(callback_page())},
      // Heads the HTTP layer refuses, as every server of the back end does.
      {"GET /auth/callback?code=1&state=s HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /auth/callback?code=1&state=s HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 "},
      {"", ""},  // nothing sent, nothing answered
  };
  for (const Case& c : cases) {
    std::string answer = exchange_raw(listener.port(), c.request);
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << c.request;
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "");
    }
  }
  // None of them used the state: the callback that follows is the one exchanged.
  EXPECT_EQ(exchange_raw(listener.port(), "GET /auth/callback?code=ok&state=s HTTP/1.1\r\n"
                                          "Host: x\r\n\r\n"),
            callback_page());
  ASSERT_TRUE(t.events().wait_for(kLoginSuccessEvent));
  EXPECT_EQ(account.token_requests.load(), 1);
  EXPECT_NE(account.body().find(R"("code":"ok")"), std::string::npos) << account.body();
}

TEST(OAuthCallbackListener, FullLoginThroughTheListener) {
  AccountService account;
  ScopedEnv secret("HALCYRA_ACCOUNT_CLIENT_SECRET", "abc123-def456-ghi789");
  TestApp t(false);
  OAuthCallbackListener listener;
  ASSERT_TRUE(listener.start(t.app(), 0));
  ASSERT_TRUE(t.invoke("get_oauth_url", {{"state", "s 1"}}).ok);

  std::string answer = exchange_raw(
      listener.port(), "POST /auth/callback?code=c%2B1&state=s+1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer, callback_page());
  auto event = t.events().wait_for(kLoginSuccessEvent);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload,
            R"({"accessToken":"at","refreshToken":"rt","tokenType":"bearer","expiresIn":7200,)"
            R"("user":{"userId":"u1","username":"ann","email":"a@x","phone":null,"nickname":null,)"
            R"("avatarImageUrl":null,"userType":null,"verifyType":null}})");
  EXPECT_EQ(account.body(),
            R"({"code":"c+1","clientId":"ferrowind","clientSecret":"abc123-def456-ghi789",)"
            R"("state":"s 1"})");
  // The back end keeps no token of its own from the exchange.
  EXPECT_EQ(t.invoke("auth_get_authorization_header").value, nullptr);

  auto pending = t.invoke("oauth_take_pending_login");
  EXPECT_EQ(pending.dump(), event->payload);
  EXPECT_EQ(t.invoke("oauth_take_pending_login").value, nullptr);
}

// Sends the pieces as segments of their own, a moment apart, and reads the answer until the
// listener closes the connection.
std::string exchange_in_pieces(int port, const std::vector<std::string>& pieces) {
  int fd = connect_loopback(port);
  if (fd < 0) return "<no connection>";
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (const std::string& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, std::size_t(n));
  ::close(fd);
  return answer;
}

// A browser's callback whose head comes in several segments, or whose code is longer than a
// first read of 2,048 bytes would hold, is read whole and exchanged.
TEST(OAuthCallbackListener, ACallbackInSeveralSegmentsOrWithALongCodeIsExchanged) {
  AccountService account;
  TestApp t(false);
  OAuthCallbackListener listener;
  ASSERT_TRUE(listener.start(t.app(), 0));
  auto request = [](const std::string& code, const std::string& state) {
    return "GET /auth/callback?code=" + code + "&state=" + state +
           " HTTP/1.1\r\nHost: 127.0.0.1:48291\r\nUser-Agent: Mozilla/5.0\r\n"
           "Accept: text/html\r\n\r\n";
  };
  // Cut into pieces at the offsets.
  auto cut = [](const std::string& text, std::vector<std::size_t> at) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    at.push_back(text.size());
    for (std::size_t to : at) pieces.push_back(text.substr(from, to - from)), from = to;
    return pieces;
  };
  const std::string long_code(2150, 'k');  // 2.1 KB
  struct Case {
    const char* what;
    std::string code, state;
    std::vector<std::size_t> cuts;
    bool blank_line_alone = false;  // the head's last CR LF in a write of its own
  } cases[] = {
      {"two writes, the first inside the query", "c2", "two", {28}},
      {"two writes, the first the request line", "c3", "line", {50}},
      {"a 2.1 KB code in one write", long_code, "long", {}},
      {"a 2.1 KB code in three writes", long_code, "long3", {1000}, true},
  };
  int exchanged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(t.invoke("get_oauth_url", {{"state", c.state}}).ok);
    const std::string whole = request(c.code, c.state);
    std::vector<std::size_t> cuts = c.cuts;
    if (c.blank_line_alone) cuts.push_back(whole.size() - 2);
    EXPECT_EQ(exchange_in_pieces(listener.port(), cut(whole, cuts)), callback_page());
    ++exchanged;
    for (int i = 0; i < 500 && account.token_requests.load() < exchanged; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(account.token_requests.load(), exchanged);
    EXPECT_NE(account.body().find(R"({"code":")" + c.code + R"(",)"), std::string::npos);
    EXPECT_NE(account.body().find(R"("state":")" + c.state + R"("})"), std::string::npos);
  }
}

TEST(OAuthCallback, ReplayedOrForeignStatesAreRefused) {
  AccountService account;
  TestApp t(false);
  ASSERT_TRUE(t.invoke("get_oauth_url", {{"state", "mine"}}).ok);
  const std::string url = "ferrowind://oauth/callback?code=1&state=mine";
  oauth_handle_callback(t.app(), url);
  EXPECT_EQ(account.token_requests.load(), 1);

  for (const std::string& again : {url, std::string("ferrowind://cb?code=1&state=theirs")}) {
    try {
      oauth_handle_callback(t.app(), again);
      ADD_FAILURE() << "accepted " << again;
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "unknown or already used state in callback url");
    }
  }
  EXPECT_EQ(account.token_requests.load(), 1);
  EXPECT_EQ(t.events().events().size(), 1u);  // only the first login's success
}

TEST(OAuthCallback, MalformedCallbacksAndFailedExchanges) {
  AccountService account;
  TestApp t(false);
  for (const char* state : {"a", "b", "c", "d"})
    ASSERT_TRUE(t.invoke("get_oauth_url", {{"state", state}}).ok);
  auto failure_of = [&](const std::string& url) -> std::string {
    try {
      oauth_handle_callback(t.app(), url);
      return "";
    } catch (const util::Error& e) {
      return e.what();
    }
  };
  // Not a callback of ours: nothing at all.
  EXPECT_EQ(failure_of("https://127.0.0.1/auth/callback?code=1&state=a"), "");
  EXPECT_EQ(failure_of("ferrowind://cb?state=a"), "missing code in callback url");
  EXPECT_EQ(failure_of("ferrowind://cb?code=a"), "missing state in callback url");
  EXPECT_EQ(failure_of("not a url").rfind("invalid callback url: ", 0), 0u);
  EXPECT_EQ(account.token_requests.load(), 0);
  EXPECT_TRUE(t.events().events().empty());

  account.status = 401;
  account.answer = R"({"message":"bad code"})";
  EXPECT_EQ(failure_of("ferrowind://cb?code=1&state=a"), "exchange token failed: bad code");
  account.answer = R"({"message":7})";
  EXPECT_EQ(failure_of("ferrowind://cb?code=1&state=b"), "exchange token failed: unknown error");
  account.status = 500;
  account.answer = "<html>oops</html>";
  EXPECT_EQ(failure_of("ferrowind://cb?code=1&state=c").rfind("parse token response failed: ", 0),
            0u);
  account.status = 200;
  account.answer = R"({"nodata":1})";
  EXPECT_EQ(failure_of("ferrowind://cb?code=1&state=d"), "missing token response data");

  auto events = t.events().events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, kLoginErrorEvent);
  EXPECT_EQ(events[0].payload, R"({"message":"exchange token failed: bad code"})");
  EXPECT_EQ(t.invoke("oauth_take_pending_login").value, nullptr);
}

TEST(OAuthCallbackListener, AnIdleConnectionDoesNotHoldBackLogins) {
  TestApp t(false);
  OAuthCallbackListener listener(std::chrono::milliseconds(200));
  ASSERT_TRUE(listener.start(t.app(), 0));
  int idle = connect_loopback(listener.port());
  ASSERT_GE(idle, 0);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange_raw(listener.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), callback_page());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
  ::close(idle);
}

TEST(OAuthCallbackListener, IdleConnectionsAreServedBesideTheCallback) {
  TestApp t(false);
  OAuthCallbackListener listener;  // the real read deadline
  ASSERT_TRUE(listener.start(t.app(), 0));
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(connect_loopback(listener.port()));
  // The helper gives up after 5 s; one idle connection after another would take a minute.
  EXPECT_EQ(exchange_raw(listener.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), callback_page());
  for (int fd : idle) ::close(fd);
}

TEST(OAuthCallbackPort, TheVariableNamesAPortOrTheFixedOneIsUsed) {
  struct Case {
    const char* setting;
    std::uint16_t port;
  } cases[] = {{"8080", 8080},
               {" 8080 ", 8080},
               {"+8080", 8080},
               {"0", 0},
               {"65535", 65535},
               {"65536", kOAuthCallbackPort},
               {"-1", kOAuthCallbackPort},
               {"", kOAuthCallbackPort},
               {"80a", kOAuthCallbackPort},
               {"http", kOAuthCallbackPort}};
  for (const auto& c : cases) {
    ScopedEnv port("HALCYRA_OAUTH_CALLBACK_PORT", c.setting);
    EXPECT_EQ(oauth_callback_port(), c.port) << "'" << c.setting << "'";
  }
}

// The callback port held by another user at start: the start-up step logs the bind failure and
// the application goes on; no login address is answered while the port is another's (its
// holder would receive the code and state), and the refusal names the port; once the port is
// free the next login address binds it, and the deep link brings a login back meanwhile.
TEST(OAuthCallbackListener, APortAnotherUserHoldsGivesNoLoginAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  AccountService account;
  const std::uint16_t held_port = static_cast<std::uint16_t>(testing::free_loopback_port());
  auto foreign = std::make_unique<testing::ForeignListener>(held_port);
  ASSERT_TRUE(foreign->listening());
  const std::string port = std::to_string(held_port);
  ScopedEnv callback_port("HALCYRA_OAUTH_CALLBACK_PORT", port.c_str());
  TestApp t(false);
  const auto log_file = t.data_dir() / "oauth.log";
  ASSERT_FALSE(app::log::logger_installed());
  app::log::install_file_logger(log_file, true);
  app::StartupSteps steps;
  register_account_startup(steps);
  for (const auto* step : steps.in_phase(app::StartupPhase::Late))
    if (step->name == "oauth callback listener") step->run(t.app());
  auto& listener = OAuthCallbackListener::of(t.app());
  EXPECT_EQ(listener.port(), 0);

  auto refused = t.invoke("get_oauth_url", {{"state", "s1"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.rfind("登录回调端口 " + port + " 无法监听：", 0), 0u) << refused.error;
  EXPECT_TRUE(foreign->requests().empty());
  foreign.reset();
  auto r = t.invoke("get_oauth_url", {{"state", "s2"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(listener.port(), held_port);
  EXPECT_EQ(r.value, build_oauth_login_url(std::string("s2"), held_port));

  steps.deep_link_handler()(t.app(), "ferrowind://cb?code=c&state=s2");
  EXPECT_TRUE(t.events().wait_for(kLoginSuccessEvent));
  EXPECT_EQ(account.token_requests.load(), 1);
  app::log::uninstall_logger();
  const std::string text = util::read_file(log_file);
  EXPECT_NE(text.find("[ERROR] dev oauth callback server bind failed: "), std::string::npos) << text;
}

TEST(OAuthStartup, ListenerStepAndDeepLinksReachTheHandler) {
  AccountService account;
  ScopedEnv port("HALCYRA_OAUTH_CALLBACK_PORT", "0");
  TestApp t(false);
  app::StartupSteps steps;
  register_account_startup(steps);
  const app::StartupStep* listener_step = nullptr;
  for (const auto* step : steps.in_phase(app::StartupPhase::Late))
    if (step->name == "oauth callback listener") listener_step = step;
  ASSERT_NE(listener_step, nullptr);
  EXPECT_EQ(listener_step->rank, 20);
  listener_step->run(t.app());
  EXPECT_NE(OAuthCallbackListener::of(t.app()).port(), 0);

  ASSERT_TRUE(t.invoke("get_oauth_url", {{"state", "dl"}}).ok);
  ASSERT_TRUE(steps.deep_link_handler());
  steps.deep_link_handler()(t.app(), "ferrowind-dev://any/path?code=x&state=dl");
  EXPECT_EQ(account.token_requests.load(), 1);
  EXPECT_TRUE(t.events().wait_for(kLoginSuccessEvent));
}

TEST(OAuthRefresh, ExchangesTheRefreshToken) {
  AccountService account;
  TestApp t(false);
  struct Case {
    int status;
    std::string answer;
    bool ok;
    std::string expected;  // the result, or the rejection text (a prefix for parse failures)
  };
  const Case cases[] = {
      {200,
       R"({"data":{"accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresIn":60}})",
       true, R"({"accessToken":"a","refreshToken":"r","tokenType":"Bearer","expiresIn":60})"},
      {200, R"({"data":{"accessToken":"a","expiresIn":3600.5}})", true,
       R"({"accessToken":"a","refreshToken":"","tokenType":"bearer","expiresIn":3600})"},
      {200, R"({"data":null})", true,
       R"({"accessToken":"","refreshToken":"","tokenType":"bearer","expiresIn":3600})"},
      {200, R"({"data":{"expiresIn":-5}})", true,
       R"({"accessToken":"","refreshToken":"","tokenType":"bearer","expiresIn":-5})"},
      {200, R"([1])", false, "missing refresh token response data"},
      {401, R"({"message":"expired"})", false, "refresh token failed: expired"},
      {401, R"({"message":1})", false, "refresh token failed: unknown error"},
      {502, "<html>bad gateway</html>", false, "parse refresh token response failed: "},
  };
  for (const auto& c : cases) {
    account.status = c.status;
    account.answer = c.answer;
    auto r = t.invoke("oauth_refresh_token", {{"refreshToken", " rt "}});
    ASSERT_EQ(r.ok, c.ok) << c.answer << " " << r.error;
    if (c.ok)
      EXPECT_EQ(r.dump(), c.expected);
    else
      EXPECT_EQ(r.error.rfind(c.expected, 0), 0u) << r.error;
  }
  EXPECT_EQ(json::parse(account.body())["refreshToken"], " rt ");
  EXPECT_EQ(json::parse(account.body())["clientId"], "ferrowind");

  ScopedEnv nowhere("HALCYRA_ACCOUNT_URL", "http://127.0.0.1:1");
  auto down = t.invoke("oauth_refresh_token", {{"refreshToken", "x"}});
  EXPECT_EQ(down.error.rfind("refresh token request failed: ", 0), 0u) << down.error;
}

}  // namespace
}  // namespace halcyra::account
