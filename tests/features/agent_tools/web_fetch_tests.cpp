// WebFetch over HTTPS on loopback, trusting a CA of the test's own through SSL_CERT_FILE, and
// the HTML-to-Markdown rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "features/agent_tools/web_fetch.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/net/support/ws_test_server.hpp"
#include "tests/support/leaving_call.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/agent_tools/area_app.hpp"

namespace halcyra::agent_tools {
namespace {

using json::Json;
using namespace halcyra::testing;

std::string markdown(std::string_view html, std::string_view type = "text/html") {
  return normalize_whitespace(convert_html_to_markdown(html, type));
}

TEST(HtmlToMarkdown, TheRuleTableInOrder) {
  struct Case {
    const char* html;
    const char* markdown;
  };
  for (const Case& c : {
           Case{"<p>Hello <b>World</b></p>", "Hello **World**"},
           Case{"<h2 class=t>Title</h2><p>x</p>", "## Title\n\nx"},
           Case{"<a class=\"k\" href=\"/docs\">Docs</a>", "Docs (/docs)"},
           Case{"x <a href='/docs'>Docs</a> y", "x Docs y"},
           Case{"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>",
                "| A | B |\n| 1 | 2 |"},
           Case{"<strong><em>x</em></strong>", "***x***"},
           // The body start tag is taken as bold by the bare "<b" prefix.
           Case{"<body><b>x</b>", "** x**"},
           Case{"<pre><code>a &lt; b</code></pre>", "```\na < b\n```"},
           Case{"a<button>OK</button><form><input name=q></form><svg><text>s</text></svg><svg/>b",
                "ab"},
           Case{"<script>var s = '</p>';</script><p>kept</p>", "kept"},
           Case{"<ul><li>one</li><li>two</li></ul>", "- one\n- two"},
           Case{"a<br>b<hr>c", "a\nb\n---\n\nc"},
           Case{"<blockquote>q</blockquote><!-- gone --><i>i</i>", "> q\n\n*i*"},
           Case{"&amp;lt; &#160; &copy; &hellip;&mdash;&ndash;&quot;&#39;", "< &#160; &copy; ...\u2014\u2013\"'"},
       })
    EXPECT_EQ(markdown(c.html), c.markdown) << c.html;
  EXPECT_EQ(markdown("<p>x</p>", "TEXT/HTML; charset=utf-8"), "x");
  EXPECT_EQ(markdown("<p>x</p>  \t y", "text/plain; charset=utf-8"), "<p>x</p> y");
  EXPECT_EQ(normalize_whitespace("a\r\nb\rc\n\n\n\n\nd \t \n  e  "), "a\nb\nc\n\nd\ne");
}

// An HTTPS server with a certificate signed by the test's own CA, which SSL_CERT_FILE names.
class FetchServer {
 public:
  FetchServer()
      : certs_(make_test_certificates(dir_.path().string())),
        trust_("SSL_CERT_FILE", certs_.ca_file),
        server_(certs_.cert_file.c_str(), certs_.key_file.c_str()) {}
  ~FetchServer() {
    stopping_ = true;
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& on() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 3000 && !server_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string address(const std::string& path) const {
    return "127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  TempDir dir_;
  TestCertificates certs_;
  ScopedEnv trust_;
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

Json fetch(AgentToolsApp& app, const std::string& url) {
  auto reply = app.invoke("agentWebFetch", {{"url", url}});
  EXPECT_TRUE(reply.ok) << reply.error;
  return reply.value;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

std::string failure(const std::string& message) {
  return R"({"success":false,"message":"查询失败，失败原因: )" + message + R"(","content":"","fromCache":false})";
}

TEST(WebFetch, ConvertsCachesAndDecodes) {
  FetchServer server;
  std::atomic<int> page_hits{0};
  server.on().Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
    ++page_hits;
    EXPECT_EQ(req.get_header_value("User-Agent"), "WebFetch Tool/1.0");
    EXPECT_EQ(req.get_header_value("Cache-Control"), "no-cache");
    res.set_content("<body><h1>Head</h1><p>Hello <b>World</b> &amp; more</p></body>", "text/html");
  });
  server.on().Get("/gbk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("<p>\xD6\xD0\xCE\xC4</p>"), "text/html; charset=\"GBK\"");
  });
  server.on().Get("/latin1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("caf\xE9"), "text/plain; charset=latin1");
  });
  server.on().Get("/bom", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string("\xFF\xFEh\0i\0", 6), "text/plain; charset=gbk");
  });
  server.start();
  AgentToolsApp app;
  // A bare address gets https; the page is converted, the body start tag read as bold up to
  // the first closing bold tag.
  Json first = fetch(app, "  " + server.address("/page") + " ");
  EXPECT_EQ(json::dump(first),
            R"({"success":true,"message":"ok","content":"**# Head\n\nHello World** & more","fromCache":false})");
  // http:// is fetched over https, and served from the cache without a request.
  Json second = fetch(app, "http://" + server.address("/page"));
  EXPECT_EQ(second["fromCache"], true);
  EXPECT_EQ(second["content"], first["content"]);
  EXPECT_EQ(page_hits, 1);
  EXPECT_EQ(fetch(app, server.address("/gbk"))["content"], "中文");
  EXPECT_EQ(fetch(app, server.address("/latin1"))["content"], "café");
  EXPECT_EQ(fetch(app, server.address("/bom"))["content"], "hi");
  EXPECT_EQ(json::dump(fetch(app, "   ")), failure("WebFetch工具需要url参数"));
  auto missing = app.invoke("agentWebFetch", Json::object());
  EXPECT_EQ(missing.error, "invalid args `url` for command `agentWebFetch`: command agentWebFetch "
                           "missing required key url");
}

