// The native browser view's commands with a recording window host and without one, the URLs
// and window features it reads, and the events it writes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/crawler/native_view.hpp"
#include "features/crawler/native_view_event.hpp"
#include "features/crawler/records.hpp"
#include "json/json.hpp"
#include "tests/features/crawler/crawler_fixture.hpp"
#include "util/error.hpp"

namespace halcyra::crawler {
namespace {

using test::CrawlerApp;

// ---- native browser view ------------------------------------------------------------

TEST(NativeView, BlankUrlsAndWindowFeatures) {
  const std::vector<std::pair<const char*, bool>> blanks = {
      {"", true},        {"  ", true},          {" About:Blank ", true}, {"about:blank?x=1", true},
      {"about:blank#top", true}, {"about:blankx", false}, {"about:srcdoc", false},
      {"https://a.example/", false}};
  for (const auto& [url, blank] : blanks) EXPECT_EQ(browser_is_blank_url(url), blank) << url;
  struct Case {
    std::optional<std::string> features;
    const char* parsed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"width":null,"height":null,"left":null,"top":null,"resizable":null})"},
      {"  ", R"({"width":null,"height":null,"left":null,"top":null,"resizable":null})"},
      {"width=500, height=0, left=-10, resizable",
       R"({"width":500,"height":null,"left":-10,"top":null,"resizable":null})"},
      {"resizable=YES", R"({"width":null,"height":null,"left":null,"top":null,"resizable":true})"},
      {"resizable=maybe,TOP=+7", R"({"width":null,"height":null,"left":null,"top":7,"resizable":true})"},
      {"resizable=no,screenX=3", R"({"width":null,"height":null,"left":3,"top":null,"resizable":false})"},
      {"innerWidth=300,width=200", R"({"width":200,"height":null,"left":null,"top":null,"resizable":null})"},
      {"width=12px,innerHeight=9223372036854775808,left=-",
       R"({"width":null,"height":null,"left":null,"top":null,"resizable":null})"},
      {"=5,,top=-9223372036854775808",
       R"({"width":null,"height":null,"left":null,"top":-9223372036854775808,"resizable":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::dump(json::encode(parse_window_features(c.features))), c.parsed)
        << c.features.value_or("(none)");
  CrawlerApp app;
  EXPECT_EQ(app.invoke("browserIsBlankUrl", json::Json{{"url", "ABOUT:BLANK"}}).dump(), "true");
  EXPECT_EQ(app.invoke("browserParseWindowFeatures", json::Json{{"features", "width=5"}}).value["width"], 5);
  EXPECT_EQ(app.invoke("browserParseWindowFeatures").value["width"], nullptr);
}

// A host that records what the view asks of it.
struct RecordingHost : NativeViewHost {
  std::vector<std::string> calls;
  bool has_main = true, has_view = false;
  bool exists(const std::string& label) override {
    return label == "main" ? has_main : label == kNativeHostLabel && has_view;
  }
  double scale_factor(const std::string&) override { return 2; }
  std::pair<double, double> outer_position(const std::string&) override { return {200, 100}; }
  void create(const std::string& label, const std::string& url, const std::string& parent, double x,
              double y, double w, double h, const std::string& title) override {
    has_view = true;
    calls.push_back("create " + label + " " + url + " " + parent + " " + json::format_f64(x) + "," +
                    json::format_f64(y) + " " + json::format_f64(w) + "x" + json::format_f64(h) + " " + title);
  }
  void set_position(const std::string&, double x, double y) override {
    calls.push_back("move " + json::format_f64(x) + "," + json::format_f64(y));
  }
  void set_size(const std::string&, double w, double h) override {
    calls.push_back("size " + json::format_f64(w) + "x" + json::format_f64(h));
  }
  void navigate(const std::string&, const std::string& url) override { calls.push_back("go " + url); }
  void reload(const std::string&) override { throw util::Error("gone"); }
  void show(const std::string&, bool on) override { calls.push_back(on ? "show" : "hide"); }
  void focus(const std::string&) override { calls.push_back("focus"); }
  void close(const std::string&) override {
    has_view = false;
    calls.push_back("close");
  }
};

TEST(NativeView, CommandsWithAndWithoutAHost) {
  CrawlerApp app;
  const json::Json bounds = json::Json{{"x", -20}, {"y", 30}, {"width", 0.5}, {"height", 300}};
  const char* ok = R"({"success":true,"error":null})";
  // No window host: the plain answers, nothing created.
  EXPECT_EQ(app.invoke("browserNativeWebviewOpen", json::Json{{"url", "https://a.example/"}, {"bounds", bounds}}).dump(),
            R"({"success":false,"error":"找不到 main 窗口"})");
  for (const char* command : {"browserNativeWebviewShow", "browserNativeWebviewHide", "browserNativeWebviewReload",
                              "browserNativeWebviewClose"})
    EXPECT_EQ(app.invoke(command).dump(), ok) << command;
  EXPECT_EQ(app.invoke("browserNativeWebviewSetBounds", json::Json{{"bounds", bounds}}).dump(), ok);
  EXPECT_EQ(app.invoke("browserNativeWebviewOpen", json::Json{{"url", "x"}}).error,
            "invalid args `bounds` for command `browserNativeWebviewOpen`: command browserNativeWebviewOpen "
            "missing required key bounds");

  auto host = std::make_shared<RecordingHost>();
  NativeViewSlot::of(app.app()).install(host);
  auto open = [&](const std::string& url, json::Json b) {
    return app.invoke("browserNativeWebviewOpen", json::Json{{"url", url}, {"bounds", b}}).dump();
  };
  EXPECT_EQ(open("bare word", bounds).rfind(R"({"success":false,"error":"URL 无效: )", 0), 0u);
  EXPECT_EQ(open("https://a.example/", json::Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}),
            R"({"success":false,"error":"浏览器区域尺寸无效"})");
  EXPECT_EQ(open(" https://a.example/ ", bounds), ok);
  EXPECT_EQ(open("about:blank#top", json::Json::array({10, 10, 400, 300})), ok);
  EXPECT_EQ(app.invoke("browserNativeWebviewSetBounds",
                       json::Json{{"bounds", json::Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}}).dump(),
            ok);
  EXPECT_EQ(app.invoke("browserNativeWebviewReload").dump(), R"({"success":false,"error":"重新加载浏览器失败: gone"})");
  EXPECT_EQ(open("  ABOUT:BLANK ", bounds), ok);
  const std::vector<std::string> expected = {
      "create browser-native-active https://a.example/ main 100.0,80.0 1.0x300.0 Browser", "show", "focus",
      "move 110.0,60.0", "size 400.0x300.0", "go about:blank#top", "show", "focus", "hide", "close"};
  EXPECT_EQ(host->calls, expected);
}

// ---- native view events ---------------------------------------------------------------

TEST(NativeViewEvent, WritesEveryKeyWithNull) {
  EXPECT_EQ(json::dump(json::encode(BrowserNativePageEvent::title_changed("首页 - Example"))),
            R"({"label":"browser-native-active","url":null,"title":"首页 - Example"})");
  EXPECT_EQ(json::dump(json::encode(
                BrowserNativePageEvent::page_load("browser-native-2", "https://a.example/x?q=1"))),
            R"({"label":"browser-native-2","url":"https://a.example/x?q=1","title":null})");
  HarvestStatus running;
  running.phase = HarvestPhase::kCollecting;
  running.job_id = "job-1";
  running.mode = HarvestMode::kCreator;
  running.progress = 255;
  EXPECT_EQ(json::dump(json::encode(running)),
            R"({"phase":"collecting","jobId":"job-1","sourceId":null,"mode":"creator",)"
            R"("startedAt":null,"finishedAt":null,"progress":255,"message":"","errorMessage":null})");
}

}  // namespace
}  // namespace halcyra::crawler
