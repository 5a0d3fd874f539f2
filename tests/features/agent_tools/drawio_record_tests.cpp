// CreateDrawioXml and the Bash and Browser records, through the invoke handler.
#include <gtest/gtest.h>

#include <regex>

#include "features/agent_tools/drawio.hpp"
#include "tests/features/agent_tools/area_app.hpp"

namespace halcyra::agent_tools {
namespace {

using json::Json;
using namespace halcyra::testing;

constexpr const char* kExampleSpec =
    "# services\nClient\nClient -> API: request\nAPI -> DB\nClient: the browser\n";

// The whole document of the five-line example: three boxes in a row, two arrows.
constexpr const char* kExampleDocument =
    R"(<mxfile host="app.diagrams.net" modified="2026-02-07T00:00:00.000Z" agent="quentaro_native" version="20.8.16" type="device" name="Services"><diagram name="Page-1"><mxGraphModel dx="1422" dy="812" grid="1" gridSize="10" guides="1" tooltips="1" connect="1" arrows="1" fold="1" page="1" pageScale="1" pageWidth="827" pageHeight="1169" math="0" shadow="0"><root><mxCell id="0"/><mxCell id="1" parent="0"/><mxCell id="n_577d7068826de925ea2aec01dbadf5e4" value="Client" style="rounded=1;whiteSpace=wrap;html=1;align=center;verticalAlign=middle;" vertex="1" parent="1"><mxGeometry x="40" y="40" width="160" height="60" as="geometry"/></mxCell><mxCell id="n_db974238714ca8de634a7ce1d083a14f" value="API" style="rounded=1;whiteSpace=wrap;html=1;align=center;verticalAlign=middle;" vertex="1" parent="1"><mxGeometry x="240" y="40" width="160" height="60" as="geometry"/></mxCell><mxCell id="n_0a5a4d7386065c6c6ac19c303768c7e1" value="DB" style="rounded=1;whiteSpace=wrap;html=1;align=center;verticalAlign=middle;" vertex="1" parent="1"><mxGeometry x="440" y="40" width="160" height="60" as="geometry"/></mxCell><mxCell id="e_2a2944bba9c130ca894321acb744abb3" value="request" style="edgeStyle=orthogonalEdgeStyle;rounded=0;orthogonalLoop=1;jettySize=auto;html=1;endArrow=block;" edge="1" parent="1" source="n_577d7068826de925ea2aec01dbadf5e4" target="n_db974238714ca8de634a7ce1d083a14f"><mxGeometry relative="1" as="geometry"/></mxCell><mxCell id="e_4fc367c24726eaf971ed5782d402c654" value="" style="edgeStyle=orthogonalEdgeStyle;rounded=0;orthogonalLoop=1;jettySize=auto;html=1;endArrow=block;" edge="1" parent="1" source="n_db974238714ca8de634a7ce1d083a14f" target="n_0a5a4d7386065c6c6ac19c303768c7e1"><mxGeometry relative="1" as="geometry"/></mxCell></root></mxGraphModel></diagram></mxfile>)";

Json drawio_request(const std::string& outline) {
  return {{"title", "Services"}, {"diagramType", "architecture"}, {"spec", outline}};
}

// The cell ids of a document, in order.
std::vector<std::string> cell_ids(const std::string& xml) {
  std::vector<std::string> ids;
  std::regex id(R"re(<mxCell id="([^"]*)")re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), id); it != std::sregex_iterator(); ++it)
    ids.push_back((*it)[1]);
  return ids;
}

TEST(CreateDrawioXml, TheExampleSpecGivesItsDocumentByteForByte) {
  AgentToolsApp app;
  auto reply = app.invoke("agentCreateDrawioMxfileXml", {{"req", drawio_request(kExampleSpec)}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["success"], true);
  EXPECT_EQ(reply.value["message"], "ok");
  EXPECT_EQ(reply.value["xml"], kExampleDocument);
  // The template selector changes nothing, and the same request gives the same bytes.
  Json other = drawio_request(kExampleSpec);
  other["diagramType"] = "erd";
  other["pages"] = Json::array();
  EXPECT_EQ(app.invoke("agentCreateDrawioMxfileXml", {{"req", other}}).value["xml"], kExampleDocument);
}

TEST(CreateDrawioXml, SpecLinesAndEscaping) {
  // Comments, chains, colons in sources and labels, empty ends and escaping.
  std::string outline =
      "// note -> ignored\n#A -> B\n/\nA:1 -> B\r\nA -> B: x: y\nA -> B:: z\nA ->\n-> B\n->\n"
      "A -> B -> C\nP&Q <x> -> \"R's\": a<b\nA -> B:\n";
  std::string model = compact_outline_to_graph_model(outline);
  for (const char* node : {"value=\"/\"", "value=\"A:1\"", "value=\"B\"", "value=\"A\"",
                           "value=\"B -&gt; C\"", "value=\"P&amp;Q &lt;x&gt;\"",
                           "value=\"&quot;R&apos;s&quot;\""})
    EXPECT_NE(model.find(node), std::string::npos) << node;
  EXPECT_NE(model.find("value=\"x: y\""), std::string::npos);
  EXPECT_NE(model.find("value=\"z\""), std::string::npos);
  EXPECT_NE(model.find("value=\"a&lt;b\""), std::string::npos);
  EXPECT_EQ(model.find("ignored"), std::string::npos);
  // The ids are digests of the unescaped names.
  EXPECT_NE(model.find(stable_cell_id("n_", "P&Q <x>")), std::string::npos);
  // An empty label and no label: the same empty value, different ids.
  EXPECT_NE(stable_cell_id("e_", "A->B:None"), stable_cell_id("e_", "A->B:Some(\"\")"));
  EXPECT_NE(model.find(stable_cell_id("e_", "A->B:Some(\"\")")), std::string::npos);
  // Every cell id is unique, also for an edge line given twice.
  std::string twice = compact_outline_to_graph_model("A -> B\nA -> B\n");
  auto ids = cell_ids(twice);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 6u);
  // Nothing declared: only the base and layer cells.
  EXPECT_EQ(cell_ids(compact_outline_to_graph_model("\n# x\nA ->\n")), (std::vector<std::string>{"0", "1"}));
}

TEST(CreateDrawioXml, PagesWithBlankNamesAndOutlines) {
  AgentToolsApp app;
  Json request = drawio_request("Solo");
  request["pages"] = Json::array({{{"name", "  "}, {"spec", " \n "}},
                                  {{"name", " Second "}, {"spec", "X -> Y"}},
                                  {{"name", ""}, {"spec", "Z"}}});
  auto reply = app.invoke("agentCreateDrawioMxfileXml", {{"req", request}});
  ASSERT_TRUE(reply.ok) << reply.error;
  std::string xml = reply.value["xml"];
  std::string solo = compact_outline_to_graph_model("Solo");
  EXPECT_NE(xml.find("<diagram name=\"Page-1\">" + solo + "</diagram>"), std::string::npos);
  EXPECT_NE(xml.find("<diagram name=\" Second \">" + compact_outline_to_graph_model("X -> Y")),
            std::string::npos);
  EXPECT_NE(xml.find("<diagram name=\"Page-3\">" + compact_outline_to_graph_model("Z")), std::string::npos);
}

TEST(CreateDrawioXml, RefusalsAndArgumentErrors) {
  AgentToolsApp app;
  struct Case {
    const char* title;
    const char* type;
    const char* outline;
    const char* message;
  };
  for (const Case& c : {Case{" ", "", "", "title 必须是非空字符串"},
                        Case{"T", "\t", "", "diagramType 必须是非空字符串"},
                        Case{"T", "erd", "\u3000", "spec 必须是非空字符串"}}) {
    Json request = {{"title", c.title}, {"diagramType", c.type}, {"spec", c.outline},
                    {"pages", Json::array({{{"name", "p"}, {"spec", "A"}}})}};
    auto reply = app.invoke("agentCreateDrawioMxfileXml", {{"req", request}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.dump(), std::string(R"({"success":false,"message":")") + c.message + R"(","xml":null})");
  }
  auto missing = app.invoke("agentCreateDrawioMxfileXml", {{"req", {{"title", "T"}, {"spec", "A"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error,
            "invalid args `req` for command `agentCreateDrawioMxfileXml`: missing field `diagramType`");
  auto bad_page = app.invoke("agentCreateDrawioMxfileXml",
                             {{"req", {{"title", "T"}, {"diagramType", "a"}, {"spec", "A"},
                                       {"pages", Json::array({{{"name", "p"}}})}}}});
  EXPECT_NE(bad_page.error.find("missing field `spec`"), std::string::npos) << bad_page.error;
}

// ---- Bash and Browser records ---------------------------------------------------------

bool is_millis_timestamp(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
}

TEST(ToolCallRecords, BashStatusesAndDefaults) {
  AgentToolsApp app;
  struct Case {
    std::int64_t status;
    Json content;  // null: absent
    const char* result;
  };
  for (const Case& c :
       {Case{3, nullptr, R"({"success":true,"message":"命令执行完成:  ls -a ","data":""})"},
        Case{4, nullptr, R"({"success":true,"message":"命令已跳过:  ls -a ","data":"用户跳过该操作"})"},
        Case{5, nullptr, R"({"success":true,"message":"命令已拒绝:  ls -a ","data":"用户拒绝该操作"})"},
        Case{4, "", R"({"success":true,"message":"命令已跳过:  ls -a ","data":""})"},
        Case{3, "out\n", R"({"success":true,"message":"命令执行完成:  ls -a ","data":"out\n"})"}}) {
    Json request = {{"command", " ls -a "}, {"status", c.status}, {"messageId", "m1"},
                    {"toolCallId", "t1"}};
    if (!c.content.is_null()) request["content"] = c.content;
    auto reply = app.invoke("agentBashBuildToolCallData", {{"req", request}});
    ASSERT_TRUE(reply.ok) << reply.error;
    const Json& v = reply.value;
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "name", "arguments", "content",
                                              "messageId", "timestamp", "status", "resultData"}));
    EXPECT_EQ(v["id"], "t1");
    EXPECT_EQ(v["type"], "function");
    EXPECT_EQ(v["name"], "Bash");
    EXPECT_EQ(v["arguments"], R"({"command":" ls -a "})");
    EXPECT_EQ(v["content"], "");
    EXPECT_EQ(v["messageId"], "m1");
    EXPECT_TRUE(is_millis_timestamp(v["timestamp"])) << v["timestamp"];
    EXPECT_EQ(v["status"], c.status);
    EXPECT_EQ(v["resultData"], c.result);
  }
}

TEST(ToolCallRecords, BashFailureRecords) {
  AgentToolsApp app;
  auto blank = app.invoke("agentBashBuildToolCallData",
                          {{"req", {{"command", " \t\u3000"}, {"status", 9}, {"messageId", "  "},
                                    {"toolCallId", ""}}}});
  ASSERT_TRUE(blank.ok) << blank.error;
  EXPECT_EQ(blank.value["id"], "unknown");
  EXPECT_EQ(blank.value["messageId"], "");
  EXPECT_EQ(blank.value["arguments"], "{}");
  EXPECT_EQ(blank.value["status"], 3);
  EXPECT_EQ(blank.value["resultData"], R"({"success":false,"data":"","message":"Bash工具需要command参数"})");
  for (std::int64_t status : {7, 0, -1}) {
    auto invalid = app.invoke("agentBashBuildToolCallData",
                              {{"req", {{"command", "pwd"}, {"status", status}, {"messageId", "m"},
                                        {"toolCallId", "t"}}}});
    ASSERT_TRUE(invalid.ok) << invalid.error;
    EXPECT_EQ(invalid.value["arguments"], R"({"command":"pwd"})");
    EXPECT_EQ(invalid.value["status"], 3);
    EXPECT_EQ(invalid.value["resultData"],
              R"({"success":false,"data":"","message":"无效的status值: )" + std::to_string(status) +
                  R"(，有效值为: 3, 4, 5"})");
  }
}

TEST(ToolCallRecords, BrowserArgumentsStatusesAndFailures) {
  AgentToolsApp app;
  Json request = {{"tab_id", "9"}, {"expression", "1+1"}, {"value", "v"}, {"selector", ""},
                  {"url", "https://a"}, {"cdp_url", "ws://c"}, {"action", "click"},
                  {"status", 5}, {"message_id", "m"}, {"tool_call_id", "t"}};
  auto reply = app.invoke("agentBrowserBuildToolCallData", {{"req", request}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.value["arguments"],
            R"({"action":"click","cdp_url":"ws://c","url":"https://a","selector":"","value":"v","expression":"1+1","tab_id":"9"})");
  EXPECT_EQ(reply.value["name"], "Browser");
  EXPECT_EQ(reply.value["message_id"], "m");
  EXPECT_EQ(reply.value["result_data"],
            R"({"success":true,"message":"Browser操作已拒绝: click","data":"用户拒绝该操作"})");
  EXPECT_TRUE(reply.value.contains("result_data") && !reply.value.contains("resultData"));

  Json sparse = {{"action", "goto"}, {"selector", ""}, {"url", nullptr}, {"status", 3},
                 {"message_id", "m"}, {"tool_call_id", "t"}};
  EXPECT_EQ(app.invoke("agentBrowserBuildToolCallData", {{"req", sparse}}).value["arguments"],
            R"({"action":"goto","selector":""})");

  sparse["status"] = 9;
  auto invalid = app.invoke("agentBrowserBuildToolCallData", {{"req", sparse}});
  EXPECT_EQ(invalid.value["arguments"], R"({"action":"goto","selector":""})");
  EXPECT_EQ(invalid.value["status"], 3);
  EXPECT_EQ(invalid.value["result_data"],
            R"({"success":false,"data":null,"message":"无效的status值: 9，有效值为: 3, 4, 5"})");

  Json blank_action = {{"action", "  "}, {"url", "https://a"}, {"status", 4},
                       {"message_id", "m"}, {"tool_call_id", "t"}};
  auto missing = app.invoke("agentBrowserBuildToolCallData", {{"req", blank_action}});
  EXPECT_EQ(missing.value["arguments"], "{}");
  EXPECT_EQ(missing.value["result_data"],
            R"({"success":false,"data":null,"message":"Browser工具需要action参数"})");
}

TEST(ToolCallRecords, UnreadableRequestsAreRejected) {
  AgentToolsApp app;
  struct Case {
    const char* command;
    Json request;
    const char* reason;
  };
  for (const Case& c : {
           Case{"agentBashBuildToolCallData",
                {{"command", "ls"}, {"status", 3}, {"tool_call_id", "t"}, {"message_id", "m"}},
                "missing field `messageId`"},
           Case{"agentBashBuildToolCallData",
                {{"command", "ls"}, {"status", 3.0}, {"toolCallId", "t"}, {"messageId", "m"}},
                "invalid type: floating point `3.0`, expected i64"},
           Case{"agentBashBuildToolCallData", {{"command", "ls"}, {"status", "3"}, {"toolCallId", "t"}, {"messageId", "m"}},
                "invalid type: string \"3\", expected i64"},
           Case{"agentBashBuildToolCallData", Json::array({"ls", 3}),
                "invalid length 2, expected struct AgentBashBuildToolCallDataRequest with 5 elements"},
           Case{"agentBrowserBuildToolCallData", {{"action", "a"}, {"status", 3}, {"messageId", "m"}},
                "missing field `message_id`"},
           Case{"agentBrowserBuildToolCallData", "x",
                "invalid type: string \"x\", expected struct AgentBrowserBuildToolCallDataRequest"},
       }) {
    auto reply = app.invoke(c.command, {{"req", c.request}});
    ASSERT_FALSE(reply.ok) << c.reason;
    EXPECT_EQ(reply.error, std::string("invalid args `req` for command `") + c.command + "`: " + c.reason);
  }
  auto no_req = app.invoke("agentBashBuildToolCallData", Json::object());
  EXPECT_EQ(no_req.error, "invalid args `req` for command `agentBashBuildToolCallData`: command "
                          "agentBashBuildToolCallData missing required key req");
}

}  // namespace
}  // namespace halcyra::agent_tools
