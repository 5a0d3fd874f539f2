// HTTP nodes against a small web server on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/features/rpa/command_fixture.hpp"
#include "features/rpa/credentials.hpp"
#include "features/rpa/nodes_http.hpp"
#include "features/rpa/runner.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/file_fixture.hpp"
#include "util/files.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::failure_of;
using testing::node;

class HttpNodes : public testing::RpaCommandTest {
 protected:
  HttpNodes() {
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      Json seen = {{"method", req.method},
                   {"contentType", req.get_header_value("Content-Type")},
                   {"contentTypes", req.get_header_value_count("Content-Type")},
                   {"userAgent", req.get_header_value("User-Agent")},
                   {"token", req.get_header_value("X-Token")},
                   {"body", req.body}};
      res.headers.emplace("X-Dup", "first");
      res.headers.emplace("X-Other", "kept");
      res.headers.emplace("X-Dup", "second");
      res.headers.emplace("X-Latin", "caf\xc3\xa9");
      res.set_content(seen.dump(), "application/json");
    };
    server_.on().Get("/echo", echo);
    server_.on().Post("/echo", echo);
    server_.on().Patch("/echo", echo);
    server_.on().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    server_.on().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.status = 204;
    });
    server_.on().Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello world", "text/plain");
    });
    server_.on().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/file");
    });
    // A slow endless body: 1 KiB every 20 ms, for at most 10 s.
    server_.on().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t, httplib::DataSink& sink) {
                                         for (int i = 0; i < 500; ++i) {
                                           std::string chunk(1024, 'z');
                                           if (!sink.write(chunk.data(), chunk.size())) return false;
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         }
                                         sink.done();
                                         return true;
                                       });
    });
    // Announces 1 MiB and ends the connection after 200 KB.
    server_.on().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1u << 20, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= 200'000) return false;
                                 std::string chunk(200'000, 'c');
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    // Answers when the test lets it, or after 10 s.
    server_.on().Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 200 && !release_.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      res.set_content("late", "text/plain");
    });
    base_ = server_.start();
    app_.app().state_or_make<RpaCredentials>(
        app_.app(), make_file_credential_backend(app_.data_dir() / "rpa-secrets.json",
                                                 app_.data_dir() / "rpa-secret.key"));
  }
  ~HttpNodes() override { release_ = true; }

  RpaExecutionContext context() {
    return RpaExecutionContext{app_.app(), "exec-http", "wf-http001", stop_.get_token(), {},
                               std::nullopt};
  }
  // The node's failure text, or its message.
  std::string run(RpaExecutionContext& ctx, const std::string& kind, const Json& config) {
    try {
      return rpa_http_nodes(ctx, node("h", kind, config)).message;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

  std::atomic<bool> release_{false};
  halcyra::testing::FakeService server_;
  std::string base_;
  std::stop_source stop_;
};

TEST_F(HttpNodes, AWorkflowThatPostsChecksAndDownloads) {
  auto target = app_.data_dir() / "dl" / "a" / "b" / "file.txt";
  RpaWorkflow wf;
  wf.id = "wf-http001";
  wf.name = "HTTP";
  wf.nodes = {node("s", "start"),
              node("post", "httpRequest", {{"url", base_ + "/echo"}, {"method", "post"},
                                           {"headers", R"({"X-Token": 7})"},
                                           {"body", R"({"a": 1})"}, {"outputVariable", "resp"}}),
              node("c", "condition", {{"left", "${resp.status}"}, {"operator", "equals"},
                                      {"right", 200}}),
              node("miss", "httpRequest", {{"url", base_ + "/missing"}, {"method", "GET"},
                                           {"headers", ""}, {"outputVariable", "miss"}}),
              node("dl", "downloadFile", {{"url", base_ + "/moved"}, {"path", target.string()}}),
              node("e", "end")};
  wf.edges = {edge("s", "post"), edge("post", "c"), edge("c", "miss", "true"),
              edge("c", "e", "false"), edge("miss", "dl"), edge("dl", "e")};
  auto ctx = context();
  ASSERT_EQ(failure_of([&] { rpa_run_execution({}, std::string("s"), ctx, wf); }), "(no failure)");

  const Json& resp = ctx.variables.at("resp");
  std::vector<std::string> keys;
  for (const auto& [key, value] : resp.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "body", "json"}));
  EXPECT_EQ(resp["status"], Json(200));
  EXPECT_EQ(resp["json"]["method"], Json("POST"));
  EXPECT_EQ(resp["json"]["contentType"], Json("application/json"));
  EXPECT_EQ(resp["json"]["userAgent"], Json("Ferrowind-RPA/1.0"));
  EXPECT_EQ(resp["json"]["token"], Json("7"));
  EXPECT_EQ(resp["json"]["body"], Json(R"({"a": 1})"));
  // The last of a repeated header wins in the first one's place; non-ASCII values read empty.
  EXPECT_EQ(resp["headers"]["x-dup"], Json("second"));
  EXPECT_EQ(resp["headers"]["x-latin"], Json(""));
  std::vector<std::string> header_names;
  for (const auto& [key, value] : resp["headers"].items()) header_names.push_back(key);
  auto dup = std::find(header_names.begin(), header_names.end(), "x-dup");
  auto other = std::find(header_names.begin(), header_names.end(), "x-other");
  EXPECT_LT(dup, other);

  const Json& miss = ctx.variables.at("miss");
  EXPECT_EQ(miss["status"], Json(404));
  EXPECT_EQ(miss["body"], Json("nope"));
  EXPECT_TRUE(miss["json"].is_null());
  EXPECT_EQ(util::read_file(target), "hello world");

  std::vector<std::string> messages;
  for (const auto& event : app_.events().events())
    if (event.name == "rpa:execution-event") {
      Json p = json::parse(event.payload);
      if (p["kind"] == Json("nodeSucceeded")) messages.push_back(p["message"].get<std::string>());
    }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "已下载 11 字节到 " + target.string()),
            messages.end());
  bool miss_message = false;
  for (const auto& m : messages) miss_message |= m.starts_with("HTTP 404，miss = {\"status\":404");
  EXPECT_TRUE(miss_message);
}

