// The page side of the bridge: the one-time launch address and the session cookie it sets,
// which pages of the bridge's own origin call with instead of the token, the page API script
// every served page loads first, and a real headless Chromium running a page against it.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "config/assets.hpp"
#include "program/bridge.hpp"
#include "program/page_api.hpp"
#include "program/register.hpp"
#include "platform/process/child_process.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/child_temporary.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::program {
namespace {

using namespace std::chrono_literals;

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// A front end of the test's own: key → file text.
class TestFrontend {
 public:
  explicit TestFrontend(std::vector<std::pair<std::string, std::string>> files) {
    std::sort(files.begin(), files.end());
    for (auto& [key, text] : files) {
      keys_.push_back(key);
      stored_.push_back(brotli(text));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) table_.entries.push_back({keys_[i], stored_[i]});
    provider_ = std::make_unique<config::AssetProvider>(table_);
  }
  const config::AssetProvider& provider() const { return *provider_; }

 private:
  std::vector<std::string> keys_, stored_;
  config::AssetTable table_;
  std::unique_ptr<config::AssetProvider> provider_;
};

class PageApiTest : public ::testing::Test {
 protected:
  PageApiTest() { register_ipc_commands(table_); }

  void start(const TestFrontend& frontend) {
    invoker_ = std::make_unique<ipc::Invoker>(app(), table_);
    BridgeOptions options;
    options.assets = &frontend.provider();
    bridge_ = std::make_unique<Bridge>(app(), *invoker_, options);
    bridge_->start();
  }

  app::App& app() { return test_app_.app(); }
  Bridge& bridge() { return *bridge_; }
  std::string origin() { return bridge_->url(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge_->port());
    c.set_read_timeout(10, 0);
    return c;
  }

  // Opens the launch address as a browser would; answers the session cookie's value.
  std::string launch() {
    std::string path = bridge_->launch_url().substr(origin().size());
    auto opened = client().Get(path.c_str());
    EXPECT_TRUE(opened);
    if (!opened) return {};
    EXPECT_EQ(opened->status, 303);
    std::string cookie = opened->get_header_value("Set-Cookie");
    std::size_t equals = cookie.find('='), end = cookie.find(';');
    return cookie.substr(equals + 1, end - equals - 1);
  }

