#include <gtest/gtest.h>

#include <algorithm>

#include "features/agent_tools/registry/definitions.hpp"
#include "features/agent_tools/registry/schema.hpp"
#include "features/agent_tools/registry/tool_list.hpp"

namespace halcyra::agent_tools {
namespace {

using json::Json;

std::vector<std::string> names_of(const std::vector<Json>& list) {
  std::vector<std::string> names;
  for (const auto& definition : list) names.push_back(*tool_definition_name(definition));
  return names;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ToolList, ProfilesGiveTheirSetsInNameOrder) {
  EXPECT_EQ(names_of(build_agent_tool_definitions(AgentProfileKind::Coding, std::nullopt)),
            (std::vector<std::string>{
                "Bash", "Browser", "Computer", "CreateDiagram", "CreateMeeting", "CreateWorkItem",
                "CreateWorkflow", "DeleteFile", "Edit", "EditWorkflow", "Glob", "Grep", "ListDir",
                "Read", "ReadWorkflow", "TaskCreate", "TaskGet", "TaskList", "TaskOutput",
                "TaskStop", "TaskUpdate", "Think", "TodoWrite", "WebFetch", "WebSearch", "Write"}));
  EXPECT_EQ(names_of(build_agent_tool_definitions(AgentProfileKind::Diagram, std::nullopt)),
            (std::vector<std::string>{"Bash", "CreateDrawioXml", "Edit", "Glob", "Grep",
                                      "ListDir", "Read", "WebFetch", "WebSearch", "Write"}));
  for (auto kind : {AgentProfileKind::GeneralChat, AgentProfileKind::Story,
                    AgentProfileKind::Disabled}) {
    EXPECT_TRUE(build_agent_tool_definitions(kind, std::nullopt).empty());
    EXPECT_TRUE(build_agent_tool_definitions(kind, std::vector<std::string>{"Read"}).empty());
  }
  EXPECT_EQ(build_coding_tool_definitions().size(), 26u);
}

TEST(ToolList, AllowedNamesFilter) {
  struct Case {
    AgentProfileKind profile;
    std::vector<std::string> allowed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {AgentProfileKind::Coding, {}, {}},
      {AgentProfileKind::Coding, {" ", "\t\n"}, {}},
      {AgentProfileKind::Coding, {" Read ", "Bash", "bash"}, {"Bash", "Read"}},
      {AgentProfileKind::Diagram, {"Computer", "Edit"}, {"Edit"}},
      {AgentProfileKind::Coding, {"Grep", "Grep"}, {"Grep"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_of(build_agent_tool_definitions(c.profile, c.allowed)), c.expected);
}

TEST(ToolList, SortPutsNamelessFirstAndBytesAscending) {
  std::vector<Json> list = {tool_schema_object("b", "", tool_parameters_schema(Json::object(), {})),
                            Json::object(),
                            tool_schema_object("B", "", tool_parameters_schema(Json::object(), {}))};
  EXPECT_TRUE(tool_definition_name_order(list[1], list[0]));
  EXPECT_FALSE(tool_definition_name_order(list[0], list[1]));
  EXPECT_TRUE(tool_definition_name_order(list[2], list[0]));
  // Two calls build equal lists.
  EXPECT_EQ(json::dump(Json(build_coding_tool_definitions())),
            json::dump(Json(build_coding_tool_definitions())));
}

TEST(ToolDefinitions, FormAndMemberOrders) {
  for (const auto& definition : build_coding_tool_definitions()) {
    EXPECT_EQ(keys_of(definition), (std::vector<std::string>{"type", "function"}));
    EXPECT_EQ(keys_of(definition["function"]),
              (std::vector<std::string>{"name", "description", "parameters"}));
    EXPECT_EQ(keys_of(definition["function"]["parameters"]),
              (std::vector<std::string>{"type", "properties", "required", "additionalProperties",
                                        "$schema"}));
    EXPECT_EQ(definition["function"]["parameters"]["$schema"],
              "http://json-schema.org/draft-07/schema#");
  }
  Json task_list = task_list_tool_definition()["function"]["parameters"];
  EXPECT_EQ(json::dump(task_list["properties"]), "{}");
  EXPECT_EQ(json::dump(task_list["required"]), "[]");

  Json grep = grep_tool_definition()["function"]["parameters"];
  EXPECT_EQ(keys_of(grep["properties"]),
            (std::vector<std::string>{"pattern", "path", "glob", "output_mode", "-B", "-A", "-C",
                                      "-n", "-i", "type", "head_limit", "multiline"}));
  EXPECT_EQ(keys_of(grep["properties"]["output_mode"]),
            (std::vector<std::string>{"type", "enum", "description"}));
  EXPECT_EQ(grep["properties"]["glob"]["description"].get<std::string>().size(), 46u);
  EXPECT_EQ(grep["properties"]["type"]["description"].get<std::string>().size(), 57u);
  Json remove = delete_file_tool_definition()["function"]["parameters"];
  EXPECT_EQ(keys_of(remove["properties"]), (std::vector<std::string>{"explanation", "file_path"}));
  EXPECT_EQ(json::dump(remove["required"]), "[\"file_path\"]");
  Json edit = edit_tool_definition()["function"]["parameters"];
  EXPECT_FALSE(edit["properties"]["replace_all"].contains("default"));
  EXPECT_EQ(json::dump(string_array_property_schema("d")),
            "{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"d\"}");
  // The inner quotation marks survive escaping.
  EXPECT_NE(json::dump(read_tool_definition()).find("such as \\\"1-5\\\""), std::string::npos);
  Json drawio = create_drawio_xml_tool_definition()["function"]["parameters"]["properties"];
  EXPECT_EQ(keys_of(drawio["diagram_type"]),
            (std::vector<std::string>{"type", "description", "enum"}));
  // The property texts, word for word (the model reads "spec" as the compact diagram text).
  EXPECT_EQ(drawio["title"]["description"], "A title for the diagram or page.");
  EXPECT_EQ(drawio["diagram_type"]["description"], "Diagram template selector.");
  EXPECT_EQ(drawio["spec"]["description"], "Compact human-readable diagram spec.");
  EXPECT_EQ(drawio["pages"]["description"], "Optional multi-page diagram definitions.");
  EXPECT_EQ(drawio["pages"]["items"]["properties"]["name"]["description"], "Page name.");
  EXPECT_EQ(drawio["pages"]["items"]["properties"]["spec"]["description"],
            "Diagram spec for this page.");
  Json computer = computer_tool_definition()["function"]["parameters"]["properties"];
  EXPECT_EQ(computer.size(), 31u);
  Json browser = browser_tool_definition()["function"]["parameters"]["properties"];
  EXPECT_EQ(browser.size(), 17u);
  EXPECT_EQ(browser["request"]["properties"].size(), 30u);
}

TEST(ToolDefinitions, UsageTextSizes) {
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t lines;
  };
  const Case cases[] = {
      {"Read", 1120, 11},      {"Write", 470, 7},          {"Edit", 1467, 12},
      {"ListDir", 371, 6},     {"Glob", 317, 5},           {"Grep", 719, 11},
      {"DeleteFile", 333, 7},  {"WebFetch", 725, 12},      {"WebSearch", 637, 11},
      {"Bash", 1034, 14},      {"TodoWrite", 556, 9},      {"CreateDiagram", 353, 7},
      {"TaskCreate", 2648, 40}, {"TaskGet", 1006, 22},     {"TaskList", 1259, 23},
      {"TaskUpdate", 2805, 76}, {"TaskOutput", 703, 9},    {"TaskStop", 203, 6},
      {"Browser", 2545, 44},   {"Computer", 1334, 22},
  };
  auto list = build_coding_tool_definitions();
  list.push_back(create_drawio_xml_tool_definition());
  for (const auto& c : cases) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Json& d) { return tool_definition_name(d) == c.name; });
    ASSERT_NE(it, list.end()) << c.name;
    std::string text = (*it)["function"]["description"];
    EXPECT_EQ(text.size(), c.bytes) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.lines)
        << c.name;
  }
  std::string drawio = create_drawio_xml_tool_definition()["function"]["description"];
  EXPECT_EQ(drawio.size(), 411u);
}

}  // namespace
}  // namespace halcyra::agent_tools
