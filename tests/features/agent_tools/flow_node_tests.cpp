#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "features/agent_tools/workflow_files.hpp"

namespace halcyra::agent_tools {
namespace {

TEST(FlowNode, FixedWrittenForm) {
  FlowNode node{"n1", "agent", "写作", "B", "d", 120, -0.5, "e1", "a1", {}};
  EXPECT_EQ(json::dump(json::encode(node)),
            R"({"id":"n1","kind":"agent","title":"写作","badge":"B","detail":"d","x":120.0,"y":-0.5,)"
            R"("employeeId":"e1","agentId":"a1","tools":[]})");
  node.x = std::nan("");
  node.y = std::numeric_limits<double>::infinity();
  node.tools = {"search", "read"};
  EXPECT_EQ(json::dump_pretty(json::encode(node)),
            "{\n  \"id\": \"n1\",\n  \"kind\": \"agent\",\n  \"title\": \"写作\",\n  \"badge\": \"B\",\n"
            "  \"detail\": \"d\",\n  \"x\": null,\n  \"y\": null,\n  \"employeeId\": \"e1\",\n"
            "  \"agentId\": \"a1\",\n  \"tools\": [\n    \"search\",\n    \"read\"\n  ]\n}");
  auto back = json::decode<FlowNode>(json::parse(R"({"id":"n","kind":"k","title":"t","badge":"b","detail":"",)"
                                                 R"("x":0.1,"y":3,"employeeId":"","agentId":"","tools":["x"]})"));
  EXPECT_EQ(back.x, 0.1);
  EXPECT_EQ(back.y, 3.0);
  EXPECT_EQ(back.tools, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace halcyra::agent_tools
