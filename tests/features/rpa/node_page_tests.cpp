// The node page (docs/areas/rpa_nodes.md) against what the nodes do in whole workflow runs, not
// only against their source: for a sample of kinds of every family that runs here, each setting
// the page marks required, left out while the others hold working values, is refused with the
// page's text; each default the page lists gives what leaving the setting out gives; and the
// table kinds run with only the settings the page marks required.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/rpa/execution_log.hpp"
#include "features/rpa/node_kinds.hpp"
#include "platform/image/image_codec.hpp"
#include "tests/features/rpa/node_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

using json::Json;
namespace fs = std::filesystem;

struct Setting {
  std::string key, type;
  bool required = false;
  std::string refusal;   // the page's text for a required one, when it gives one
  std::string fallback;  // the page's default for another
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The page's rows: kind -> its settings.
std::map<std::string, std::vector<Setting>> page_settings() {
  std::istringstream page(util::read_file(std::string(HALCYRA_SOURCE_DIR) + "/docs/areas/rpa_nodes.md"));
  std::map<std::string, std::vector<Setting>> kinds;
  std::string line, kind;
  while (std::getline(page, line)) {
    if (!line.starts_with("| `") && !line.starts_with("|  | `")) {
      if (!line.starts_with("|")) kind.clear();
      continue;
    }
    std::vector<std::string> cells;
    std::size_t at = 1;
    while (at < line.size()) {
      std::size_t bar = line.find('|', at);
      if (bar == std::string::npos) break;
      cells.push_back(trimmed(line.substr(at, bar - at)));
      at = bar + 1;
    }
    if (cells.size() < 5) continue;
    if (!cells[0].empty()) kind = cells[0].substr(1, cells[0].size() - 2);
    if (kind.empty() || !cells[1].starts_with("`")) continue;
    Setting s{cells[1].substr(1, cells[1].size() - 2), cells[2], cells[3].starts_with("yes"), "",
              cells[4]};
    if (auto open = cells[3].find("(\""); open != std::string::npos)
      s.refusal = cells[3].substr(open + 2, cells[3].rfind("\")") - open - 2);
    kinds[kind].push_back(std::move(s));
  }
  return kinds;
}

// A listed default as the setting's value; none for one the page gives no value for.
std::optional<Json> default_value(const std::string& fallback) {
  if (fallback == "empty") return Json("");
  if (fallback == "{}") return Json::object();
  if (fallback == "[]") return Json::array();
  if (fallback == "true") return Json(true);
  if (fallback == "false") return Json(false);
  if (!fallback.empty() && fallback.find_first_not_of("-0123456789.") == std::string::npos)
    return Json::parse(fallback);
  return std::nullopt;  // "none" is absent itself; "set by the node" depends on others
}

class NodePage : public testing::RpaNodeTest {
 protected:
  NodePage() : RpaNodeTest("exec-page", "wf-page001") {}

  std::string at(const std::string& name) const { return (dir_.path() / name).string(); }

