// Every command of the test program's table with each number its declaration reads (an
// integer or a number, at the top or inside a record, a list or a map) in turn at the ends of
// what JSON can say, while every other argument holds a working value built from the same
// declaration. Each answer must be a result or a clear refusal, never a crash or the text of an
// internal fault, and the back end must answer the next call.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "tests/support/test_support.hpp"
#include "util/text.hpp"

namespace halcyra::testing {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Commands whose effect reaches past the test: none of this program's table so far.
const std::set<std::string_view>& skipped_commands() {
  static const std::set<std::string_view> names = {};
  return names;
}

bool is_internal_fault(const std::string& text) {
  for (const char* sign : {"bad_alloc", "std::", "basic_string", "vector::", "length_error",
                           "out_of_range", "panicked", "Segmentation"})
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

// A value the declaration takes: a short text, a path inside the test's folder, false, 1, a
// list of one working element, a record with every member, a map of one entry.
Json working_value(const ipc::ArgShape& shape, const fs::path& folder) {
  if (shape.type == "string") {
    if (shape.detail.rfind("one of ", 0) == 0) {
      std::string first = shape.detail.substr(7);
      return first.substr(0, first.find(','));
    }
    return "a";
  }
  if (shape.type == "path") return (folder / "a").string();
  if (shape.type == "boolean") return false;
  if (shape.type == "integer" || shape.type == "number") return 1;
  if (shape.type == "array")
    return shape.members.empty() ? Json::array()
                                 : Json::array({working_value(shape.members[0], folder)});
  if (shape.type == "object") {
    Json object = Json::object();
    for (const ipc::ArgShape& member : shape.members)
      object[member.key == "{}" ? "k" : member.key] = working_value(member, folder);
    return object;
  }
  return Json::object();
}

// Every number inside a value built by working_value, as the place to write it.
using Place = std::function<Json&(Json&)>;
void number_places(const ipc::ArgShape& shape, const Place& here, const std::string& name,
                   std::vector<std::pair<std::string, Place>>& out) {
  if (shape.type == "integer" || shape.type == "number") {
    out.emplace_back(name, here);
    return;
  }
  if (shape.type == "array" && !shape.members.empty()) {
    number_places(shape.members[0], [here](Json& v) -> Json& { return here(v)[0]; }, name + "[0]",
                  out);
    return;
  }
  if (shape.type == "object")
    for (const ipc::ArgShape& member : shape.members) {
      const std::string key = member.key == "{}" ? "k" : member.key;
      number_places(member, [here, key](Json& v) -> Json& { return here(v)[key]; },
                    name + "." + key, out);
    }
}

TEST(CommandNumberSweep, EveryDeclaredNumberAtItsExtremes) {
  TestApp app{false};
  const fs::path folder = app.data_dir() / "sweep";
  fs::create_directories(folder);
  ipc::CommandTable table;
  bind_commands_under_test(table);
  const std::vector<std::pair<const char*, Json>> extremes = {
      {"0", Json(0)},
      {"-1", Json(-1)},
      {"2^53+1", Json(std::int64_t{9007199254740993})},
      {"9.3e18", Json(9.3e18)},
      {"-9.3e18", Json(-9.3e18)},
      {"1e308", Json(1e308)},
  };
  std::size_t commands = 0, numbers = 0, calls = 0;
  for (const ipc::CommandEntry& entry : table.entries()) {
    if (!entry.handler || !entry.arguments || skipped_commands().contains(entry.name)) continue;
    const std::vector<ipc::ArgShape> shapes = entry.arguments();
    Json args = Json::object();
    std::vector<std::pair<std::string, Place>> places;
    for (const ipc::ArgShape& shape : shapes) {
      args[shape.key] = working_value(shape, folder);
      const std::string key = shape.key;
      number_places(shape, [key](Json& v) -> Json& { return v[key]; }, key, places);
    }
    if (places.empty()) continue;
    ++commands;
    numbers += places.size();
    const std::string name(entry.name);
    for (const auto& [where, place] : places)
      for (const auto& [label, value] : extremes) {
        Json given = args;
        place(given) = value;
        const AreaResult result = app.invoke(name, given);
        ++calls;
        if (!result.ok) {
          EXPECT_FALSE(result.error.empty()) << name << " " << where << " = " << label;
          EXPECT_FALSE(is_internal_fault(result.error))
              << name << " " << where << " = " << label << ": " << result.error;
          EXPECT_TRUE(util::is_valid_utf8(result.error)) << name << " " << where;
        }
      }
    const AreaResult still = app.invoke("rpa_get_execution_status");
    ASSERT_TRUE(still.ok) << "after " << name << ": " << still.error;
  }
  std::printf("swept %zu commands, %zu declared numbers, %zu calls\n", commands, numbers, calls);
  EXPECT_GT(numbers, 0u);
}

}  // namespace
}  // namespace halcyra::testing