  halcyra::testing::TestApp test_app_;
  ipc::CommandTable table_;
  std::unique_ptr<ipc::Invoker> invoker_;
  std::unique_ptr<Bridge> bridge_;
};

const TestFrontend& plain_frontend() {
  static TestFrontend frontend({{"/index.html", "<!doctype html><html><head><title>x</title></head>"
                                                "<body>page</body></html>"},
                                {"/app.js", "console.log(1)"}});
  return frontend;
}

TEST(PageApiScript, GoesBeforeThePagesOwnScripts) {
  std::string tag = "<script src=\"/__ferrowind/ipc.js\"></script>";
  struct Case {
    std::string html, expected;
  } cases[] = {
      {"<html><head><script>a()</script></head>", "<html><head>" + tag + "<script>a()</script></head>"},
      {"<HTML><HEAD lang=\"en\"><title>t</title>", "<HTML><HEAD lang=\"en\">" + tag + "<title>t</title>"},
      {"<body><header>h</header><script>b()</script>", tag + "<body><header>h</header><script>b()</script>"},
      {"<!doctype html><title>t</title>", "<!doctype html>" + tag + "<title>t</title>"},
      {"<!DOCTYPE html>\n<html lang=\"en\"><body>", "<!DOCTYPE html>\n<html lang=\"en\">" + tag + "<body>"},
      {"", tag},
  };
  for (const auto& c : cases) EXPECT_EQ(with_page_api(c.html), c.expected) << c.html;
}

TEST_F(PageApiTest, LaunchAddressWorksOnceAndSetsAStrictHttpOnlyCookie) {
  start(plain_frontend());
  std::string launch_url = bridge().launch_url();
  ASSERT_EQ(launch_url.rfind(origin() + "/__ferrowind/launch?code=", 0), 0u) << launch_url;
  EXPECT_EQ(launch_url.find(bridge().token()), std::string::npos);
  std::string path = launch_url.substr(origin().size());

  // A look at the address first (a link preview, a mail scanner): answered, nothing spent.
  for (int look = 0; look < 2; ++look) {
    auto looked = client().Head(path.c_str());
    ASSERT_TRUE(looked);
    EXPECT_EQ(looked->status, 200);
    EXPECT_FALSE(looked->has_header("Set-Cookie"));
  }
  EXPECT_EQ(bridge().launch_url(), launch_url);

  auto opened = client().Get(path.c_str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  EXPECT_EQ(opened->get_header_value("Location"), "/");
  std::string cookie = opened->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("ferrowind_session=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(bridge().token()), std::string::npos);
  EXPECT_EQ(bridge().launch_url(), "");

  // Used once: the same address, and a guessed one, open nothing.
  for (const std::string& again : {path, std::string("/__ferrowind/launch?code="),
                                   std::string("/__ferrowind/launch")}) {
    auto refused = client().Get(again.c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << again;
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
  }
}

TEST_F(PageApiTest, SessionCookieCallsOnlyFromTheBridgesOwnOrigin) {
  start(plain_frontend());
  // Before the launch no cookie value works, not even an empty one.
  {
    auto refused = client().Post("/invoke/greet", {{"Cookie", "ferrowind_session="}, {"Origin", origin()}},
                                 "{\"name\":\"a\"}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
  }
  std::string session = launch();
  ASSERT_FALSE(session.empty());
  std::string cookie = "other=1; ferrowind_session=" + session;
  std::string wrong = session;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  std::string other_origin = "http://127.0.0.1:" + std::to_string(bridge().port() + 1);
  struct Case {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"own page", {{"Cookie", cookie}, {"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"own page, no fetch metadata", {{"Cookie", cookie}, {"Origin", origin()}}, 200},
      {"another port on the same host", {{"Cookie", cookie}, {"Origin", other_origin}}, 401},
      {"same-site fetch metadata", {{"Cookie", cookie}, {"Origin", origin()}, {"Sec-Fetch-Site", "same-site"}}, 401},
      {"no Origin on a POST", {{"Cookie", cookie}}, 401},
      {"a null Origin", {{"Cookie", cookie}, {"Origin", "null"}}, 401},
      {"a wrong cookie", {{"Cookie", "ferrowind_session=" + wrong}, {"Origin", origin()}}, 401},
      {"a wrong bearer beside the cookie",
       {{"Cookie", cookie}, {"Origin", origin()}, {"Authorization", "Bearer x"}}, 401},
  };
  for (const auto& c : cases) {
    auto reply = client().Post("/invoke/greet", c.headers, "{\"name\":\"a\"}", "application/json");
    ASSERT_TRUE(reply) << c.what;
    EXPECT_EQ(reply->status, c.status) << c.what;
  }
  // The event stream: a same-origin GET carries no Origin.
  for (auto [headers, status] :
       std::vector<std::pair<httplib::Headers, int>>{
           {{{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, 401},
           {{{"Cookie", cookie}, {"Origin", other_origin}}, 401},
       }) {
    auto reply = client().Get("/events", headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
  }
}

TEST_F(PageApiTest, PagesLoadTheScriptWhichHoldsNoSecret) {
  start(plain_frontend());
  auto page = client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<head><script src=\"/__ferrowind/ipc.js\"></script><title>"), std::string::npos)
      << page->body;
  auto script = client().Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "console.log(1)");
  auto api = client().Get("/__ferrowind/ipc.js");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_EQ(api->get_header_value("Content-Type"), "text/javascript");
  // Without a session the script also shows why the page's calls are refused.
  EXPECT_EQ(api->body.substr(0, page_api_script().size()), page_api_script());
  EXPECT_NE(api->body.find("This page has no session"), std::string::npos);
  EXPECT_EQ(api->body.find(bridge().token()), std::string::npos);
}

// A browser that lost its session comes back through a fresh launch address, which only the
// token gets; pages of other origins are told, by name, that the bridge takes no call of theirs.
TEST_F(PageApiTest, AFreshLaunchAddressBringsABrowserBackAndOtherOriginsAreToldWhy) {
  start(plain_frontend());
  const httplib::Headers with_token = {{"Authorization", "Bearer " + bridge().token()}};
  auto open_session = [&](const std::string& url) {
    auto opened = client().Get(url.substr(origin().size()).c_str());
    EXPECT_TRUE(opened && opened->status == 303) << url;
    std::string cookie = opened ? opened->get_header_value("Set-Cookie") : "";
    return cookie.substr(0, cookie.find(';'));
  };
  auto greet_with = [&](const std::string& cookie) {
    auto reply = client().Post("/invoke/greet", {{"Cookie", cookie}, {"Origin", origin()}},
                               R"({"name":"a"})", "application/json");
    return reply ? reply->status : -1;
  };
  auto script_with = [&](const std::string& cookie) {
    auto script = client().Get("/__ferrowind/ipc.js", {{"Cookie", cookie}});
    return script ? script->body : std::string();
  };

  std::string first_url = bridge().launch_url();
  struct Mint {
    const char* what;
    httplib::Headers headers;
    int status;
  };
  const Mint mints[] = {
      {"no token", {}, 401},
      {"a wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"a cookie alone", {{"Cookie", "ferrowind_session=x"}, {"Origin", origin()}}, 401},
      {"the token from a page of another origin",
       {{"Authorization", "Bearer " + bridge().token()}, {"Origin", "http://127.0.0.1:1"}},
       401},
  };
  for (const auto& m : mints) {
    auto refused = client().Post("/__ferrowind/launch", m.headers, "", "text/plain");
    ASSERT_TRUE(refused) << m.what;
    EXPECT_EQ(refused->status, m.status) << m.what;
  }
  auto minted = client().Post("/__ferrowind/launch", with_token, "", "text/plain");
  ASSERT_TRUE(minted);
  ASSERT_EQ(minted->status, 200) << minted->body;
  std::string second_url = json::parse(minted->body).get<std::string>();
  ASSERT_EQ(second_url.rfind(origin() + "/__ferrowind/launch?code=", 0), 0u) << second_url;
  EXPECT_NE(second_url, first_url);

  // Both addresses work, once each, and each opens a session of its own (two browsers).
  std::string first = open_session(first_url);
  std::string second = open_session(second_url);
  EXPECT_NE(first, second);
  EXPECT_EQ(greet_with(first), 200);
  EXPECT_EQ(greet_with(second), 200);
  EXPECT_EQ(greet_with("ferrowind_session=lost"), 401);
  EXPECT_EQ(client().Get(second_url.substr(origin().size()).c_str())->status, 403);
  EXPECT_EQ(script_with(second), page_api_script());
  EXPECT_NE(script_with("ferrowind_session=lost").find("This page has no session"),
            std::string::npos);

  // Other origins: a call with the valid token, and the preflight a browser sends first.
  const std::string other = "http://127.0.0.1:" + std::to_string(bridge().port() == 1 ? 2 : 1);
  const std::string refusal_text =
      " are not taken: the bridge answers only pages of its own origin " + origin() +
      " and callers without an Origin (scripts, with the token)";
  struct Foreign {
    const char* what;
    std::string method;
    std::string page_origin;
    int status;
    std::string body;
  };
  const Foreign foreign[] = {
      {"a call with the token", "POST", other, 403,
       json::dump(json::Json("calls from pages of " + other + refusal_text))},
      {"a call from another site", "POST", "https://example.com", 403,
       json::dump(json::Json("calls from pages of https://example.com" + refusal_text))},
      {"the preflight", "OPTIONS", other, 403,
       json::dump(json::Json("calls from pages of " + other + refusal_text))},
      {"a preflight from the own origin", "OPTIONS", origin(), 204, ""},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.what);
    httplib::Headers headers = with_token;
    headers.emplace("Origin", f.page_origin);
    if (f.method == "OPTIONS") headers.emplace("Access-Control-Request-Method", "POST");
    httplib::Request request;
    request.method = f.method;
    request.path = "/invoke/greet";
    request.headers = headers;
    if (f.method == "POST") {
      request.body = R"({"name":"a"})";
      request.set_header("Content-Type", "application/json");
    }
    auto reply = client().send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, f.status);
    EXPECT_EQ(reply->body, f.body);
    EXPECT_FALSE(reply->has_header("Access-Control-Allow-Origin"));
  }
}

// ---- a real browser ----

std::optional<std::filesystem::path> chromium() {
  for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
    if (auto found = platform::find_on_path(name)) return found;
  return std::nullopt;
}

// The page under test: calls greet, listens to an event of its window, sees a rejection,
// reports what it saw through an event, then goes to a page of another origin.
std::string test_page() {
  return R"HTML(<!doctype html><html><head><title>t</title><script>
(async () => {
  const out = { hasApi: typeof window.ferrowind === 'object' && window.ferrowind !== null };
  try {
    out.label = ferrowind.label;
    out.greeting = await ferrowind.invoke('greet', { name: 'page' });
    let got;
    const arrived = new Promise(r => { got = r; });
    const unlisten = await ferrowind.listen('page-test-ping', e => got(e));
    await ferrowind.invoke('plugin:event|emit_to', { target: 'main', event: 'page-test-ping', payload: { n: 7 } });
    out.event = await arrived;
    unlisten();
    try { await ferrowind.invoke('greet', { name: 5 }); out.rejected = null; } catch (e) { out.rejected = e; }
    out.href = location.href;
    out.html = document.documentElement.outerHTML;
    out.script = await (await fetch('/__ferrowind/ipc.js')).text();
    out.cookie = document.cookie;
  } catch (e) { out.error = String(e); }
  try { await ferrowind.invoke('plugin:event|emit', { event: 'page-test-result', payload: out }); } catch (e) {}
  location.href = window.OTHER_ORIGIN + '/other.html';
})();
</script></head><body>page</body></html>)HTML";
}

// A page of another origin on the same host: tries to call the bridge and read its events
// with the browser's cookie, then reports to its own server.
std::string other_page(const std::string& bridge) {
  return R"HTML(<!doctype html><html><head><script>
const BRIDGE = ')HTML" + bridge + R"HTML(';
(async () => {
  const r = { hasApi: typeof window.ferrowind };
  try {
    const res = await fetch(BRIDGE + '/invoke/plugin%3Aevent%7Cemit', { method: 'POST', mode: 'no-cors',
      credentials: 'include', headers: { 'Content-Type': 'text/plain' },
      body: JSON.stringify({ event: 'other-origin-ran', payload: 1 }) });
    r.simple = res.type;
  } catch (e) { r.simple = 'error'; }
  try {
    const res = await fetch(BRIDGE + '/invoke/plugin%3Aevent%7Cemit', { method: 'POST', credentials: 'include',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ event: 'other-origin-ran', payload: 2 }) });
    r.cors = res.status;
  } catch (e) { r.cors = 'error'; }
  r.events = await new Promise(done => {
    const s = new EventSource(BRIDGE + '/events', { withCredentials: true });
    s.onopen = () => { s.close(); done('open'); };
    s.onerror = () => { s.close(); done('error'); };
    setTimeout(() => { s.close(); done('timeout'); }, 3000);
  });
  await fetch('/report', { method: 'POST', body: JSON.stringify(r) });
})();
</script></head><body>other</body></html>)HTML";
}

TEST_F(PageApiTest, HeadlessChromiumCallsAndListensThroughTheLaunchedSession) {
  auto browser = chromium();
  ASSERT_TRUE(browser) << "chromium is not installed (scripts/install-deps installs it)";

  // The other origin: a loopback server of the test's own.
  halcyra::testing::FakeService other;
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<std::string> report;
  std::string bridge_origin_holder;
  other.on().Get("/other.html", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(other_page(bridge_origin_holder), "text/html");
  });
  other.on().Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    report = req.body;
    reported.notify_all();
    res.set_content("ok", "text/plain");
  });
  std::string other_origin = other.start();

  std::string page = test_page();
  page.replace(page.find("<script>"), 8, "<script>window.OTHER_ORIGIN = '" + other_origin + "';");
  TestFrontend frontend({{"/index.html", page}});
  start(frontend);
  bridge_origin_holder = origin();

  std::string launch_url = bridge().launch_url();
  halcyra::testing::TempDir profile;
  platform::ChildOptions options;
  options.argv = {browser->string(), "--headless=new", "--no-sandbox", "--disable-gpu",
                  "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                  "--user-data-dir=" + profile.path().string(), launch_url};
  options.discard_output = true;
  halcyra::testing::TempDir browser_temporary;
  halcyra::testing::give_child_temporary(options, browser_temporary.path());
  auto child = platform::ChildProcess::spawn(options);

  auto result = test_app_.events().wait_for("page-test-result", 60s);
  {
    std::unique_lock<std::mutex> lock(mutex);
    reported.wait_for(lock, 60s, [&] { return report.has_value(); });
  }
  child.kill_group(SIGKILL);
  child.wait();

  ASSERT_TRUE(result) << "the page never reported";
  json::Json out = json::parse(result->payload);
  EXPECT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out["hasApi"], true);
  EXPECT_EQ(out["label"], "main");
  EXPECT_EQ(out["greeting"], "Hello, page! You've been greeted from the back end!");
  EXPECT_EQ(out["event"], (json::Json{{"event", "page-test-ping"}, {"payload", {{"n", 7}}}}));
  EXPECT_TRUE(out["rejected"].is_string()) << out["rejected"].dump();
  // After the launch the address is the front end's, and nothing the page can see holds the
  // token, the launch code or the session.
  EXPECT_EQ(out["href"], origin() + "/");
  EXPECT_EQ(out["cookie"], "");
  std::string launch_code = launch_url.substr(launch_url.find("code=") + 5);
  for (const char* key : {"href", "html", "script"}) {
    std::string seen = out[key].get<std::string>();
    EXPECT_EQ(seen.find(bridge().token()), std::string::npos) << key;
    EXPECT_EQ(seen.find(launch_code), std::string::npos) << key;
  }

  ASSERT_TRUE(report) << "the page of another origin never reported";
  json::Json seen = json::parse(*report);
  EXPECT_EQ(seen["hasApi"], "undefined");
  EXPECT_EQ(seen["cors"], "error") << seen.dump();
  EXPECT_EQ(seen["events"], "error") << seen.dump();
  for (const auto& event : test_app_.events().events())
    EXPECT_NE(event.name, "other-origin-ran") << event.payload;

  // No log line of the run carries the token.
  std::filesystem::path log = test_app_.data_dir() / "logs" / "ferrowind.log";
  if (std::filesystem::exists(log)) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(bridge().token()), std::string::npos);
  }
}

}  // namespace
}  // namespace halcyra::program
