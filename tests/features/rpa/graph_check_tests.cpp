#include <gtest/gtest.h>

#include <functional>

#include "features/rpa/graph_check.hpp"
#include "features/rpa/node_kinds.hpp"
#include "tests/features/rpa/workflow_fixture.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
using testing::edge;
using testing::linear_workflow;
using testing::node;

TEST(NodeKinds, ListsHoldEveryKindOnceAndClassesWinOverLists) {
  std::size_t total = 0;
  std::set<std::string_view> seen;
  for (const auto& list : node_kind_lists()) {
    total += list.kinds.size();
    for (auto kind : list.kinds) EXPECT_TRUE(seen.insert(kind).second) << kind;
  }
  EXPECT_EQ(node_kind_lists().size(), 42u);
  EXPECT_EQ(total, 536u);
  EXPECT_EQ(node_flow_kind("condition"), FlowKind::kBranch);  // also in list 1
  EXPECT_EQ(node_flow_kind("start"), FlowKind::kPlain);
  EXPECT_EQ(node_flow_kind("runWorkflow"), FlowKind::kPlain);
  EXPECT_EQ(node_flow_kind("foreach"), FlowKind::kLoop);
  EXPECT_EQ(node_flow_kind("forEach"), FlowKind::kUnsupported);
  EXPECT_EQ(node_flow_kind("Condition"), FlowKind::kUnsupported);
  EXPECT_EQ(node_flow_kind("tryCatch"), FlowKind::kTry);
  EXPECT_EQ(node_flow_kind("breakLoop"), FlowKind::kTerminal);
  EXPECT_EQ(node_kind_list_of("aiDedupe"), 42);
}

TEST(Identifier, Rule) {
  EXPECT_TRUE(rpa_is_identifier("_tmp1"));
  EXPECT_TRUE(rpa_is_identifier("A"));
  EXPECT_FALSE(rpa_is_identifier(""));
  EXPECT_FALSE(rpa_is_identifier("1x"));
  EXPECT_FALSE(rpa_is_identifier(" total"));
  EXPECT_FALSE(rpa_is_identifier("变量"));
}

// Each case edits the valid linear workflow; cases run in rule order.
struct Case {
  const char* name;
  std::function<void(RpaWorkflow&)> edit;
  std::optional<std::string> message;
};

// start -> condition(true -> a, false -> b) ; a -> end ; b -> end2
RpaWorkflow branching() {
  RpaWorkflow wf = linear_workflow();
  wf.nodes = {node("s", "start"), node("c", "condition"), node("a", "log"), node("b", "log"),
              node("e", "end"), node("e2", "end")};
  wf.edges = {edge("s", "c"), edge("c", "a", "true"), edge("c", "b", "false"), edge("a", "e"),
              edge("b", "e2")};
  return wf;
}

