// The element picker and the page recorder in a real chromium on an Xvfb display, against a
// page served on loopback: argument and no-session texts, a Ctrl-click picked once, the
// recorder's "open" and "input" steps, and the helpers' address rules.
#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "features/browser_cdp/session.hpp"
#include "features/rpa/web_scripts.hpp"
#include "features/rpa_triggers/browser_picker.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/xvfb.hpp"

namespace halcyra::rpa_triggers {
namespace {

using json::Json;

TEST(PickerAddresses, UrlChecksAndKeys) {
  for (const char* good : {"http://example.com", "https://a.b/c?d"}) EXPECT_TRUE(is_http_page_url(good));
  for (const char* bad : {"ftp://example.com", "example.com", "http://", "file:///tmp/x"})
    EXPECT_FALSE(is_http_page_url(bad)) << bad;
  EXPECT_EQ(page_url_key(" http://a.b/x/ "), "http://a.b/x");
  EXPECT_EQ(page_url_key("http://a.b/x/#top"), "http://a.b/x/");
  EXPECT_EQ(page_url_key("http://a.b/x#top"), page_url_key("http://a.b/x/"));
  EXPECT_FALSE(read_picked_element(Json{{"picked", {{"selector", "  "}}}}));
  EXPECT_FALSE(read_picked_element(Json{{"picked", "x"}}));
  auto e = read_picked_element(Json{{"picked", {{"selector", " #a "}, {"tag", 3}}}});
  ASSERT_TRUE(e);
  EXPECT_EQ(json::dump(json::encode(*e)), R"({"selector":"#a","tag":"","text":""})");
}

// A second DevTools connection to the page, as a user's hand.
Json in_page(browser_cdp::CdpSession& any, const std::string& script) {
  for (auto& tab : browser_cdp::session_list_tabs(any)) {
    if (tab.url.find("/page") == std::string::npos) continue;
    auto s = browser_cdp::session_connect_tab(any, tab);
    return s->evaluate(script);
  }
  return Json("no page tab");
}

TEST(BrowserPicker, PicksAnElementOnceAndRecordsThePage) {
  halcyra::testing::Xvfb x;
  ASSERT_TRUE(x.running()) << "Xvfb could not start";
  halcyra::testing::TestApp app(false);
  httplib::Server server;
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<html><body><button id="go">Go now</button>
      <div><span data-testid="hi">Hi</span><span>Other</span></div>
      <input id="name"></body></html>)", "text/html");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/page";

  auto call = [&](const std::string& command, const Json& args = Json::object()) {
    return app.invoke(command, args);
  };
  EXPECT_EQ(call("rpa_poll_element_picker").dump(), "null");
  EXPECT_EQ(call("rpa_stop_element_picker").dump(), "null");
  EXPECT_EQ(call("rpa_poll_recorder").dump(), "[]");
  EXPECT_EQ(call("rpa_set_recorder_paused", {{"paused", true}}).error, "录制还没有开始");
  EXPECT_EQ(call("rpa_start_element_picker", {{"url", "ftp://127.0.0.1/"}}).error,
            "拾取元素只接受 http 或 https 网址");

  auto started = call("rpa_start_element_picker", {{"url", "  " + url + "  "}});
  ASSERT_TRUE(started.ok) << started.error;
  auto hand = rpa::rpa_open_browser_session(app.app(), std::stop_token(), false);
  const char* ctrl_click = R"((() => {
    const el = document.querySelector('[data-testid=hi]');
    const r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true,
      clientX: r.left + 2, clientY: r.top + 2}));
    return true;
  })())";
  EXPECT_EQ(in_page(*hand, ctrl_click), Json(true));
  EXPECT_EQ(call("rpa_poll_element_picker").dump(),
            R"({"selector":"span[data-testid=\"hi\"]","tag":"span","text":"Hi"})");
  EXPECT_EQ(call("rpa_poll_element_picker").dump(), "null");
  EXPECT_EQ(call("rpa_stop_element_picker").dump(), "null");

  ASSERT_TRUE(call("rpa_start_recorder").ok);
  EXPECT_EQ(in_page(*hand, R"((() => { const i = document.getElementById('name');
    i.value = 'Zhang'; i.dispatchEvent(new Event('input', {bubbles: true}));
    i.value = 'Zhang San'; i.dispatchEvent(new Event('change', {bubbles: true})); return true; })())"),
            Json(true));
  Json steps = call("rpa_poll_recorder").value;
  std::vector<std::string> seen;
  for (const auto& s : steps) seen.push_back(s["kind"].get<std::string>() + " " + s["selector"].get<std::string>() + " " + s["text"].get<std::string>());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "open page " + url), seen.end()) << steps.dump();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "input #name Zhang San"), seen.end()) << steps.dump();
  EXPECT_EQ(call("rpa_set_recorder_paused", {{"paused", true}}).dump(), "null");
  EXPECT_EQ(call("rpa_stop_recorder").dump(), "null");

  // The browser goes with the display; the page server with the test.
  hand.reset();
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace halcyra::rpa_triggers
