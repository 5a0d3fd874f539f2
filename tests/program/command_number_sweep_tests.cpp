// Every command of the program's table with each number its declaration reads (an
// integer or a number, at the top or inside a record, a list or a map) in turn at the ends of
// what JSON can say, while every other argument holds a working value built from the same
// declaration. Each answer must be a result or a clear refusal, never a crash or the text of an
// internal fault, and the back end must answer the next call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "tests/features/zulk_git/git_fixture.hpp"
#include "tests/support/picture_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "util/text.hpp"

namespace halcyra::testing {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Commands whose effect reaches past the test, each with why it is not called here. (The
// remote desktop's session commands are swept: with no session here each is refused before it
// sends anything.)
const std::map<std::string_view, std::string_view>& skipped_commands() {
  static const std::map<std::string_view, std::string_view> names = {
      {"take_screenshot", "captures the desktop"},
      {"export_requirements", "opens a save dialog"},
      {"browserNativeWebviewOpen", "opens a window"},
      {"browserNativeWebviewSetBounds", "moves a window"},
      {"zulkTerminalOpen", "starts a login shell"},
      {"cleanup_restart_admin", "restarts the program with administrator rights"},
      {"content_crawler_start", "crawls a web site in the background"},
      {"content_crawler_launch_browser", "starts a browser"},
      {"voice_clone_create", "calls the remote voice service"},
      {"voice_clone_synthesize", "calls the remote voice service"},
      {"voiceCloneTextToSpeech", "calls the remote voice service"},
      {"scrcpy_list_devices", "talks to attached devices"},
      {"scrcpy_query", "talks to attached devices"},
      {"scrcpy_record_start", "records an attached device's screen for the given time"},
      {"scrcpy_server_start", "starts the mirroring server on a device"},
      {"scrcpy_tcpip", "switches a device to network debugging"},
      {"scrcpy_control", "sends input to a device"},
      {"scrcpy_otg_input", "sends input to a device over USB"},
      {"scrcpy_link_connect", "connects to a device"},
      {"scrcpy_link_disconnect", "disconnects a device"},
      {"scrcpy_link_mdns", "browses the local network for devices"},
      {"scrcpy_link_pair", "pairs with a device"},
      {"scrcpy_link_pair_discover", "browses the local network for devices"},
      {"scrcpy_link_shell", "runs a shell on a device"},
      {"scrcpy_link_task_run", "runs a saved task on a device"},
      {"scrcpy_link_apps", "talks to attached devices"},
      {"scrcpy_link_delete_file", "deletes a file on a device"},
      {"scrcpy_link_diagnose", "talks to attached devices"},
      {"scrcpy_link_display", "changes a device's display"},
      {"scrcpy_link_display_reset", "changes a device's display"},
      {"scrcpy_link_files", "talks to attached devices"},
      {"scrcpy_link_follow", "sends input to a device"},
      {"scrcpy_link_install", "installs on a device"},
      {"scrcpy_link_network", "talks to attached devices"},
      {"scrcpy_link_pull", "copies from a device"},
      {"scrcpy_link_push", "copies to a device"},
      {"scrcpy_link_rename_file", "renames a file on a device"},
      {"scrcpy_link_uninstall", "uninstalls from a device"},
      {"scrcpy_link_wifi", "switches a device's network"},
      {"scrcpy_link_preview", "mirrors a device's screen"},
      {"scrcpy_link_record_start", "records a device's screen"},
      {"scrcpy_link_record_stop", "ends a device recording"},
      {"scrcpy_link_screencap", "captures a device's screen"},
  };
  return names;
}

// What ends the background work a swept command starts, called after each of its calls.
const std::map<std::string_view, std::string_view>& ended_by() {
  static const std::map<std::string_view, std::string_view> names = {
      {"cleanup_start_scan", "cleanup_cancel_scan"},
  };
  return names;
}

bool is_internal_fault(const std::string& text) {
  for (const char* sign : {"bad_alloc", "std::", "basic_string", "vector::", "length_error",
                           "out_of_range", "panicked", "Segmentation"})
    if (text.find(sign) != std::string::npos) return true;
  return false;
}

// A repository made inside `folder`: the temporary folder points there while it is made.
GitRepo repository_inside(const fs::path& folder) {
  const char* before = std::getenv("TMPDIR");
  struct Restore {
    std::optional<std::string> tmpdir;
    ~Restore() {
      if (tmpdir)
        ::setenv("TMPDIR", tmpdir->c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } restore{before ? std::optional<std::string>(before) : std::nullopt};
  keep_temporaries_in(folder);
  return GitRepo();
}

// The things a working value points at: a repository of one commit, a text file of three lines
// in it and a small picture beside them, in temporary folders. The repository lies inside a
// folder of the test's own, so that what a command writes beside a folder it is given (an
// export of it as "FOLDER.pdf") goes with the test too.
struct Fixture {
  TempDir around;
  GitRepo repo = repository_inside(around.path());
  fs::path text_file;
  fs::path picture;
  Fixture() {
    repo.init().commit_file("a.txt", "one\ntwo\nthree\n", "first");
    text_file = repo.root() / "a.txt";
    picture = repo.root() / "a.jpg";
    write_camera_jpeg(picture, 40, 20, false);
  }
  bool intact() const {
    return fs::is_regular_file(text_file) && fs::is_regular_file(picture) &&
           fs::is_directory(repo.root() / ".git");
  }
};

// Strings a command must get right to reach its numbers, by command (or the start of its name)
// and key: a kind it knows, never a peer off this machine.
std::optional<Json> known_string(std::string_view command, std::string_view key) {
  struct Known {
    std::string_view command, key;
    const char* value;
  };
  static const Known known[] = {
      {"db_client_", "type", "mysql"},  // refused at once by loopback's closed port
      {"db_client_", "mysql_ssl_mode", "disabled"},
      {"rpa_", "kind", "start"},
      {"plane_save", "kind", "project"},
      {"officeFileResizeImageDataUrl", "sourceDataUrl",
       "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAD"
       "hgGAWjR9awAAAABJRU5ErkJggg=="},
      {"officeFileResizeImageDataUrl", "format", "png"},
      {"tableConverter", "csvText", "a,b\n1,2\n3,4\n5,6\n"},
      {"tableConverter", "jsonText", "[{\"a\":1},{\"a\":2},{\"a\":3}]"},
  };
  for (const Known& k : known)
    if (command.starts_with(k.command) && key == k.key) return Json(k.value);
  return std::nullopt;
}

// A value the declaration takes: a short text, a path to the fixture's file or repository,
// false, 1, a list of one working element, a record with every member, a map of one entry.
Json working_value(const ipc::ArgShape& shape, std::string_view command, const Fixture& fixture) {
  const std::string key = util::to_ascii_lower(shape.key);
  if (shape.type == "string") {
    if (shape.detail.rfind("one of ", 0) == 0) {
      std::string first = shape.detail.substr(7);
      return first.substr(0, first.find(','));
    }
    if (std::optional<Json> known = known_string(command, shape.key)) return *known;
    // A path given as text is the fixture's, never a name relative to where the test runs.
    if (key.ends_with("filepath") || key.ends_with("filename")) return fixture.text_file.string();
    if (key.ends_with("path") || key.ends_with("dir") || key.ends_with("directory") ||
        key.ends_with("folder") || key == "root" || key == "cwd")
      return fixture.repo.root_text();
    // A peer's address is loopback, so nothing leaves the machine.
    if (key.find("url") != std::string::npos) return "http://127.0.0.1:9/";
    if (key.find("host") != std::string::npos || key == "ip" ||
        key.find("address") != std::string::npos)
      return "127.0.0.1";
    return "a";
  }
  if (shape.type == "path") {
    if (key.find("image") != std::string::npos || key.find("picture") != std::string::npos)
      return fixture.picture.string();
    if (key.find("file") != std::string::npos) return fixture.text_file.string();
    return fixture.repo.root_text();
  }
  if (shape.type == "boolean") return false;
  if (shape.type == "integer" || shape.type == "number") return 1;
  if (shape.type == "array")
    return shape.members.empty()
               ? Json::array()
               : Json::array({working_value(shape.members[0], command, fixture)});
  if (shape.type == "object") {
    Json object = Json::object();
    for (const ipc::ArgShape& member : shape.members)
      object[member.key == "{}" ? "k" : member.key] = working_value(member, command, fixture);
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
  TestApp app;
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
  std::optional<Fixture> fixture;
  std::size_t commands = 0, numbers = 0, calls = 0, unbound = 0;
  for (const ipc::CommandEntry& entry : table.entries()) {
    if (!entry.handler) ++unbound;
    if (!entry.handler || !entry.arguments || skipped_commands().contains(entry.name)) continue;
    const std::vector<ipc::ArgShape> shapes = entry.arguments();
    // A command that moved or deleted the fixture's paths leaves the next one a fresh fixture.
    if (!fixture || !fixture->intact()) fixture.emplace();
    Json args = Json::object();
    std::vector<std::pair<std::string, Place>> places;
    for (const ipc::ArgShape& shape : shapes) {
      args[shape.key] = working_value(shape, entry.name, *fixture);
      const std::string key = shape.key;
      number_places(shape, [key](Json& v) -> Json& { return v[key]; }, key, places);
    }
    if (places.empty()) continue;
    ++commands;
    numbers += places.size();
    const std::string name(entry.name);
    std::fprintf(stderr, "sweeping %s\n", name.c_str());
    for (const auto& [where, place] : places)
      for (const auto& [label, value] : extremes) {
        Json given = args;
        place(given) = value;
        const AreaResult result = app.invoke(name, given);
        ++calls;
        if (auto end = ended_by().find(entry.name); end != ended_by().end())
          app.invoke(std::string(end->second));
        if (!result.ok) {
          EXPECT_FALSE(result.error.empty()) << name << " " << where << " = " << label;
          EXPECT_FALSE(is_internal_fault(result.error))
              << name << " " << where << " = " << label << ": " << result.error;
          EXPECT_TRUE(util::is_valid_utf8(result.error)) << name << " " << where;
        } else {
          // An answer that carries its own failure ("success": false) tells it as plainly.
          EXPECT_FALSE(is_internal_fault(result.dump()))
              << name << " " << where << " = " << label << ": " << result.dump();
        }
      }
    const AreaResult still = app.invoke("rpa_get_execution_status");
    ASSERT_TRUE(still.ok) << "after " << name << ": " << still.error;
  }
  for (const auto& [name, why] : skipped_commands())
    std::printf("skipped %.*s: %.*s\n", int(name.size()), name.data(), int(why.size()), why.data());
  std::printf("swept %zu commands, %zu declared numbers, %zu calls\n", commands, numbers, calls);
  EXPECT_GT(numbers, 0u);
  // The sweep runs over the whole table: every command of it is bound in this program.
  EXPECT_EQ(unbound, 0u) << "of " << table.entries().size() << " commands";
}

}  // namespace
}  // namespace halcyra::testing