TEST_F(HttpNodes, RequestHeadersBodiesAndEmptyAnswers) {
  auto ctx = context();
  auto echo_of = [&](const Json& config) {
    Json c = config;
    c["url"] = base_ + "/echo";
    c["outputVariable"] = "r";
    std::string message = run(ctx, "httpRequest", c);
    EXPECT_TRUE(message.starts_with("HTTP 200，r = ")) << message;
    return ctx.variables.at("r")["json"];
  };
  // The user's content type, in any case, is kept and no second one is added.
  Json own = echo_of({{"method", "PATCH"}, {"headers", {{"Content-type", "text/plain"}}},
                      {"body", "[1]"}});
  EXPECT_EQ(own["method"], Json("PATCH"));
  EXPECT_EQ(own["contentType"], Json("text/plain"));
  EXPECT_EQ(own["contentTypes"], Json(1));
  // A body that is not JSON gets no content type from the node.
  EXPECT_EQ(echo_of({{"method", "POST"}, {"headers", "  "}, {"body", "hello"}})["contentType"],
            Json(""));
  EXPECT_EQ(echo_of({{"method", "get"}, {"headers", ""}})["method"], Json("GET"));
  // No headers setting at all is no headers, as the node page says ({}).
  EXPECT_EQ(echo_of({{"method", "GET"}})["method"], Json("GET"));
  EXPECT_EQ(echo_of({{"method", "GET"}, {"headers", nullptr}})["method"], Json("GET"));

  EXPECT_TRUE(run(ctx, "httpRequest", {{"url", base_ + "/empty"}, {"method", "GET"},
                                       {"headers", ""}, {"outputVariable", "r"}})
                  .starts_with(R"(HTTP 204，r = {"status":204,"headers":{)"));
  EXPECT_EQ(ctx.variables.at("r")["body"], Json(""));
  EXPECT_TRUE(ctx.variables.at("r")["json"].is_null());
}

