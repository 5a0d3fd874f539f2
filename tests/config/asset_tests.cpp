// The embedded front end: the packed table, the lookup order with its fallbacks, corrupt
// streams, and serving over the bridge with the page headers.
#include <gtest/gtest.h>

#include <httplib.h>

#include <string>

#include "config/app_context.hpp"
#include "program/bridge.hpp"
#include "program/native_windows.hpp"
#include "program/page_api.hpp"
#include "program/register.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {
const config::AssetTable& test_frontend_assets();
}

namespace halcyra::config {
namespace {

const AssetTable& packed() { return testing::test_frontend_assets(); }

const AssetEntry* entry(const AssetTable& table, std::string_view key) {
  for (const auto& e : table.entries)
    if (e.key == key) return &e;
  return nullptr;
}

TEST(AssetTable, HoldsEveryFileByKeyWithSharedCopiesAndScriptHashes) {
  std::vector<std::string_view> keys;
  for (const auto& e : packed().entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "/404.html", "/_next/static/app.js", "/_next/static/same-as-app.js",
                      "/a.html", "/a/index.html", "/b/index.html", "/c", "/deep/er/data.json",
                      "/empty.txt", "/index.html", "/index.txt"}));
  // Identical files share one stored stream.
  EXPECT_EQ(entry(packed(), "/_next/static/app.js")->data.data(),
            entry(packed(), "/_next/static/same-as-app.js")->data.data());
  // An empty file is a one-byte stream and decodes to nothing.
  EXPECT_EQ(entry(packed(), "/empty.txt")->data.size(), 1u);
  AssetProvider provider(packed());
  EXPECT_EQ(provider.get("/empty.txt"), std::optional<std::string>(""));
  EXPECT_EQ(provider.get("/deep/er/data.json"), std::optional<std::string>("{\"nested\":true}\n"));
  const std::string hash = "'sha256-b0wRP1l0lEIqepjFcKQDB8dAOfMM9dfLe8+hte1QwXg='";
  EXPECT_EQ(provider.script_hashes("/index.html"), (std::vector<std::string>{hash, hash}));
  AssetProvider with_page(packed(), {{"/index.html", {"'sha256-x'"}}});
  EXPECT_EQ(with_page.script_hashes("/index.html").back(), "'sha256-x'");
}

TEST(AssetLookup, FollowsTheKeyHtmlIndexThenEntryPageOrder) {
  AssetProvider provider(packed());
  struct Case {
    const char* path;
    const char* served;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/a", "/a.html"},  // the key + ".html" comes before the folder's index
      {"/a/", "/a.html"},
      {"/b", "/b/index.html"},
      {"/b/", "/b/index.html"},
      {"/c", "/c"},
      {"/404", "/404.html"},
      {"/missing/deep", "/index.html"},
      {"/A", "/index.html"},  // keys are case-sensitive
      {"/%61", "/a.html"},    // decoded before the lookup
      {"/deep%2Fer/data.json", "/deep/er/data.json"},
      {"/deep//er/./data.json", "/deep/er/data.json"},
      {"/deep\\er\\data.json", "/deep/er/data.json"},
      {"/b/%2e%2e/a.html", "/index.html"},  // ".." stays in the key and matches nothing
      {"/../a.html", "/index.html"},
      {"/a?x=1#top", "/a.html"},
      {"/index.txt", "/index.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = serve_asset(provider, c.path);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->key, c.served);
    EXPECT_EQ(asset->body, *provider.get(c.served));
  }
  EXPECT_EQ(serve_asset(provider, "/a")->content_type, "text/html");
  EXPECT_EQ(serve_asset(provider, "/_next/static/app.js")->content_type, "text/javascript");
  EXPECT_EQ(serve_asset(provider, "/c")->content_type, "application/octet-stream");
}

TEST(AssetLookup, ACorruptStreamCountsAsAbsent) {
  // The packed table with "/a.html" cut short and "/b/index.html" replaced by garbage.
  AssetTable damaged = packed();
  std::string_view a = entry(packed(), "/a.html")->data;
  for (auto& e : damaged.entries) {
    if (e.key == "/a.html") e.data = a.substr(0, a.size() - 1);
    if (e.key == "/b/index.html") e.data = "\xff\xff\xff\xff garbage";
  }
  AssetProvider provider(damaged);
  EXPECT_FALSE(provider.get("/a.html"));
  EXPECT_FALSE(provider.get("/b/index.html"));
  EXPECT_EQ(serve_asset(provider, "/a")->key, "/a/index.html");
  EXPECT_EQ(serve_asset(provider, "/b")->key, "/index.html");
  EXPECT_FALSE(brotli_decompress(""));

  // Without a readable entry page nothing is found.
  for (auto& e : damaged.entries)
    if (e.key == "/index.html") e.data = "x";
  AssetProvider no_entry(damaged);
  EXPECT_FALSE(serve_asset(no_entry, "/missing"));
}

class AssetBridge : public ::testing::Test {
 protected:
  AssetBridge() : provider_(packed()) {
    program::register_ipc_commands(table_);
    invoker_ = std::make_unique<ipc::Invoker>(t_.app(), table_);
    program::BridgeOptions options;
    options.assets = &provider_;
    bridge_ = std::make_unique<program::Bridge>(t_.app(), *invoker_, options);
    bridge_->start();
  }

  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", bridge_->port());
    c.set_read_timeout(10, 0);
    return c.Get(path.c_str());
  }

  testing::TestApp t_{false};
  AssetProvider provider_;
  ipc::CommandTable table_;
  std::unique_ptr<ipc::Invoker> invoker_;
  std::unique_ptr<program::Bridge> bridge_;
};

