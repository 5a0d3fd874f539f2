#include "app/envelopes.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace halcyra::app {
namespace {

struct EnvelopeCase {
  const char* what;
  json::Json reply;
  const char* expected;
};

void expect_all(const std::vector<EnvelopeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.reply), c.expected) << c.what;
}

TEST(Envelopes, MessageErrorWritesAllThreeKeysWithNullForTheAbsentText) {
  expect_all({
      {"success", json_success_message_error(MessageErrorReply::ok("停止所有监控")),
       R"({"success":true,"message":"停止所有监控","error":null})"},
      {"failure", json_success_message_error(MessageErrorReply::fail("文件未在监控中")),
       R"({"success":false,"message":null,"error":"文件未在监控中"})"},
      {"nothing set", json_success_message_error(MessageErrorReply{}),
       R"({"success":false,"message":null,"error":null})"},
  });
}

TEST(Envelopes, MessageDataKeepsTheMessageAStringAndDataNullOnFailure) {
  json::Json data = json::Json::object();
  data["zeta"] = 1;
  data["alpha"] = json::Json::array({"x", nullptr});
  data["mid"] = json::Json::object({{"b", 2.5}, {"a", false}});
  expect_all({
      {"success keeps the member order of data",
       json_success_message_data(MessageDataReply::ok("已创建", data)),
       R"({"success":true,"message":"已创建","data":{"zeta":1,"alpha":["x",null],"mid":{"b":2.5,"a":false}}})"},
      {"success without data", json_success_message_data(MessageDataReply::ok("done")),
       R"({"success":true,"message":"done","data":null})"},
      {"failure", json_success_message_data(MessageDataReply::fail("工作流不存在")),
       R"({"success":false,"message":"工作流不存在","data":null})"},
  });
}

// The two success/error forms differ only in an absent error: null in one, no key in the other.
TEST(Envelopes, SuccessErrorFormsDifferOnlyInHowAnAbsentErrorIsWritten) {
  expect_all({
      {"json_success_error ok", json_success_error(ErrorReply::ok()),
       R"({"success":true,"error":null})"},
      {"json_success_error fail", json_success_error(ErrorReply::fail("剪贴板不可用")),
       R"({"success":false,"error":"剪贴板不可用"})"},
      {"json_success_error empty", json_success_error(ErrorReply::fail("")),
       R"({"success":false,"error":""})"},
      {"write_success_error_reply ok", write_success_error_reply(ErrorReply::ok()),
       R"({"success":true})"},
      {"write_success_error_reply fail",
       write_success_error_reply(ErrorReply::fail("任务不存在或已结束")),
       R"({"success":false,"error":"任务不存在或已结束"})"},
      {"write_success_error_reply empty error is still written",
       write_success_error_reply(ErrorReply::fail("")), R"({"success":false,"error":""})"},
      {"write_success_error_reply absent error on failure",
       write_success_error_reply(ErrorReply{false, std::nullopt}), R"({"success":false})"},
  });
}

TEST(Envelopes, TextsAreEscapedExactlyAndChineseAndSolidusPassUnchanged) {
  const std::string text = "say \"hi\"\n\tpath/to\\x \x01\x1f 中文";
  expect_all({
      {"message", json_success_message_error(MessageErrorReply::ok(text)),
       R"({"success":true,"message":"say \"hi\"\n\tpath/to\\x \u0001\u001f 中文","error":null})"},
      {"error", write_success_error_reply(ErrorReply::fail(text)),
       R"({"success":false,"error":"say \"hi\"\n\tpath/to\\x \u0001\u001f 中文"})"},
      {"failure message", json_success_message_data(MessageDataReply::fail(text)),
       R"({"success":false,"message":"say \"hi\"\n\tpath/to\\x \u0001\u001f 中文","data":null})"},
  });
}

}  // namespace
}  // namespace halcyra::app
