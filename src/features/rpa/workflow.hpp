// The workflow document as stored in the RPA folder and carried over IPC, and the folder itself:
// where workflow files, revisions, logs and the name lists live, and how a document is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/out_of_memory.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "util/error.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa {

// A JSON object whose keys keep their document order (node parameters, a variables snapshot);
// reading refuses every other JSON type, null included.
struct JsonObject {
  json::Json value = json::Json::object();
};

struct RpaPosition {
  double x = 0;
  double y = 0;
};

struct RpaNode {
  std::string id;
  std::string kind;
  RpaPosition position;
  JsonObject config;
  bool disabled = false;
  bool breakpoint = false;
  std::string comment;
};

struct RpaEdge {
  std::string id;
  std::string source;
  std::string target;
  std::optional<std::string> sourceHandle;
};

struct RpaGroup {
  std::string id;
  std::string title;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool collapsed = false;
};

struct RpaVariable {
  std::string name;
  std::string value;
};

struct RpaWorkflow {
  std::string id;
  std::string name;
  std::string updatedAt;
  std::vector<RpaVariable> variables;
  std::vector<RpaNode> nodes;
  std::vector<RpaEdge> edges;
  std::vector<RpaGroup> groups;
  std::string folder;
};

struct RpaWorkflowSummary {
  std::string id;
  std::string name;
  std::string updatedAt;
  std::uint64_t nodeCount = 0;
  std::string folder;
};

// The number of Unicode scalar values, the unit of the engine's length limits.
std::size_t rpa_char_count(std::string_view text);

// The whole file as UTF-8 text; a failure to read it, or text that is not UTF-8, throws
// util::Error with read_prefix before the cause.
std::string read_rpa_text_file(const std::filesystem::path& path, std::string_view read_prefix);

// A JSON document of the RPA folder read as T (a member given twice refused); a failure throws
// util::Error with format_prefix before the reader's message.
template <class T>
T decode_rpa_json(std::string_view text, std::string_view format_prefix) {
  try {
    return json::decode_text<T>(text);
  } catch (const std::exception& e) {
    throw util::Error(std::string(format_prefix) + app::failure_text(e));
  }
}

// The RPA folder ("rpa" in the data folder) after making sure its five sub-folders exist.
// Throws util::Error with the sub-folder's own text.
std::filesystem::path rpa_data_dirs(const app::App& app);

// "工作流 ID 不合法" unless 8 to 80 bytes of ASCII letters, digits, "-" and "_".
void rpa_check_workflow_id(std::string_view id);
std::filesystem::path rpa_workflow_path(const app::App& app, std::string_view id);

// Reads a document by the stored reading rules (duplicates, wrong types and null refused,
// the array form accepted). Throws json::ParseError or json::DecodeError.
RpaWorkflow parse_workflow_text(std::string_view text);
// The file's document; "无法读取工作流：" / "工作流格式不正确：" + cause.
RpaWorkflow rpa_load_workflow_file(const std::filesystem::path& path);

// Indented (files) and compact (replies) forms come from the same record.
std::string workflow_file_text(const RpaWorkflow& workflow);

RpaWorkflow rpa_get_workflow(const app::App& app, std::string_view id);
std::vector<RpaWorkflowSummary> rpa_list_workflows(const app::App& app);
void rpa_delete_workflow(const app::App& app, std::string_view id);

}  // namespace halcyra::rpa

namespace halcyra::json {
// A key written twice in a stored config, at any depth, keeps its first place and its last
// value, as in a config that came as an argument.
template <>
struct Decoder<rpa::JsonObject> {
  static rpa::JsonObject decode(const Json& value);
};
template <>
struct Encoder<rpa::JsonObject> {
  static Json encode(const rpa::JsonObject& config) { return config.value; }
};
}  // namespace halcyra::json

HALCYRA_RECORD(halcyra::rpa::RpaPosition, "RpaPosition", field("x", &T::x), field("y", &T::y));

HALCYRA_RECORD(halcyra::rpa::RpaNode, "RpaNode", field("id", &T::id), field("kind", &T::kind),
               field("position", &T::position), field("config", &T::config, kDefault),
               field("disabled", &T::disabled, kDefault),
               field("breakpoint", &T::breakpoint, kDefault),
               field("comment", &T::comment, kDefault));

HALCYRA_RECORD(halcyra::rpa::RpaEdge, "RpaEdge", field("id", &T::id), field("source", &T::source),
               field("target", &T::target), field("sourceHandle", &T::sourceHandle));

HALCYRA_RECORD(halcyra::rpa::RpaGroup, "RpaGroup", field("id", &T::id), field("title", &T::title),
               field("x", &T::x), field("y", &T::y), field("width", &T::width),
               field("height", &T::height), field("collapsed", &T::collapsed, kDefault));

HALCYRA_RECORD(halcyra::rpa::RpaVariable, "RpaVariable", field("name", &T::name),
               field("value", &T::value, kDefault));

HALCYRA_RECORD(halcyra::rpa::RpaWorkflow, "RpaWorkflow", field("id", &T::id),
               field("name", &T::name), field("updatedAt", &T::updatedAt),
               field("variables", &T::variables, kDefault), field("nodes", &T::nodes),
               field("edges", &T::edges), field("groups", &T::groups, kDefault),
               field("folder", &T::folder, kDefault));

HALCYRA_RECORD(halcyra::rpa::RpaWorkflowSummary, "RpaWorkflowSummary", field("id", &T::id),
               field("name", &T::name), field("updatedAt", &T::updatedAt),
               field("nodeCount", &T::nodeCount), field("folder", &T::folder));