TEST(GraphCheck, RulesInOrder) {
  const std::vector<Case> cases = {
      {"valid", [](RpaWorkflow&) {}, std::nullopt},
      {"200 nodes pass",
       [](RpaWorkflow& wf) {
         wf.nodes.pop_back();
         wf.edges.pop_back();
         std::string prev = "l";
         for (int i = 0; i < 197; ++i) {
           std::string id = "n" + std::to_string(i);
           wf.nodes.push_back(node(id, "log"));
           wf.edges.push_back(edge(prev, id));
           prev = id;
         }
         wf.nodes.push_back(node("e", "end"));
         wf.edges.push_back(edge(prev, "e"));
       },
       std::nullopt},
      {"201 nodes before anything else",
       [](RpaWorkflow& wf) {
         wf.variables = {{"1x", ""}};
         while (wf.nodes.size() < 201) wf.nodes.push_back(node("x" + std::to_string(wf.nodes.size()), "bogus"));
       },
       "工作流节点数量超过上限"},
      {"trimmed variable name", [](RpaWorkflow& wf) { wf.variables = {{" x ", ""}}; }, std::nullopt},
      {"bad variable name shown as stored",
       [](RpaWorkflow& wf) { wf.variables = {{"ok", ""}, {" 1x", ""}}; }, "初始变量名「 1x」不合法"},
      {"blank node id", [](RpaWorkflow& wf) { wf.nodes[1].id = "  "; }, "工作流包含空的或重复的节点 ID"},
      {"duplicate node id", [](RpaWorkflow& wf) { wf.nodes[1].id = "s"; }, "工作流包含空的或重复的节点 ID"},
      {"unsupported kind", [](RpaWorkflow& wf) { wf.nodes[1].kind = "Condition"; }, "不支持的节点类型：Condition"},
      {"no start", [](RpaWorkflow& wf) { wf.nodes[0].kind = "log"; }, "流程必须且只能包含一个开始节点"},
      {"two starts", [](RpaWorkflow& wf) { wf.nodes[1].kind = "start"; }, "流程必须且只能包含一个开始节点"},
      {"self edge on unknown id before missing source",
       [](RpaWorkflow& wf) { wf.edges.push_back(edge("zz", "zz")); }, "节点「zz」不能连接到自身"},
      {"missing source", [](RpaWorkflow& wf) { wf.edges.push_back(edge("zz", "e")); }, "存在来源节点不存在的连线"},
      {"missing target", [](RpaWorkflow& wf) { wf.edges.push_back(edge("e", "zz")); }, "存在指向不存在节点的连线"},
      {"edge out of end", [](RpaWorkflow& wf) { wf.edges.push_back(edge("e", "l")); }, "节点「e」不能有输出连线"},
      {"plain node ignores handle", [](RpaWorkflow& wf) { wf.edges[0].sourceHandle = "true"; }, std::nullopt},
      {"plain node second edge",
       [](RpaWorkflow& wf) { wf.edges.push_back(edge("s", "e", "false")); }, "节点「s」的同一个出口只能连接一条线"},
      {"unreached listed in order",
       [](RpaWorkflow& wf) {
         wf.nodes.push_back(node("u1", "log"));
         wf.nodes.push_back(node("u2", "wait"));
         wf.nodes.back().disabled = true;
       },
       "存在从开始节点无法到达的节点：u1、u2"},
      {"only break ends",
       [](RpaWorkflow& wf) { wf.nodes[2].kind = "breakLoop"; }, "流程必须存在从开始节点可到达的结束或终止节点"},
      {"stopWorkflow ends", [](RpaWorkflow& wf) { wf.nodes[2].kind = "stopWorkflow"; }, std::nullopt},
      {"variable from initial set",
       [](RpaWorkflow& wf) {
         wf.variables = {{"x", "1"}};
         wf.nodes[0].config.value = {{"text", "${x}"}};
       },
       std::nullopt},
      {"variable never assigned",
       [](RpaWorkflow& wf) { wf.nodes[2].config.value = {{"a", {{"b", Json::array({"pre ${y.z} post"})}}}}; },
       "节点「e」使用了尚未赋值的变量 ${y}"},
      {"output variable of a predecessor, trimmed",
       [](RpaWorkflow& wf) {
         wf.nodes[1].config.value = {{"outputVariable", " total "}};
         wf.nodes[2].config.value = {{"a", "${total.sum} ${total[0]}"}};
       },
       std::nullopt},
      {"own output does not count",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"outputVariable", "t"}, {"m", "${t}"}}; },
       "节点「l」使用了尚未赋值的变量 ${t}"},
      {"not references: space, empty braces",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"m", "${ x} ${} ${1a}"}}; }, std::nullopt},
      {"unclosed reference",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"m", "a ${x"}}; }, "节点「l」使用了尚未赋值的变量 ${x}"},
      {"credential placeholder password",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"password", "{{credential:db}}"}}; }, std::nullopt},
      {"credential placeholder at the start, blanks before it",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"token", "  {{credential:a}} tail"}}; }, std::nullopt},
      {"variable placeholder anywhere in a connection text",
       [](RpaWorkflow& wf) {
         wf.variables = {{"x", ""}};
         wf.nodes[1].config.value = {{"connection", "mysql://u:${x}@h/db"}};
       },
       std::nullopt},
      {"placeholder inside a connection text",
       [](RpaWorkflow& wf) {
         wf.nodes[1].config.value = {{"connection", "redis://:{{credential:db}}@127.0.0.1:6379/0"}};
       },
       "节点「l」的字段「connection」不能保存明文，请改为凭据或变量引用"},
      {"plain text before a credential placeholder",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"password", "hunter2{{credential:abc}}"}}; },
       "节点「l」的字段「password」不能保存明文，请改为凭据或变量引用"},
      {"a scheme word before a credential placeholder",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"token", "Bearer {{credential:tok}}"}}; },
       "节点「l」的字段「token」不能保存明文，请改为凭据或变量引用"},
      {"no whole placeholder in the text",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"connection", "mysql://u:{{credential:a b}}@h"}}; },
       "节点「l」的字段「connection」不能保存明文，请改为凭据或变量引用"},
      {"plain connection password",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"connection", "mysql://u:secret@h/db"}}; },
       "节点「l」的字段「connection」不能保存明文，请改为凭据或变量引用"},
      {"numbers and blanks pass",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"token", 12}, {"password", "  "}}; }, std::nullopt},
      {"plain token, keys in fixed order",
       [](RpaWorkflow& wf) { wf.nodes[1].config.value = {{"userKey", "k"}, {"token", "t"}}; },
       "节点「l」的字段「token」不能保存明文，请改为凭据或变量引用"},
  };
  for (const auto& c : cases) {
    RpaWorkflow wf = linear_workflow();
    c.edit(wf);
    EXPECT_EQ(rpa_check_workflow(wf), c.message) << c.name;
  }
}

