// `ferrowind commands NAME`, run as the built program: what it prints is what the command's
// reader takes. A call built from the printed keys alone gets past the reader, in this process
// over every command; leaving out a printed required key is refused naming that key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::program {
namespace {

// One printed line: KEY, required or optional, JSON type, detail; members beneath it.
struct Printed {
  std::string key;
  bool required = true;
  std::string type;
  std::string detail;
  std::vector<Printed> members;
};

// The lines after the command's own, two blanks of indentation per level.
std::vector<Printed> parse_description(const std::vector<std::string>& lines) {
  std::vector<Printed> top;
  std::vector<std::vector<Printed>*> levels{&top};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with("(")) continue;
    std::size_t indent = line.find_first_not_of(' ');
    EXPECT_EQ(indent % 2, 0u) << line;
    std::size_t depth = indent / 2;
    EXPECT_LT(depth, levels.size()) << line;
    if (depth >= levels.size()) return top;
    levels.resize(depth + 1);
    std::vector<std::string> fields;
    std::size_t from = indent;
    for (;;) {
      std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    EXPECT_TRUE(fields.size() == 3 || fields.size() == 4) << line;
    EXPECT_TRUE(fields[1] == "required" || fields[1] == "optional") << line;
    Printed p{fields[0], fields[1] == "required", fields[2], fields.size() > 3 ? fields[3] : "", {}};
    levels.back()->push_back(std::move(p));
    levels.push_back(&levels.back()->back().members);
  }
  return top;
}

// A value of the printed shape. Strings are a loopback address, so a peer or host built of
// them is refused at once; every record gets only its required members unless `all`.
json::Json value_of(const Printed& p, bool all) {
  if (p.type == "string" || p.type == "path") {
    if (p.detail.starts_with("one of ")) {
      std::string first = p.detail.substr(7);
      return first.substr(0, first.find(','));
    }
    return "127.0.0.1";
  }
  if (p.type == "integer") return 1;
  if (p.type == "number") return 1.5;
  if (p.type == "boolean") return false;
  if (p.type == "array") return json::Json::array({value_of(p.members.at(0), all)});
  json::Json object = json::Json::object();
  if (p.type == "object" && p.detail != "map")
    for (const Printed& member : p.members)
      if (member.required || all) object[member.key] = value_of(member, all);
  return p.type == "object" ? object : json::Json(nullptr);
}

json::Json call_of(const std::vector<Printed>& keys, bool all) {
  json::Json args = json::Json::object();
  for (const Printed& key : keys)
    if (key.required || all) args[key.key] = value_of(key, all);
  return args;
}

const Printed* find_key(const std::vector<Printed>& keys, const std::string& name) {
  for (const Printed& key : keys)
    if (key.key == name) return &key;
  return nullptr;
}

class CommandsDescribeTest : public ProcessTest {};

