// The task-code assistant against a stand-in model endpoint on 127.0.0.1: the exact request it
// sees, the fence stripping, and the texts of each failure.
#include <gtest/gtest.h>

#include <mutex>

#include "features/scrcpy_link/assist.hpp"
#include "features/scrcpy_link/console.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/core_support.hpp"

namespace halcyra::scrcpy_link {
namespace {

using testing::FakeService;
using testing::FreshApp;

TEST(LinkAssist, RequestAsTheEndpointSeesItAndTheAnswer) {
  FakeService service;
  std::mutex mutex;
  std::string seen_body, seen_auth, seen_type;
  int status = 200;
  std::string answer = R"({"choices":[{"message":{"content":"```python\nla.tap(1, 2)\n```"}}]})";
  std::string answer_type = "application/json";
  service.on().Post("/v1/chat", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    seen_body = req.body;
    seen_auth = req.get_header_value("Authorization");
    seen_type = req.get_header_value("Content-Type");
    res.status = status;
    res.set_content(answer, answer_type);
  });
  const auto base = service.start();
  FreshApp app;
  auto assist = [&](const std::string& instruction, const std::string& code) {
    return json::dump(json::encode(link_assist(app.app(), instruction, code)));
  };
  EXPECT_EQ(assist(" \u3000", ""),
            R"({"success":false,"message":null,"error":"先写要生成的内容。","output":null,"data":null})");
  save_link_llm(app.app(), LlmInput{false, base + "/v1/chat", "sk-1", "m"});
  EXPECT_EQ(assist("tap", ""),
            R"({"success":false,"message":null,"error":"任务大模型未配置。","output":null,"data":null})");
  save_link_llm(app.app(), LlmInput{true, " " + base + "/v1/chat ", " sk-1 ", "m-1"});

  EXPECT_EQ(assist("点一下", "import la\n"),
            R"x({"success":true,"message":null,"error":null,"output":"la.tap(1, 2)","data":null})x");
  EXPECT_EQ(seen_auth, "Bearer sk-1");
  EXPECT_EQ(seen_type, "application/json");
  EXPECT_EQ(seen_body,
            R"({"model":"m-1","messages":[{"role":"system","content":"你是 Android 自动化脚本助手。)"
            R"(只输出可执行的 Python 代码，使用 la 库。不要解释。"},{"role":"user","content":)"
            R"("现有代码：\nimport la\n\n\n要求：\n点一下"}]})");

  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string reply_part;
  } cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "application/json",
       R"("error":"{\"error\":{\"message\":\"bad key\"}}")"},
      {500, "<html>oops</html>", "text/html", R"("error":"模型响应无法解析: )"},
      {200, R"({"choices":[{"message":{"content":null}}]})", "application/json",
       R"("error":"模型没有返回代码: {\"choices\":[{\"message\":{\"content\":null}}]}")"},
      {200, R"({"choices":[{"message":{"content":"```only"}}]})", "application/json",
       R"("success":true,"message":null,"error":null,"output":"")"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      status = c.status;
      answer = c.body;
      answer_type = c.type;
    }
    const auto reply = assist("x", "");
    EXPECT_NE(reply.find(c.reply_part), std::string::npos) << reply;
  }
  save_link_llm(app.app(), LlmInput{true, "http://127.0.0.1:1/none", "k", "m"});
  EXPECT_NE(assist("x", "").find(R"("error":"请求模型失败: )"), std::string::npos);
}

TEST(LinkAssist, FenceStripping) {
  EXPECT_EQ(strip_code_fence("```python\nline\n```"), "line");
  EXPECT_EQ(strip_code_fence("```py\r\na\r\nb"), "a\nb");
  EXPECT_EQ(strip_code_fence("```only"), "");
  EXPECT_EQ(strip_code_fence("  a\r\nb  "), "a\r\nb");
  EXPECT_EQ(strip_code_fence("``"), "``");
  EXPECT_EQ(strip_code_fence(" \n "), "");
}

}  // namespace
}  // namespace halcyra::scrcpy_link