TEST(GraphCheck, ExitsAndCycles) {
  EXPECT_EQ(rpa_check_workflow(branching()), std::nullopt);

  RpaWorkflow wf = branching();
  wf.edges[1].sourceHandle = std::nullopt;
  EXPECT_EQ(rpa_check_workflow(wf), "节点「c」的连线出口不正确");
  wf.edges[1].sourceHandle = "True";
  EXPECT_EQ(rpa_check_workflow(wf), "节点「c」的连线出口不正确");
  wf.edges[1].sourceHandle = "false";
  EXPECT_EQ(rpa_check_workflow(wf), "节点「c」的同一个出口只能连接一条线");

  // tryCatch without "done"
  wf = linear_workflow();
  wf.nodes = {node("s", "start"), node("t", "tryCatch"), node("a", "log"), node("b", "log"),
              node("e", "end")};
  wf.edges = {edge("s", "t"), edge("t", "a", "try"), edge("t", "b", "catch"), edge("a", "e")};
  EXPECT_EQ(rpa_check_workflow(wf), "节点「t」缺少出口「done」");

  // A body that leads back to its whileLoop passes; through a wait node it does not.
  wf.nodes = {node("s", "start"), node("w", "whileLoop"), node("b", "log"), node("e", "end")};
  wf.edges = {edge("s", "w"), edge("w", "b", "body"), edge("b", "w"), edge("w", "e", "done")};
  EXPECT_EQ(rpa_check_workflow(wf), std::nullopt);
  wf.nodes[1].kind = "wait";
  wf.edges = {edge("s", "w"), edge("w", "b"), edge("b", "w")};
  wf.nodes.push_back(node("x", "condition"));
  wf.edges = {edge("s", "x"), edge("x", "w", "true"), edge("x", "e", "false"), edge("w", "b"),
              edge("b", "w")};
  EXPECT_EQ(rpa_check_workflow(wf), "流程存在不受循环节点控制的环，请改用循环节点或断开回边");
}

TEST(GraphCheck, VariablesAssignedInsideALoopBody) {
  // start -> foreach(body -> setVariable(out: item2) -> foreach, done -> log uses item2 -> end)
  RpaWorkflow wf = linear_workflow();
  wf.nodes = {node("s", "start"), node("f", "foreach", {{"outputVariable", "item"}}),
              node("b", "setVariable", {{"value", "${item}"}, {"outputVariable", "item2"}}),
              node("l", "log", {{"m", "${item2}"}}), node("e", "end")};
  wf.edges = {edge("s", "f"), edge("f", "b", "body"), edge("b", "f"), edge("f", "l", "done"),
              edge("l", "e")};
  EXPECT_EQ(rpa_check_workflow(wf), std::nullopt);
}

TEST(GraphCheck, LoopAndTryCatchVariablesCountAsAssigned) {
  // start -> foreach(item, index; body -> tryCatch(err; try -> log uses all three)) -> end
  RpaWorkflow wf = linear_workflow();
  wf.nodes = {node("s", "start"),
              node("f", "foreach", {{"itemVariable", " row "}, {"indexVariable", "i"}}),
              node("t", "tryCatch", {{"errorVariable", "err"}}),
              node("l", "log", {{"m", "${row.name} ${i} ${err}"}}), node("e", "end")};
  wf.edges = {edge("s", "f"), edge("f", "t", "body"), edge("t", "l", "try"),
              edge("t", "e", "catch"), edge("t", "f", "done"), edge("f", "e", "done")};
  EXPECT_EQ(rpa_check_workflow(wf), std::nullopt);
  wf.nodes[1].config.value = Json{{"indexVariable", "i"}};  // no item variable any more
  EXPECT_EQ(rpa_check_workflow(wf), "节点「l」使用了尚未赋值的变量 ${row}");
}

}  // namespace
}  // namespace halcyra::rpa
