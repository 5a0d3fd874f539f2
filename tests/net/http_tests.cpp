// The HTTP commands against a server on 127.0.0.1: records, redirects hop by hop, body
// decoding, header rules, cancellation and multipart uploads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "json/record.hpp"
#include "net/http/charset.hpp"
#include "net/http/executor.hpp"
#include "net/http/registry.hpp"
#include "net/http/response_record.hpp"
#include "tests/net/support/http_test_server.hpp"
#include "tests/support/test_support.hpp"
#include "util/base64.hpp"

namespace halcyra::net::http {
namespace {

using namespace std::string_literals;
using testing::HttpTestServer;
using testing::TestApp;

json::Json send(TestApp& t, json::Json options) {
  auto r = t.invoke("http_send_request", {{"options", std::move(options)}});
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

// The record's text with its request id made fixed, for whole-record comparisons.
std::string without_id(const json::Json& record) {
  json::Json copy = record;
  EXPECT_TRUE(
      std::regex_match(copy["requestId"].get<std::string>(), std::regex("http_[0-9]+_[0-9]+")));
  copy["requestId"] = "ID";
  return json::dump(copy);
}

TEST(HttpRecord, FailuresCarryAllTwelveKeysInOrder) {
  TestApp t(false);
  json::Json r = send(t, {{"url", "http://127.0.0.1:1/"}, {"method", "GE T"}});
  EXPECT_EQ(
      without_id(r),
      R"({"requestId":"ID","success":false,"statusCode":null,"statusMessage":null,"headers":null,)"
      R"("data":null,"rawData":null,"finalUrl":"http://127.0.0.1:1/","redirectCount":0,)"
      R"("redirectChain":[],"error":"不支持的 method: GE T","code":"REQUEST_CREATION_FAILED"})");
  HttpResponseRecord cancelled = aborted_record("http_1_1");
  EXPECT_EQ(json::dump(json::encode(cancelled)),
            R"({"requestId":"http_1_1","success":false,"statusCode":null,"statusMessage":null,)"
            R"("headers":null,"data":null,"rawData":null,"finalUrl":null,"redirectCount":null,)"
            R"("redirectChain":null,"error":"请求已中断","code":"ABORTED"})");
}

TEST(HttpRecord, StatusCodesCarryTheCanonicalPhraseNotTheServers) {
  HttpTestServer server;
  TestApp t(false);
  struct Case {
    int status;
    json::Json phrase;
  };
  for (const Case& c : {Case{404, "Not Found"}, Case{418, "I'm a teapot"},
                        Case{500, "Internal Server Error"}, Case{299, nullptr}}) {
    json::Json r = send(t, {{"url", server.url("/status/" + std::to_string(c.status))}});
    EXPECT_EQ(r["success"], true);
    EXPECT_EQ(r["statusCode"], c.status);
    EXPECT_EQ(r["statusMessage"], c.phrase) << c.status;
    EXPECT_EQ(r["data"], "status " + std::to_string(c.status));
    EXPECT_EQ(r["error"], nullptr);
  }
}

TEST(HttpRequest, SendsOnlyWhatTheCallerSetPlusUserAgent) {
  HttpTestServer server;
  TestApp t(false);
  json::Json r = send(t, {{"url", server.url("/echo")},
                          {"method", "POST"},
                          {"body", "{\"a\":1}"},
                          {"headers", {{"X-One", "1"}}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  const json::Json& seen = r["data"];  // parsed: the echo answers application/json
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], "{\"a\":1}");
  EXPECT_FALSE(seen["headers"].contains("content-type")) << seen.dump();
  EXPECT_FALSE(seen["headers"].contains("expect"));
  EXPECT_EQ(seen["headers"]["user-agent"], json::Json::array({"Quentaro-Electron/1.0"}));
  EXPECT_EQ(seen["headers"]["accept"], json::Json::array({"*/*"}));
  EXPECT_EQ(seen["headers"]["x-one"], json::Json::array({"1"}));
  EXPECT_TRUE(r["rawData"].is_string());
  EXPECT_EQ(r["headers"]["content-type"], "application/json");
}

TEST(HttpRequest, RefusesHeaderValuesWithControlCharactersAndBadNames) {
  HttpTestServer server;
  TestApp t(false);
  for (json::Json headers :
       {json::Json{{"X-A", "a\nb"}}, json::Json{{"X-A", "a\x01"}}, json::Json{{"Bad Name", "x"}}}) {
    json::Json r = send(t, {{"url", server.url("/echo")}, {"headers", headers}});
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["code"], "REQUEST_FAILED") << headers.dump();
    EXPECT_EQ(r["statusCode"], nullptr);
  }
  // A tab is allowed.
  json::Json ok = send(t, {{"url", server.url("/echo")}, {"headers", {{"X-A", "a\tb"}}}});
  EXPECT_EQ(ok["success"], true);
}

TEST(HttpRequest, ZeroTimeoutFailsAtOnceAndUnusableUrlsFailToSend) {
  HttpTestServer server;
  TestApp t(false);
  json::Json r = send(t, {{"url", server.url("/echo")}, {"timeout", 0}});
  EXPECT_EQ(r["code"], "REQUEST_FAILED");
  EXPECT_EQ(server.slow_in_flight(), 0);
  for (const char* url : {"not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    json::Json bad = send(t, {{"url", url}});
    EXPECT_EQ(bad["code"], "REQUEST_FAILED") << url;
    EXPECT_EQ(bad["finalUrl"], url);
  }
}

TEST(HttpRequest, ASlowServerHitsTheTimeLimitOfTheHop) {
  HttpTestServer server;
  TestApp t(false);
  json::Json r = send(t, {{"url", server.url("/slow")}, {"timeout", 100}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["code"], "REQUEST_FAILED");
  EXPECT_NE(r["error"].get<std::string>().find("timed out"), std::string::npos) << r.dump();
  EXPECT_EQ(t.invoke("http_get_active_requests").dump(), R"({"count":0,"requests":[]})");
}

// `timeout` is the limit of each hop, given afresh: hops that each take 0.6 s of a 1 s limit all
// go through, and a redirect whose body stalls past the limit is still followed; only the final
// hop's failure is the answer.
TEST(HttpRequest, EachHopHasTheTimeLimitOfItsOwn) {
  HttpTestServer server;
  TestApp t(false);
  json::Json slow = send(t, {{"url", server.url("/chain/2?wait=600")}, {"timeout", 1000}});
  EXPECT_EQ(slow["success"], true) << slow.dump();
  EXPECT_EQ(slow["data"], "end");
  EXPECT_EQ(slow["redirectCount"], 2);
  EXPECT_EQ(slow["finalUrl"], server.url("/chain/0?wait=600"));

  json::Json stalled = send(t, {{"url", server.url("/stalled/302")}, {"timeout", 1000}});
  EXPECT_EQ(stalled["success"], true) << stalled.dump();
  EXPECT_EQ(stalled["statusCode"], 200);
  EXPECT_EQ(stalled["finalUrl"], server.url("/echo"));
  EXPECT_EQ(stalled["redirectCount"], 1);
  EXPECT_EQ(stalled["redirectChain"][0]["statusCode"], 302);

  json::Json final_stall = send(t, {{"url", server.url("/stalled/200")}, {"timeout", 1000}});
  EXPECT_EQ(final_stall["success"], false) << final_stall.dump();
  EXPECT_EQ(final_stall["code"], "READ_RESPONSE_FAILED");
  EXPECT_EQ(final_stall["statusCode"], 200);
  EXPECT_EQ(final_stall["redirectCount"], 0);
}

TEST(HttpRedirect, PostAnswered302BecomesGetWithoutBodyAndTheChainRecordsIt) {
  HttpTestServer server;
  TestApp t(false);
  json::Json r = send(t, {{"url", server.url("/redirect?code=302")},
                          {"method", "POST"},
                          {"body", "payload"},
                          {"headers", {{"Content-Length", "7"}, {"Content-Type", "text/plain"}}}});
  ASSERT_TRUE(r["data"].is_object()) << r.dump();
  EXPECT_EQ(r["data"]["method"], "GET");
  EXPECT_EQ(r["data"]["body"], "");
  EXPECT_FALSE(r["data"]["headers"].contains("content-length")) << r.dump();
  EXPECT_EQ(r["finalUrl"], server.url("/echo"));
  EXPECT_EQ(r["redirectCount"], 1);
  EXPECT_EQ(json::dump(r["redirectChain"]),
            json::dump(json::Json::array({{{"from", server.url("/redirect?code=302")},
                                           {"to", server.url("/echo")},
                                           {"statusCode", 302}}})));

  // 307 repeats the method with the same body.
  json::Json kept =
      send(t, {{"url", server.url("/redirect?code=307")}, {"method", "POST"}, {"body", "payload"}});
  ASSERT_TRUE(kept["data"].is_object()) << kept.dump();
  EXPECT_EQ(kept["data"]["method"], "POST");
  EXPECT_EQ(kept["data"]["body"], "payload");
}

TEST(HttpRedirect, SixRedirectsWithTheDefaultsFollowFiveAndAnswerTheSixth) {
  HttpTestServer server;
  TestApp t(false);
  json::Json r = send(t, {{"url", server.url("/chain/6")}});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["statusCode"], 302);
  EXPECT_EQ(r["redirectCount"], 5);
  EXPECT_EQ(r["redirectChain"].size(), 5u);
  EXPECT_EQ(r["finalUrl"], server.url("/chain/1"));
  EXPECT_EQ(r["headers"]["location"], "/chain/0");
  EXPECT_EQ(r["data"], "hop");

  json::Json five = send(t, {{"url", server.url("/chain/5")}});
  EXPECT_EQ(five["statusCode"], 200);
  EXPECT_EQ(five["data"], "end");

  json::Json none = send(t, {{"url", server.url("/chain/2")}, {"followRedirects", false}});
  EXPECT_EQ(none["statusCode"], 302);
  EXPECT_EQ(none["redirectCount"], 0);
  json::Json zero = send(t, {{"url", server.url("/chain/2")}, {"maxRedirects", 0}});
  EXPECT_EQ(zero["statusCode"], 302);
}

TEST(HttpRedirect, LoopsAndCrossOriginAuthorization) {
  HttpTestServer server;
  TestApp t(false);
  json::Json loop = send(t, {{"url", server.url("/loop")}});
  EXPECT_EQ(loop["success"], false);
  EXPECT_EQ(loop["code"], "REDIRECT_LOOP");
  EXPECT_EQ(loop["error"], "检测到重定向循环: " + server.url("/loop"));
  EXPECT_EQ(loop["statusCode"], 302);
  EXPECT_EQ(loop["finalUrl"], server.url("/loop"));

  // Same origin keeps the caller's Authorization; another origin (localhost is another host)
  // loses it, whoever supplied it.
  const std::string same = server.url("/redirect?to=/echo");
  json::Json kept = send(t, {{"url", same}, {"headers", {{"Authorization", "Bearer a"}}}});
  EXPECT_EQ(kept["data"]["headers"]["authorization"], json::Json::array({"Bearer a"}));
  const std::string other = "http://localhost:" + std::to_string(server.port()) + "/echo";
  json::Json dropped = send(t, {{"url", server.url("/redirect?to=" + other)},
                                {"headers", {{"AUTHORIZATION", "Bearer a"}}}});
  ASSERT_EQ(dropped["success"], true) << dropped.dump();
  EXPECT_FALSE(dropped["data"]["headers"].contains("authorization"));
}

TEST(HttpRequest, AccountServiceRequestsCarryTheSignedInAuthorization) {
  HttpTestServer server;
  setenv("HALCYRA_ACCOUNT_URL", ("http://127.0.0.1:" + std::to_string(server.port())).c_str(), 1);
  TestApp t(false);
  AccountAuthorization::of(t.app()).set_provider(
      [] { return std::optional<std::string>("Bearer tok"); });
  json::Json r = send(t, {{"url", server.url("/echo")}});
  EXPECT_EQ(r["data"]["headers"]["authorization"], json::Json::array({"Bearer tok"}));
  // The caller's own lower-case header wins; another origin never gets the token.
  json::Json own =
      send(t, {{"url", server.url("/echo")}, {"headers", {{"authorization", "mine"}}}});
  EXPECT_EQ(own["data"]["headers"]["authorization"], json::Json::array({"mine"}));
  json::Json other =
      send(t, {{"url", "http://localhost:" + std::to_string(server.port()) + "/echo"}});
  EXPECT_FALSE(other["data"]["headers"].contains("authorization"));
  unsetenv("HALCYRA_ACCOUNT_URL");
}

TEST(HttpBody, DecodesByCharsetAndResponseType) {
  HttpTestServer server;
  TestApp t(false);
  EXPECT_EQ(send(t, {{"url", server.url("/latin1")}})["data"], "café");
  json::Json upper = send(t, {{"url", server.url("/json-upper")}});
  EXPECT_EQ(json::dump(upper["data"]), R"({"a":[1,2]})");
  EXPECT_EQ(upper["rawData"], R"({"a":[1,2]})");
  EXPECT_EQ(send(t, {{"url", server.url("/problem")}})["data"], R"({"title":"x"})");
  EXPECT_EQ(send(t, {{"url", server.url("/problem")}, {"responseType", "json"}})["data"]["title"],
            "x");
  EXPECT_EQ(send(t, {{"url", server.url("/json-upper")}, {"responseType", "text"}})["data"],
            R"({"a":[1,2]})");
  json::Json b64 = send(t, {{"url", server.url("/latin1")}, {"responseType", "base64"}});
  EXPECT_EQ(b64["data"], "Y2Fm6Q==");
  EXPECT_EQ(b64["rawData"], nullptr);
  json::Json not_json = send(t, {{"url", server.url("/status/200")}, {"responseType", "json"}});
  EXPECT_EQ(not_json["data"], "status 200");
}

TEST(HttpBody, BodyFileWinsOverTextAndAMissingFileIsReported) {
  HttpTestServer server;
  TestApp t(false);
  testing::TempDir dir;
  const std::string file = (dir.path() / "body.bin").string();
  std::ofstream(file) << "from file";
  json::Json r = send(
      t,
      {{"url", server.url("/echo")}, {"method", "PUT"}, {"body", "text"}, {"bodyFilePath", file}});
  EXPECT_EQ(r["data"]["body"], "from file");
  json::Json missing =
      send(t, {{"url", "not a url"}, {"bodyFilePath", (dir.path() / "none").string()}});
  EXPECT_EQ(missing["code"], "READ_BODY_FILE_FAILED");
  EXPECT_EQ(missing["error"], "读取文件失败: No such file or directory (os error 2)");
}

TEST(HttpRequest, OptionsAreReadWithTheFrameworkMessages) {
  TestApp t(false);
  auto missing = t.invoke("http_send_request", {{"options", json::Json::object()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error,
            "invalid args `options` for command `http_send_request`: missing field `url`");
  auto negative =
      t.invoke("http_send_request", {{"options", {{"url", "http://x/"}, {"timeout", -1}}}});
  EXPECT_NE(negative.error.find("expected u32"), std::string::npos) << negative.error;
  auto wrong = t.invoke("http_send_request", {{"options", "x"}});
  EXPECT_NE(wrong.error.find("struct HttpRequestOptions"), std::string::npos) << wrong.error;
  // Options are an object only: the fields listed in order as an array are refused too.
  auto listed = t.invoke("http_send_request",
                         {{"options", json::Json::array({"http://127.0.0.1:1/", "GET"})}});
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.error,
            "invalid args `options` for command `http_send_request`: invalid type: sequence, "
            "expected struct HttpRequestOptions");
}

TEST(HttpRegistry, EmptyRegistryAnswers) {
  TestApp t(false);
  EXPECT_EQ(t.invoke("http_get_active_requests").dump(), R"({"count":0,"requests":[]})");
  EXPECT_EQ(t.invoke("http_cancel_all_requests").dump(),
            R"({"success":true,"cancelledCount":0,"cancelledRequests":[]})");
  EXPECT_EQ(t.invoke("http_cleanup_timeout_requests").dump(),
            R"({"success":true,"timeoutCount":0,"cancelledCount":0,"cancelledRequests":[]})");
  EXPECT_EQ(t.invoke("http_cancel_request", {{"requestId", "http_1_1"}}).dump(),
            R"({"success":false,"message":"请求不存在或已完成"})");
  for (json::Json bad : {json::Json(-1), json::Json(1.5), json::Json(4294967296ull)}) {
    auto r = t.invoke("http_cleanup_timeout_requests", {{"timeoutMs", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        r.error.rfind("invalid args `timeoutMs` for command `http_cleanup_timeout_requests`: ", 0),
        0u);
  }
}

// Waits (bounded) until the registry lists n requests.
json::Json wait_for_active(TestApp& t, std::size_t n) {
  json::Json listed;
  for (int i = 0; i < 500; ++i) {
    listed = t.invoke("http_get_active_requests").value;
    if (listed["count"] == n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return listed;
}

TEST(HttpRegistry, ACancelledRequestResolvesAsAbortedAndLeavesTheRegistry) {
  HttpTestServer server;
  TestApp t(false);
  json::Json result;
  std::thread caller([&] { result = send(t, {{"url", server.url("/slow")}}); });
  json::Json listed = wait_for_active(t, 1);
  ASSERT_EQ(listed["count"], 1) << listed.dump();
  const json::Json& entry = listed["requests"][0];
  EXPECT_EQ(entry["url"], server.url("/slow"));
  EXPECT_EQ(entry["method"], nullptr);
  const std::string id = entry["requestId"];
  EXPECT_EQ(t.invoke("http_cancel_request", {{"requestId", id}}).dump(),
            R"({"success":true,"message":"请求已取消"})");
  caller.join();
  EXPECT_EQ(result["requestId"], id);
  EXPECT_EQ(result["code"], "ABORTED");
  EXPECT_EQ(result["error"], "请求已中断");
  EXPECT_EQ(t.invoke("http_get_active_requests").dump(), R"({"count":0,"requests":[]})");
  EXPECT_EQ(t.invoke("http_cancel_request", {{"requestId", id}}).value["success"], false);
}

TEST(HttpRegistry, CancelAllAndTimeoutCleanup) {
  HttpTestServer server;
  TestApp t(false);
  std::vector<json::Json> results(3);
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      results[i] = send(t, {{"url", server.url("/slow")}, {"method", "GET"}});
    });
  ASSERT_EQ(wait_for_active(t, 3)["count"], 3);
  // None is older than a minute; all are older than 0 ms soon after.
  EXPECT_EQ(
      t.invoke("http_cleanup_timeout_requests", {{"timeoutMs", 60000}}).value["cancelledCount"], 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  json::Json cleaned = t.invoke("http_cleanup_timeout_requests", {{"timeoutMs", 1}}).value;
  EXPECT_EQ(cleaned["timeoutCount"], 3);
  EXPECT_EQ(cleaned["cancelledCount"], 3);
  for (auto& c : callers) c.join();
  for (const auto& r : results) EXPECT_EQ(r["code"], "ABORTED");

  std::thread one([&] { results[0] = send(t, {{"url", server.url("/slow")}}); });
  ASSERT_EQ(wait_for_active(t, 1)["count"], 1);
  json::Json all = t.invoke("http_cancel_all_requests").value;
  EXPECT_EQ(all["cancelledCount"], 1);
  one.join();
  EXPECT_EQ(results[0]["code"], "ABORTED");
}

TEST(HttpRegistry, ABrokenLockRejectsEveryCommand) {
  TestApp t(false);
  ActiveRequestRegistry::of(t.app()).poison_for_testing();
  for (const char* name :
       {"http_get_active_requests", "http_cancel_all_requests", "http_cleanup_timeout_requests"})
    EXPECT_EQ(t.invoke(name).error, "HTTP 锁异常");
  EXPECT_EQ(t.invoke("http_send_request", {{"options", {{"url", "http://127.0.0.1:1/"}}}}).error,
            "HTTP 锁异常");
}

TEST(HttpIds, AreDistinctAndShareOneCounter) {
  TestApp t(false);
  auto& registry = ActiveRequestRegistry::of(t.app());
  std::string a = registry.next_request_id(), b = registry.next_request_id();
  EXPECT_NE(a, b);
  auto counter = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  EXPECT_EQ(counter(b), counter(a) + 1);
}

TEST(HttpHelpers, HeaderMapsRedirectMethodsAndRemoval) {
  HeaderMap map = response_headers_to_map(
      {{"set-cookie", "a=1"}, {"set-cookie", "b=2"}, {"x-utf8", "caf\xC3\xA9"}, {"x-tab", "a\tb"}});
  EXPECT_EQ(map["set-cookie"], "b=2");
  EXPECT_EQ(map["x-utf8"], "");
  EXPECT_EQ(map["x-tab"], "a\tb");
  EXPECT_EQ(redirect_method("post", 302), "GET");
  EXPECT_EQ(redirect_method("post", 307), "POST");
  EXPECT_EQ(redirect_method("head", 303), "HEAD");
  EXPECT_EQ(redirect_method("PUT", 301), "GET");
  HeaderMap h{{"Authorization", "1"}, {"aUTHORIZATION", "2"}, {"Authorization-Extra", "3"}};
  remove_header_ignore_case(h, "Authorization");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.count("Authorization-Extra"));
}

TEST(HttpHelpers, DecodesBodiesByWhatwgLabels) {
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=latin1"), "café");
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBFhi", "text/plain; charset=latin1"),
            "hi");  // the BOM wins
  EXPECT_EQ(decode_body_text("\xFF\xFEh\0i\0"s, "text/plain"), "hi");
  EXPECT_EQ(decode_body_text("\xD6\xD0", "text/html; charset=\"GB2312\""), "中");
  EXPECT_EQ(decode_body_text("a\xFFz", "text/plain; charset=nonsense"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(util::base64_encode(""), "");
  EXPECT_EQ(util::base64_encode("ab"), "YWI=");
}

TEST(Multipart, TextFieldsAndFilePartsArriveIntact) {
  HttpTestServer server;
  TestApp t(false);
  testing::TempDir dir;
  const std::string png = (dir.path() / "pic.png").string();
  const std::string raw = (dir.path() / "notes.txt").string();
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\0bin", 10);
  std::ofstream(raw) << "plain notes";
  json::Json options = {
      {"url", server.url("/upload")},
      {"method", "POST"},
      {"headers", {{"Content-Type", "application/json"}, {"X-Extra", "1"}}},
      {"parts",
       json::Json::array(
           {{{"type", "text"}, {"name", "title"}, {"value", "标题 one"}},
            {{"type", "file"},
             {"name", "image"},
             {"file_path", png},
             {"file_name", "photo.png"},
             {"content_type", "image/png"}},
            {{"type", "file"}, {"name", "doc"}, {"file_path", raw}, {"content_type", "  "}}})}};
  auto r = t.invoke("http_send_multipart_form_data", {{"options", options}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["success"], true);
  EXPECT_EQ(r.value["finalUrl"], server.url("/upload"));
  EXPECT_EQ(r.value["redirectCount"], nullptr);
  EXPECT_EQ(r.value["redirectChain"], nullptr);
  const json::Json& seen = r.value["data"];
  EXPECT_EQ(seen["content_type"].get<std::string>().rfind("multipart/form-data; boundary=", 0), 0u)
      << seen.dump();
  EXPECT_EQ(seen["x_extra"], "1");
  std::map<std::string, json::Json> parts;
  for (const auto& p : seen["parts"]) parts[p["name"]] = p;
  ASSERT_EQ(parts.size(), 3u) << seen.dump();
  EXPECT_EQ(parts["title"]["content"], "标题 one");
  EXPECT_EQ(parts["title"]["filename"], "");
  EXPECT_EQ(parts["image"]["filename"], "photo.png");
  EXPECT_EQ(parts["image"]["content_type"], "image/png");
  EXPECT_EQ(parts["image"]["content_hex"], "89504e470d0a0062696e");
  EXPECT_EQ(parts["doc"]["filename"], "notes.txt");
  EXPECT_EQ(parts["doc"]["content_type"], "");
  EXPECT_EQ(parts["doc"]["content"], "plain notes");
}

TEST(Multipart, RejectionsBeforeAnythingIsSent) {
  HttpTestServer server;
  TestApp t(false);
  auto call = [&](json::Json options) {
    return t.invoke("http_send_multipart_form_data", {{"options", options}});
  };
  json::Json base = {
      {"url", server.url("/upload")}, {"method", "POST"}, {"parts", json::Json::array()}};
  json::Json empty_method = base;
  empty_method["method"] = "";
  EXPECT_EQ(call(empty_method).error, "不支持的 method: ");
  json::Json missing = base;
  missing["parts"] =
      json::Json::array({{{"type", "text"}, {"name", "a"}, {"value", "b"}},
                         {{"type", "file"}, {"name", "f"}, {"file_path", "/nonexistent/x"}}});
  EXPECT_EQ(call(missing).error, "读取上传文件失败: No such file or directory (os error 2)");
  json::Json bad_type = base;
  bad_type["parts"] = json::Json::array({{{"type", "blob"}, {"name", "a"}}});
  EXPECT_EQ(call(bad_type).error.rfind(
                "invalid args `options` for command `http_send_multipart_form_data`: ", 0),
            0u);
  json::Json empty = base;
  auto ok = call(empty);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_TRUE(ok.value["statusCode"].is_number()) << ok.dump();
}

}  // namespace
}  // namespace halcyra::net::http