TEST_F(CommandsDescribeTest, WhatIsPrintedIsWhatTheReaderTakes) {
  struct Case {
    std::string name;
    std::string first_line;
    std::vector<std::string> expected;  // printed lines that must be there
    std::string record_key;             // a top-level record whose required members are tried
  };
  const Case cases[] = {
      {"db_client_create_backup",
       "db_client_create_backup\tasync\tbound",
       {"connectionId\trequired\tinteger\ti64", "dbName\trequired\tstring",
        "comment\trequired\tstring"},
       ""},
      {"cleanup_start_scan",
       "cleanup_start_scan\tsync\tbound",
       {"request\trequired\tobject\tScanRequest", "  followLinks\toptional\tboolean"},
       "request"},
      {"local_transfer_send_request",
       "local_transfer_send_request\tasync\tbound",
       {"request\trequired\tobject\tSendTransferRequest",
        "  device\trequired\tobject\tNearbyDevice", "  items\trequired\tarray",
        "    []\trequired\tobject\tSelectedTransferItem", "  pin\toptional\tstring"},
       "request"},
      // Read by a stricter decoder of its own, described as the record it reads.
      {"http_send_request",
       "http_send_request\tasync\tbound",
       {"options\trequired\tobject\tHttpRequestOptions", "  url\trequired\tstring"},
       "options"},
  };
  testing::TestApp app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Finished run = run_to_end({"commands", c.name});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::vector<std::string> lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
    for (const std::string& line : c.expected)
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << run.out;
    std::vector<Printed> keys = parse_description(lines);
    ASSERT_FALSE(keys.empty()) << run.out;

    // Built from the printed keys (the required ones alone, then all), the call gets past the
    // reader: whatever it answers, it is no argument refusal.
    for (bool all : {false, true}) {
      json::Json args = call_of(keys, all);
      auto answer = app.invoke(c.name, args);
      EXPECT_EQ(answer.error.find("invalid args"), std::string::npos)
          << json::dump(args) << ": " << answer.error;
    }
    // Each required key left out is refused by its name.
    for (const Printed& key : keys) {
      if (!key.required) continue;
      json::Json args = call_of(keys, true);
      args.erase(key.key);
      auto answer = app.invoke(c.name, args);
      EXPECT_EQ(answer.error, "invalid args `" + key.key + "` for command `" + c.name +
                                  "`: command " + c.name + " missing required key " + key.key);
    }
    // And each required member of a record: the reader names the missing field.
    if (const Printed* record = find_key(keys, c.record_key)) {
      for (const Printed& member : record->members) {
        json::Json args = call_of(keys, true);
        args[record->key].erase(member.key);
        auto answer = app.invoke(c.name, args);
        if (member.required)
          EXPECT_EQ(answer.error, "invalid args `" + record->key + "` for command `" + c.name +
                                      "`: missing field `" + member.key + "`")
              << member.key;
        else
          EXPECT_EQ(answer.error.find("invalid args"), std::string::npos)
              << member.key << ": " << answer.error;
      }
    }
  }
}

TEST_F(CommandsDescribeTest, NoArgumentsOneKeyAndUnknownNames) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {{"commands", "cleanup_status"}, 0, "cleanup_status\tsync\tbound\n(no arguments)\n", ""},
      {{"commands", "greet"}, 0, "greet\tsync\tbound\nname\trequired\tstring\n", ""},
      // A form is printed as the record its body reads.
      {{"commands", "db_client_test_connection"},
       0,
       "db_client_test_connection\tasync\tbound\npayload\trequired\tobject\tConnectionProbe\n"
       "  type\toptional\tstring\n  host\toptional\tstring\n  port\toptional\tinteger\ti64\n"
       "  username\toptional\tstring\n  password\toptional\tstring\n",
       ""},
      // A path argument prints its type, whatever its key.
      {{"commands", "ssh_local_rename"},
       0,
       "ssh_local_rename\tsync\tbound\nfrom\trequired\tpath\nto\trequired\tpath\n",
       ""},
      {{"commands", "local_transfer_send_requst"},
       1,
       "",
       "ferrowind: command local_transfer_send_requst not found; did you mean "
       "local_transfer_send_request?\nrun `ferrowind commands` to list the command names\n"},
      {{"commands", "backup"},
       1,
       "",
       "ferrowind: command backup not found; did you mean db_client_create_backup, "},
      // What was typed as the start of names, then as their words, before names a few
      // letters away (zulkGitRefs).
      {{"commands", "zulkGitDiff"},
       1,
       "",
       "ferrowind: command zulkGitDiff not found; did you mean zulkGitDiffText or "
       "zulkGitFileDiff?\n"},
      {{"commands", "no_such_thing_at_all_here"},
       1,
       "",
       "ferrowind: command no_such_thing_at_all_here not found\nrun `ferrowind commands`"},
      {{"commands", "greet", "more"}, 2, "", "ferrowind: unexpected argument: more\n"},
      {{"commands", "greet", "--where"},
       2,
       "",
       "ferrowind: commands NAME takes neither --where nor --unbound\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : ""));
    Finished run = run_to_end(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    if (c.err_start.empty()) {
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
}  // namespace halcyra::program