  // Every run starts from the same files and variables.
  void refresh() {
    util::write_file(at("notes.txt"), "one\ntwo\nthree\n");
    util::write_file(at("picture.png"), picture_);
    std::error_code ec;
    fs::create_directories(dir_.path() / "folder", ec);
    ctx_.variables.clear();
    ctx_.variables["v"] = rows();
    ctx_.variables["list"] = Json::array({3, 1, 2});
    ctx_.variables["d"] = Json{{"a", 1}, {"b", 2}};
  }
  static Json rows() {
    return Json::array({{{"name", "a"}, {"n", 1}}, {{"name", "b"}, {"n", 2}}});
  }
  // Working values of the required settings the sample's kinds share.
  Json working(const std::string& key) const {
    static const std::map<std::string, Json> values = {
        {"variableName", "v"}, {"column", "name"}, {"valueColumn", "n"}, {"keys", "name"},
        {"key", "a"},          {"range", "A1:B2"}, {"destination", "A3"}, {"newName", "z"},
        {"search", "one"},     {"cell", "A1"},     {"text", "one two"},  {"input", "one two"},
        {"message", "hi"},     {"url", "http://127.0.0.1:9/page"},       {"left", 6},
        {"right", 3},          {"operand", 2},     {"value", "x"},       {"separator", ","},
        {"list", Json::array({3, 1, 2})},          {"dict", Json{{"a", 1}}},
        {"data", rows()},      {"sql", "select 1"}, {"command", "true"},
        {"width", 2},          {"height", 2},      {"method", "GET"},
    };
    if (key == "path" || key == "file" || key == "source") return at("notes.txt");
    if (key == "folder" || key == "directory") return at("folder");
    if (key == "outputPath" || key == "target") return at("out/target.txt");
    auto found = values.find(key);
    return found == values.end() ? Json() : found->second;
  }
  // The node's answer in a whole run (start, the run's variables set, the node, end) through
  // the workflow runner: its message, or "failed: " and the reason it failed with.
  std::string answer(const std::string& kind, const Json& config) {
    refresh();
    RpaWorkflow wf;
    wf.id = "wf-page001";
    wf.name = "Node page";
    wf.updatedAt = "2026-01-01T00:00:00+00:00";
    Json variables = Json::object();
    for (auto& [name, value] : ctx_.variables) variables[name] = value;
    wf.nodes = {testing::node("s", "start"),
                testing::node("p", "jsonParse", {{"input", variables.dump()}, {"outputVariable", "all"}}),
                testing::node("v", "setVariable", {{"variableName", "v"}, {"variableValue", "${all.v}"}}),
                testing::node("l", "setVariable", {{"variableName", "list"}, {"variableValue", "${all.list}"}}),
                testing::node("d", "setVariable", {{"variableName", "d"}, {"variableValue", "${all.d}"}}),
                testing::node("n", kind, config), testing::node("e", "end")};
    wf.edges = {testing::edge("s", "p"), testing::edge("p", "v"), testing::edge("v", "l"),
                testing::edge("l", "d"), testing::edge("d", "n")};
    // Each exit of a branching kind (true/false, ...) goes to the end.
    const auto exits = flow_kind_exits(node_flow_kind(kind));
    if (exits.empty()) wf.edges.push_back(testing::edge("n", "e"));
    for (std::string_view exit : exits) {
      RpaEdge out = testing::edge("n", "e", std::string(exit));
      out.id += "-" + std::string(exit);
      wf.edges.push_back(std::move(out));
    }
    if (!app_.invoke("rpa_save_workflow", {{"workflow", json::encode(wf)}}).ok) {
      ADD_FAILURE() << kind << ": its workflow cannot be saved";
      return "";
    }
    Json started = value_of("rpa_run_workflow", {{"id", wf.id}, {"headless", true}});
    const std::string id = started["executionId"].get<std::string>();
    Json status;
    for (int i = 0; i < 6000; ++i) {
      status = value_of("rpa_get_execution_status");
      if (status["executionId"] == Json(id) && status["phase"] != Json("running")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (const RpaExecutionEvent& event : rpa_get_execution_log(app_.app(), id)) {
      if (event.nodeId != std::optional<std::string>("n")) continue;
      if (event.kind == "nodeSucceeded") return event.message;
      if (event.kind == "nodeFailed") return "failed: " + event.message;
    }
    ADD_FAILURE() << kind << ": the run did not reach the node: " << json::dump(status);
    return "";
  }

  halcyra::testing::TempDir dir_;
  const std::string picture_ = [] {
    platform::RgbaImage image;
    image.width = 4;
    image.height = 2;
    image.pixels.assign(4 * 2 * 4, static_cast<char>(200));
    return platform::encode_png(image);
  }();
};

// Kinds of each family that runs here (the browser, device, desktop and trigger families act
// outside a test), and the ones the page has been wrong about.
const std::vector<std::string>& sample() {
  static const std::vector<std::string> kinds = {
      "log", "assert", "setVariable", "incrementVariable", "stringReplace", "stringSplit",
      "listAppend", "listGet", "dictDelete", "dictGet", "dictKeys", "dictMerge", "jsonQuery",
      "dictCopy", "tableGroup", "tableSort", "tableLookup", "tableFilter", "tableSize",
      "tableCopyRange", "tableRenameColumn", "tableGetCell", "mathCalculate", "mathRound",
      "statMode", "hexToRgb", "md5Hash", "base64Encode", "aesEncrypt", "fileExists",
      "readTextFile", "watchFile", "encodeText", "textDiff", "readExcel", "readCsv",
      "excelReadCell", "excelListSheets", "excelReadRange", "zipCompress", "csvText",
      "imageResize", "httpRequest", "sqliteQuery", "runCommand", "mediaProbe",
      "wordReadTables", "wordReplace", "wordAddHyperlink", "aiChat"};
  return kinds;
}

// Settings whose default is not compared: a run with it waits for it.
bool waits_for(const std::string& kind, const std::string& key) {
  return key == "timeoutMs" && (kind == "watchFile" || kind == "aiChat");
}

TEST_F(NodePage, RequiredSettingsAreRefusedWithThePagesTextAndDefaultsAreWhatAbsenceGives) {
  const auto page = page_settings();
  std::set<int> families;
  std::size_t refusals = 0, defaults = 0;
  for (const std::string& kind : sample()) {
    SCOPED_TRACE(kind);
    auto found = page.find(kind);
    if (found == page.end()) {
      ADD_FAILURE() << "the page has no settings for " << kind;
      continue;
    }
    if (auto list = node_kind_list_of(kind)) families.insert(*list);
    Json required = Json::object();
    for (const Setting& s : found->second)
      if (s.required) required[s.key] = working(s.key);
    // The table the node works on, where it takes one without requiring it.
    for (const Setting& s : found->second)
      if (!s.required && (s.key == "data" || s.key == "table")) required[s.key] = rows();
    if (kind.starts_with("image")) required["path"] = at("picture.png");
    for (const Setting& s : found->second) {
      if (!s.required) continue;
      Json without = required;
      without.erase(s.key);
      const std::string said = answer(kind, without);
      ++refusals;
      if (s.refusal.empty())
        EXPECT_TRUE(said.starts_with("failed: ")) << s.key << " left out: " << said;
      else
        EXPECT_EQ(said, "failed: " + s.refusal) << s.key << " left out";
    }
    if (kind == "watchFile" || kind == "aiChat") continue;  // with all it needs, it waits
    const std::string plain = answer(kind, required);
    for (const Setting& s : found->second) {
      if (s.required || waits_for(kind, s.key)) continue;
      std::optional<Json> value = default_value(s.fallback);
      if (!value) continue;
      Json given = required;
      given[s.key] = *value;
      ++defaults;
      EXPECT_EQ(answer(kind, given), plain) << s.key << " given as its default " << s.fallback;
    }
  }
  EXPECT_GE(families.size(), 25u);
  std::printf("%zu kinds of %zu families: %zu refusals, %zu defaults\n", sample().size(),
              families.size(), refusals, defaults);
}

// The kinds of the tables' readers table run with only what the page marks required (their
// table left out is an empty one).
TEST_F(NodePage, TableKindsRunWithOnlyTheirRequiredSettings) {
  const auto page = page_settings();
  for (const char* kind : {"tableGroup", "tableSort", "tableLookup", "tableFilter", "tableSize",
                           "tableSlice", "tableGetColumn", "tableTranspose", "tableUnique",
                           "tableMarkdown", "tableEmptyRow", "tableEmptyCell", "csvText"}) {
    SCOPED_TRACE(kind);
    auto found = page.find(kind);
    ASSERT_NE(found, page.end());
    Json config = Json::object();
    for (const Setting& s : found->second)
      if (s.required) config[s.key] = working(s.key);
    if (std::string_view(kind) == "tableEmptyCell") config["column"] = "A";  // a column letter
    const std::string said = answer(kind, config);
    EXPECT_FALSE(said.starts_with("failed: ")) << said;
  }
}

}  // namespace
}  // namespace halcyra::rpa