TEST(WebFetch, StatusRedirectsAndSizeLimits) {
  FetchServer server;
  server.on().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no", "text/plain");
  });
  server.on().Get("/odd", [](const httplib::Request&, httplib::Response& res) {
    res.status = 599;
    res.set_content("odd", "text/plain");
  });
  server.on().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
      return;
    }
    res.set_redirect("/r/" + std::to_string(n - 1));
  });
  server.on().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(kWebFetchMaxBody, 'a'), "text/plain");
  });
  // Announces 50 MB, sends a little and then stalls.
  server.on().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(50'000'000, "text/plain", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("aaaa", 4);
      for (int i = 0; i < 600 && !server.stopping(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return false;
    });
  });
  // No length announced: the body is refused once it passes the limit.
  server.on().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 8u << 20) {
        sink.done();
        return true;
      }
      std::string piece(1 << 20, 'b');
      return sink.write(piece.data(), piece.size());
    });
  });
  server.start();
  AgentToolsApp app;
  EXPECT_EQ(json::dump(fetch(app, server.address("/missing"))), failure("HTTP错误: 404 Not Found"));
  EXPECT_EQ(json::dump(fetch(app, server.address("/odd"))), failure("HTTP错误: 599 "));
  EXPECT_EQ(fetch(app, server.address("/r/5"))["content"], "arrived");
  Json refused = fetch(app, server.address("/r/6"));
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("查询失败，失败原因: 请求错误: "))
      << refused["message"];

  Json exact = fetch(app, server.address("/exact"));
  EXPECT_EQ(exact["success"], true);
  EXPECT_EQ(exact["content"].get<std::string>().size(), kWebFetchMaxBody);

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(json::dump(fetch(app, server.address("/huge"))),
            failure("内容过大: 50000000 bytes (最大 5242880 bytes)"));
  // Refused on the announced length, long before the 30-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  Json chunked = fetch(app, server.address("/chunked"));
  std::string message = chunked["message"];
  EXPECT_TRUE(message.starts_with("查询失败，失败原因: 内容过大: ")) << message;
  std::size_t read = std::stoull(message.substr(std::string("查询失败，失败原因: 内容过大: ").size()));
  EXPECT_GT(read, kWebFetchMaxBody);
  EXPECT_LE(read, kWebFetchMaxBody + (2u << 20));
  // Failures leave the cache alone.
  EXPECT_EQ(WebPageCache::of(app.app()).size(), 2u);  // /r/5 and /exact
}

// A fetch from a server that takes the connection and never answers ends with its caller: the
// answer comes at once, the connection is closed (the server sees its end) and nothing is
// cached; the fetch's own 30 s limit plays no part.
TEST(WebFetch, AFetchWhoseCallerLeavesEndsAtOnce) {
  SilentServer silent;
  AgentToolsApp app;
  const std::size_t descriptors_before = open_descriptors();
  {
    LeavingCall call(app.invoker(), "agentWebFetch",
                     {{"url", "127.0.0.1:" + std::to_string(silent.port()) + "/page"}});
    for (int i = 0; i < 100 && silent.open_connections() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_FALSE(call.answered()) << call.result().dump();
    EXPECT_EQ(silent.open_connections(), 1u);
    call.leave();
    EXPECT_LT(call.answered_after_leaving().count(), 2.0);
    EXPECT_EQ(call.result().value["success"], false);
  }
  for (int i = 0; i < 100 && silent.open_connections() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(silent.open_connections(), 0u) << "the connection stayed open after its caller left";
  EXPECT_EQ(open_descriptors(), descriptors_before);
  EXPECT_EQ(WebPageCache::of(app.app()).size(), 0u);
}

TEST(WebPageCache, BoundedInEntriesAndBytesOldestFirst) {
  WebPageCache cache(3, 10);
  cache.put("a", "1111", 0);
  cache.put("b", "2222", 1);
  cache.put("c", "33", 2);
  EXPECT_EQ(cache.bytes(), 10u);
  cache.put("d", "44", 3);  // over the bytes: a goes
  EXPECT_FALSE(cache.get("a", 3));
  cache.put("e", "5", 4);  // over the entries: b goes
  EXPECT_FALSE(cache.get("b", 4));
  EXPECT_EQ(cache.get("c", 4), "33");
  EXPECT_EQ(cache.size(), 3u);
  cache.put("big", "12345678901", 5);  // larger than the whole cache: not kept
  EXPECT_FALSE(cache.get("big", 5));
  // Fresh for exactly 15 minutes; a stale entry is removed when looked up.
  EXPECT_EQ(cache.get("e", 4 + WebPageCache::kFreshMillis), "5");
  EXPECT_FALSE(cache.get("e", 5 + WebPageCache::kFreshMillis));
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace halcyra::agent_tools