TEST_F(HttpNodes, RefusalsAndFailures) {
  auto ctx = context();
  auto missing = app_.data_dir() / "never" / "x.txt";
  struct Case {
    std::string kind;
    Json config;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"httpRequest", {{"url", "HTTP://127.0.0.1/"}}, "failed: 地址「HTTP://127.0.0.1/」必须以 http:// 或 https:// 开头"},
      {"httpRequest", {{"url", "see http://x"}}, "failed: 地址「see http://x」必须以 http:// 或 https:// 开头"},
      {"downloadFile", {{"url", " "}}, "failed: 地址不能为空"},
      {"httpRequest", {{"url", base_ + "/echo"}, {"method", ""}, {"headers", ""}}, "failed: 请求方法不合法"},
      {"httpRequest", {{"url", base_ + "/echo"}, {"method", "GE T"}, {"headers", ""}}, "failed: 请求方法不合法"},
      {"httpRequest", {{"url", base_ + "/echo"}, {"method", "GET"}, {"headers", "[1]"}},
       "failed: 「[1]」不是字典"},
      {"downloadFile", {{"url", base_ + "/missing"}, {"path", missing.string()}}, "failed: 下载失败，HTTP 状态码 404"},
      {"downloadFile", {{"url", base_ + "/file"}, {"path", "  "}}, "failed: 路径不能为空"},
      // A header value cannot smuggle a second header line.
      {"httpRequest", {{"url", base_ + "/echo"}, {"method", "GET"},
                       {"headers", {{"X-A", "a\r\nX-Token: forged"}}}},
       "failed: 请求失败：builder error: invalid HTTP header"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(ctx, c.kind, c.config), c.expected) << c.config.dump();
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Nothing listens on the port the server had before it was let go.
  int port = 0;
  {
    halcyra::testing::FakeService gone;
    gone.start();
    port = gone.port();
  }
  EXPECT_TRUE(run(ctx, "httpRequest", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
                                       {"method", "GET"}, {"headers", ""}, {"timeoutMs", 2000}})
                  .starts_with("failed: 请求失败："));
  EXPECT_EQ(rpa_http_timeout_ms(10), 1000u);
  EXPECT_EQ(rpa_http_timeout_ms(99999999), 3600000u);
}