TEST_F(AssetBridge, ServesPagesWithTheThreeHeadersAndFallsBackToTheEntryPage) {
  struct Case {
    const char* path;
    const char* served;
  };
  const Case cases[] = {{"/", "/index.html"},
                        {"/a", "/a.html"},
                        {"/a/", "/a.html"},
                        {"/missing/deep", "/index.html"},
                        {"/_next/static/app.js", "/_next/static/app.js"},
                        {"/empty.txt", "/empty.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = get(c.path);
    ASSERT_TRUE(response) << httplib::to_string(response.error());
    EXPECT_EQ(response->status, 200);
    // Pages load the page API script first.
    std::string expected = *provider_.get(c.served);
    if (content_type_for(c.served).rfind("text/html", 0) == 0) expected = program::with_page_api(expected);
    EXPECT_EQ(response->body, expected);
    EXPECT_EQ(response->get_header_value("Content-Type"), content_type_for(c.served));
    EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), bridge_->url());
    EXPECT_EQ(response->get_header_value("Cross-Origin-Embedder-Policy"), "require-corp");
    EXPECT_EQ(response->get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
    EXPECT_FALSE(response->has_header("Content-Security-Policy"));
  }
  // The bridge's own routes are untouched: /events still needs the token.
  auto events = get("/events");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 401);
}

// Without a packed front end the root says how a browser gets one; any other file is still
// not found.
TEST(AssetBridgeEmpty, TheRootExplainsHowToGiveAFrontEndAndOtherFilesAreNotFound) {
  testing::TestApp t(false);
  AssetTable empty;
  AssetProvider provider(empty);
  program::BridgeOptions options;
  options.assets = &provider;
  program::Bridge bridge(t.app(), t.invoker(), options);
  bridge.start();
  httplib::Client c("127.0.0.1", bridge.port());
  c.set_read_timeout(10, 0);
  for (const char* path : {"/", "/index.html"}) {
    auto response = c.Get(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, 200) << path;
    // A browser gets the front end the build packs: the page names how to pack one, and names
    // the address variable only as the desktop window's, which alone reads it.
    EXPECT_NE(response->body.find("HALCYRA_FRONTEND_DIR"), std::string::npos) << path;
    const auto address_variable = response->body.find("HALCYRA_FRONTEND_URL");
    ASSERT_NE(address_variable, std::string::npos) << path;
    EXPECT_NE(response->body.rfind("desktop", address_variable), std::string::npos) << path;
    EXPECT_NE(response->body.find(std::string(program::no_frontend_browser_page()).substr(0, 40)),
              std::string::npos)
        << path;
    EXPECT_EQ(response->get_header_value("Cross-Origin-Opener-Policy"), "same-origin") << path;
  }
  auto missing = c.Get("/app.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
}

// The desktop window's own scheme: a build without a front end shows a page that says so and
// how to give one, instead of a bare "Not Found"; a packed front end is served as it is.
TEST(AppScheme, WithoutAPackedFrontEndEveryPageExplainsHowToGiveOne) {
  AssetTable empty;
  AssetProvider none(empty);
  for (const char* uri : {"ferrowind://localhost/", "ferrowind://localhost/index.html",
                          "ferrowind://localhost/settings/general"}) {
    platform::SchemeReply reply = program::app_scheme_reply(none, uri);
    EXPECT_EQ(reply.status, 200) << uri;
    EXPECT_EQ(reply.content_type, "text/html") << uri;
    for (const char* text : {"No front end is packed into this build", "HALCYRA_FRONTEND_URL",
                             "HALCYRA_FRONTEND_DIR"})
      EXPECT_NE(reply.body.find(text), std::string::npos) << uri << ": " << text;
    EXPECT_EQ(reply.body.find("Not Found"), std::string::npos);
  }
  AssetProvider provider(packed());
  platform::SchemeReply page = program::app_scheme_reply(provider, "ferrowind://localhost/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(std::optional<std::string>(page.body), provider.get("/index.html"));
}

}  // namespace
}  // namespace halcyra::config
