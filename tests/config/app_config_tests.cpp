// The built-in configuration and the application context built from it: the values other
// parts read, the two values that are parsed, and the version command.
#include <gtest/gtest.h>

#include <string>

#include "config/app_context.hpp"
#include "ipc/invoke.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::config {
namespace {

TEST(AppConfig, HoldsTheProductIdentityWindowSecurityAndPluginSettings) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Halcyra");
  EXPECT_EQ(c.version, "2.3.0");
  EXPECT_EQ(c.identifier, "HalcyraProduct");
  EXPECT_EQ(c.main_binary_name, "Halcyra");

  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.main_window();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Halcyra");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  EXPECT_TRUE(w.center && w.create && w.resizable && w.visible && w.decorations);
  EXPECT_FALSE(w.drag_drop_enabled || w.zoom_hotkeys_enabled || w.use_https_scheme ||
               w.incognito || w.transparent || w.always_on_top || w.fullscreen);

  EXPECT_FALSE(c.security.csp);
  EXPECT_FALSE(c.security.dev_csp);
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(c.security.headers, (std::vector<Header>{{"Cross-Origin-Embedder-Policy", "require-corp"},
                                                     {"Cross-Origin-Opener-Policy", "same-origin"}}));
  EXPECT_EQ(c.security.pattern, "brownfield");
  EXPECT_EQ(c.security.asset_protocol_scope, std::vector<std::string>{"**"});
  EXPECT_EQ(c.build.dev_url, "http://localhost:19987/");
  EXPECT_EQ(c.build.frontend_dist, "../frontend/out");
  EXPECT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"ferrowind"});

  EXPECT_EQ(json::dump(c.plugins),
            R"({"deep-link":{"desktop":{"schemes":["ferrowind"]}},)"
            R"("fs":{"requireLiteralLeadingDot":false},"shell":{"open":true}})");
  EXPECT_TRUE(c.plugin_settings("opener").is_null());
}

TEST(AppConfig, ParsesSemanticVersionsAndRefusesOtherText) {
  EXPECT_EQ(parse_semver("2.3.0"), (SemVer{2, 3, 0, "", ""}));
  EXPECT_EQ(parse_semver("1.0.0-rc.1+build.7"), (SemVer{1, 0, 0, "rc.1", "build.7"}));
  for (const char* bad : {"", "2.3", "2.3.0.0", "02.3.0", "2.x.0", "2.3.0-", "2..0", "v2.3.0",
                          "2.3.0+", "2.3.0-a..b"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_semver(bad), ConfigError);
  }
  EXPECT_NO_THROW(check_url("http://localhost:19987/"));
  for (const char* bad : {"localhost:19987", "http://", "http://:80/", "1http://x/", "http://x:99999/"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(check_url(bad), ConfigError);
  }
  // The port: empty or up to five digits naming 0..65535; other characters are no URL at all.
  struct PortCase {
    const char* url;
    const char* failure;  // nullptr: accepted
  } ports[] = {{"http://x:65535/", nullptr},
               {"http://x:0/", nullptr},
               {"http://x:/", nullptr},
               {"http://x:00080/", nullptr},
               {"http://x:65536/", "invalid URL (port): http://x:65536/"},
               {"http://x:000080/", "invalid URL (port): http://x:000080/"},
               {"http://x:+80/", "invalid URL: http://x:+80/"},
               {"http://x:8 0/", "invalid URL: http://x:8 0/"}};
  for (const auto& c : ports) {
    SCOPED_TRACE(c.url);
    try {
      check_url(c.url);
      EXPECT_EQ(c.failure, nullptr);
    } catch (const ConfigError& e) {
      ASSERT_NE(c.failure, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.failure);
    }
  }
}

TEST(AppContext, CarriesPackageInfoIconAndTheResolvedTable) {
  const AppContext& context = app_context();
  EXPECT_EQ(context.package_info().name, "Halcyra");
  EXPECT_EQ(context.package_info().package_name, "Halcyra");
  EXPECT_EQ(context.package_info().authors, "you");
  EXPECT_EQ(context.package_info().version, (SemVer{2, 3, 0, "", ""}));
  EXPECT_EQ(context.package_info().description.rfind("Halcyra", 0), 0u);
  EXPECT_FALSE(context.app_icon());
  EXPECT_EQ(context.default_window_icon().width, 16u);
  EXPECT_EQ(context.default_window_icon().height, 16u);
  EXPECT_EQ(context.default_window_icon().rgba.size(), 1024u);
  EXPECT_FALSE(context.access_table().allowed.empty());
  // Built without a front-end folder, the embedded table is empty.
  EXPECT_EQ(context.assets().size(), embedded_frontend_assets().entries.size());
}

TEST(AppVersionCommand, AnswersTheConfiguredVersionWhateverThePayload) {
  testing::TestApp t(false);
  const ipc::Payload payloads[] = {
      ipc::Payload::from_json(json::Json::object()),
      ipc::Payload::from_json(json::Json{{"version", "9.9.9"}, {"x", json::Json::array()}}),
      ipc::Payload::from_json(json::Json::array({1, 2})),
      ipc::Payload::from_json(json::Json(nullptr)),
      ipc::Payload::from_json(json::Json("text")),
      ipc::Payload::from_bytes("\x00\x01 raw"),
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload.is_bytes ? "bytes" : json::dump(payload.value));
    ipc::Request request;
    request.command = "get_app_version";
    request.payload = payload;
    ipc::Reply reply = t.invoker().invoke_and_wait(request);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.text(), R"("2.3.0")");
  }
}

}  // namespace
}  // namespace halcyra::config