// A download that does not end whole (a stop, an answer cut short, a refusal) leaves the
// user's older file byte for byte and nothing beside it; a whole one replaces it.
TEST_F(HttpNodes, ADownloadReplacesTheOlderFileOnlyWhenWhole) {
  const std::filesystem::path folder = app_.data_dir() / "downloads";
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "report.bin";
  const std::string old_text(5000, 'o');
  struct Case {
    const char* route;
    bool stop;  // stopped once the first bytes are in
    std::string expected;
    bool replaced;
  };
  const Case cases[] = {
      {"/slow", true, "failed: 流程已停止", false},
      {"/cut", false, "failed: 下载中断：", false},
      {"/missing", false, "failed: 下载失败，HTTP 状态码 404", false},
      {"/file", false, "已下载 11 字节到 " + target.string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    util::write_file(target, old_text);
    std::stop_source stop;
    RpaExecutionContext ctx{app_.app(), "exec-http", "wf-http001", stop.get_token(), {},
                            std::nullopt};
    auto result = std::async(std::launch::async, [&] {
      return run(ctx, "downloadFile", {{"url", base_ + c.route}, {"path", target.string()},
                                       {"timeoutMs", 20000}});
    });
    if (c.stop) {
      // The bytes go to the download's unnamed new file until it is whole.
      bool started = false;
      for (int i = 0; i < 1000 && !started; ++i) {
        started = halcyra::testing::unnamed_file_size(folder, ::getpid()) > 0;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(started);
      EXPECT_EQ(util::read_file(target), old_text);
      stop.request_stop();
    }
    const std::string answer = result.get();
    EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
    EXPECT_EQ(util::read_file(target), c.replaced ? std::string("hello world") : old_text);
    // A stopped node answers at once; its transfer ends and removes its temporary just after.
    auto entries = [&] {
      return std::distance(std::filesystem::directory_iterator(folder),
                           std::filesystem::directory_iterator());
    };
    for (int i = 0; i < 500 && entries() != 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(entries(), 1);
    EXPECT_EQ(util::read_file(target), c.replaced ? std::string("hello world") : old_text);
  }
}

// A secret is put in where the request uses it (address, headers, body) and nowhere else:
// the node's messages, the run's log events, the run log file and the history show the
// placeholder.
TEST_F(HttpNodes, CredentialsReachTheRequestOnly) {
  auto& credentials = RpaCredentials::of(app_.app());
  credentials.set("tok", "T0KEN-s3cret");
  credentials.set("path", "echo");
  credentials.set("file", "file");
  credentials.set("bad", "ftp://hidden-host");
  // (The echo address would answer with the secret it got: the run uses one that does not.)
  RpaWorkflow wf;
  wf.id = "wf-http001";
  wf.name = "HTTP";
  wf.nodes = {node("s", "start"),
              node("post", "httpRequest",
                   {{"url", base_ + "/{{credential:file}}?t={{credential:tok}}"}, {"method", "GET"},
                    {"headers", {{"X-Token", "{{credential:tok}}"}}},
                    {"body", "token={{credential:tok}}"}, {"outputVariable", "resp"}}),
              node("say", "log", {{"message", "sent {{credential:tok}}"}}),
              node("e", "end")};
  wf.edges = {edge("s", "post"), edge("post", "say"), edge("say", "e")};
  RpaRunRequest request;
  request.workflow = wf;
  rpa_execution_task(app_.app(), "exec-secret", std::move(request), stop_.get_token());
  std::string log_text =
      util::read_file(app_.data_dir() / "rpa" / "logs" / "exec-secret.jsonl");
  ASSERT_NE(log_text.find("\"finished\""), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("sent {{credential:tok}}"), std::string::npos) << log_text;
  std::string events;
  for (const auto& event : app_.events().events()) events += event.payload;
  for (const std::string* text : {&log_text, &events}) {
    EXPECT_EQ(text->find("T0KEN-s3cret"), std::string::npos) << *text;
    EXPECT_NE(text->find("流程已完成"), std::string::npos);
  }
  auto history = app_.invoke("rpa_list_execution_history", Json::object());
  ASSERT_TRUE(history.ok);
  EXPECT_EQ(history.value.dump().find("s3cret"), std::string::npos);

  // The request itself carried the secret, in the header and the body.
  auto ctx = context();
  ASSERT_TRUE(run(ctx, "httpRequest", {{"url", base_ + "/{{credential:path}}"}, {"method", "POST"},
                                       {"headers", {{"X-Token", "{{credential:tok}}"}}},
                                       {"body", "t={{credential:tok}}"}, {"outputVariable", "r"}})
                  .starts_with("HTTP 200"));
  EXPECT_EQ(ctx.variables.at("r")["json"]["token"], Json("T0KEN-s3cret"));
  EXPECT_EQ(ctx.variables.at("r")["json"]["body"], Json("t=T0KEN-s3cret"));
  // A refusal names the address as written.
  EXPECT_EQ(run(ctx, "httpRequest", {{"url", "{{credential:bad}}"}, {"method", "GET"}}),
            "failed: 地址「{{credential:bad}}」必须以 http:// 或 https:// 开头");
}

// Stop ends a request that waits for its server, long before the node's own time limit.
TEST_F(HttpNodes, StopAbortsARequestInProgress) {
  auto ctx = context();
  auto result = std::async(std::launch::async, [&] {
    return run(ctx, "httpRequest", {{"url", base_ + "/hold"}, {"method", "GET"},
                                     {"headers", ""}, {"timeoutMs", 60000}});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop_.request_stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(result.get(), "failed: 流程已停止");
}
}  // namespace
}  // namespace halcyra::rpa
