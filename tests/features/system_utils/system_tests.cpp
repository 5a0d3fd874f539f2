// System and shell information, the text-file helpers, the allowed-applications file and the
// desktop opener (a recording xdg-open first on PATH).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "features/system_utils/computer.hpp"
#include "features/system_utils/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/features/system_utils/area_app.hpp"
#include "util/files.hpp"

namespace halcyra::system_utils {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Sets (or with none, removes) an environment variable until the end of the scope.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvOverride() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

class SystemCommands : public ::testing::Test {
 protected:
  SystemCommands() : root_(fs::canonical(dir_.path())) {}

  testing::InvokeResult call(const std::string& name, const Json& args = Json::object()) {
    return app_.invoke(name, args);
  }
  Json ok(const std::string& name, const Json& args = Json::object()) {
    auto result = app_.invoke(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return result.value;
  }
  void expect_rejected(const std::string& name, const Json& args, const std::string& prefix) {
    auto result = app_.invoke(name, args);
    EXPECT_FALSE(result.ok) << name;
    EXPECT_EQ(result.error.rfind(prefix, 0), 0u) << name << ": " << result.error;
  }

  halcyra::testing::TempDir dir_;
  fs::path root_;
  testing::AreaApp app_;
};

TEST_F(SystemCommands, SystemShellAndFullInformation) {
  Json system = ok("get_system_info");
  EXPECT_EQ(keys(system), (std::vector<std::string>{"os_name", "os_version", "type", "release", "arch",
                                                     "total_memory", "used_memory", "cpu_count"}));
  std::string os_release = util::read_file("/etc/os-release");
  EXPECT_NE(os_release.find("NAME=\"" + system["os_name"].get<std::string>() + "\""), std::string::npos)
      << system["os_name"];
  EXPECT_NE(os_release.find("VERSION_ID=\"" + system["os_version"].get<std::string>() + "\""),
            std::string::npos);
  EXPECT_EQ(system["type"], system["os_name"]);
  EXPECT_EQ(system["release"], system["os_version"]);
  EXPECT_EQ(system["arch"], "x86_64");
  EXPECT_GT(system["total_memory"].get<std::uint64_t>(), 0u);
  EXPECT_LE(system["used_memory"].get<std::uint64_t>(), system["total_memory"].get<std::uint64_t>());
  EXPECT_EQ(system["cpu_count"], std::uint64_t(::sysconf(_SC_NPROCESSORS_ONLN)));

  struct Case {
    std::optional<std::string> shell, comspec, term;
    std::string path, name;
  };
  const std::string bad_utf8 = "/bin/\xff";
  for (const Case& c : {Case{"/usr/bin/bash", std::nullopt, "xterm", "/usr/bin/bash", "bash"},
                        Case{std::nullopt, "C:\\Windows\\System32\\cmd.exe", std::nullopt,
                             "C:\\Windows\\System32\\cmd.exe", "cmd"},
                        Case{std::nullopt, std::nullopt, std::nullopt, "/bin/sh", "sh"},
                        Case{bad_utf8, "/opt/zsh", std::nullopt, "/opt/zsh", "zsh"},
                        Case{"/x/tool.exe.exe", std::nullopt, std::nullopt, "/x/tool.exe.exe", "tool"},
                        Case{"/x/TOOL.EXE", std::nullopt, std::nullopt, "/x/TOOL.EXE", "TOOL.EXE"},
                        Case{"/usr/bin/fish/", std::nullopt, std::nullopt, "/usr/bin/fish/", "fish"}}) {
    SCOPED_TRACE(c.path);
    EnvOverride shell("SHELL", c.shell), comspec("COMSPEC", c.comspec), term("TERM", c.term);
    Json reply = ok("get_shell_info");
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"success", "data"}));
    const Json& data = reply["data"];
    EXPECT_EQ(keys(data), (std::vector<std::string>{"path", "name", "platform", "isInteractive", "environment"}));
    EXPECT_EQ(data["path"], c.path);
    EXPECT_EQ(data["name"], c.name);
    EXPECT_EQ(data["platform"], "linux");
    EXPECT_EQ(data["isInteractive"], true);
    EXPECT_EQ(keys(data["environment"]), (std::vector<std::string>{"SHELL", "COMSPEC", "TERM", "PATH"}));
    EXPECT_EQ(data["environment"]["SHELL"], c.shell && *c.shell != bad_utf8 ? Json(*c.shell) : Json(nullptr));
    EXPECT_EQ(data["environment"]["TERM"], c.term ? Json(*c.term) : Json(nullptr));
  }

  Json full = ok("get_full_info");
  EXPECT_EQ(full["success"], true);
  EXPECT_EQ(keys(full["data"]), (std::vector<std::string>{"system", "shell", "timestamp"}));
  EXPECT_EQ(keys(full["data"]["system"]), keys(system));
  EXPECT_EQ(full["data"]["shell"]["platform"], "linux");
  std::string stamp = full["data"]["timestamp"].get<std::string>();
  EXPECT_EQ(stamp.substr(stamp.size() - 6), "+00:00");
  EXPECT_EQ(ok("get_current_dir"), Json(fs::current_path().string()));
}

TEST_F(SystemCommands, TextFileHelpers) {
  const fs::path old_dir = fs::current_path();
  fs::current_path(root_);
  // Relative and nested paths, created with their folders; a second write replaces.
  EXPECT_TRUE(ok("write_text_file", {{"path", "a/b/c.txt"}, {"content", "第一"}}).is_null());
  EXPECT_EQ(util::read_file(root_ / "a/b/c.txt"), "第一");
  ok("write_text_file", {{"path", "a/b/c.txt"}, {"content", "x"}});
  EXPECT_EQ(ok("read_text_file", {{"path", "a/b/c.txt"}}), Json("x"));
  // Append creates, adds nothing between, and an empty append makes an empty file.
  ok("append_text_file", {{"path", "n/log.txt"}, {"content", "A"}});
  ok("append_text_file", {{"path", "n/log.txt"}, {"content", "B"}});
  EXPECT_EQ(util::read_file(root_ / "n/log.txt"), "AB");
  ok("append_text_file", {{"path", "empty.txt"}, {"content", ""}});
  EXPECT_EQ(ok("read_text_file", {{"path", "empty.txt"}}), Json(""));
  // A byte-order mark stays; invalid UTF-8 and missing files reject.
  util::write_file(root_ / "bom.txt", "\xEF\xBB\xBFhi");
  EXPECT_EQ(ok("read_text_file", {{"path", "bom.txt"}}), Json("\xEF\xBB\xBFhi"));
  util::write_file(root_ / "bad.txt", "ok\xC3(");
  expect_rejected("read_text_file", {{"path", "bad.txt"}}, "读取文件失败: ");
  expect_rejected("read_text_file", {{"path", "none.txt"}}, "读取文件失败: ");
  // A parent that is a file cannot be created.
  expect_rejected("write_text_file", {{"path", "empty.txt/x.txt"}, {"content", ""}}, "创建目录失败: ");
  expect_rejected("append_text_file", {{"path", "empty.txt/x.txt"}, {"content", ""}}, "创建目录失败: ");
  expect_rejected("append_text_file", {{"path", "a/b"}, {"content", "x"}}, "追加文件内容失败: ");
  // delete_file removes files only: an empty folder stays.
  fs::create_directories(root_ / "keep");
  expect_rejected("delete_file", {{"path", "keep"}}, "删除文件失败: ");
  EXPECT_TRUE(fs::is_directory(root_ / "keep"));
  expect_rejected("delete_file", {{"path", "none.txt"}}, "删除文件失败: ");
  EXPECT_TRUE(ok("delete_file", {{"path", "empty.txt"}}).is_null());
  EXPECT_FALSE(fs::exists(root_ / "empty.txt"));
  // Existence follows links: a dangling link does not exist.
  fs::create_symlink(root_ / "gone.txt", root_ / "dangling");
  fs::create_symlink(root_ / "bom.txt", root_ / "link");
  for (const auto& [path, exists] : std::vector<std::pair<std::string, bool>>{
           {"bom.txt", true}, {"keep", true}, {"none.txt", false}, {"dangling", false}, {"link", true}}) {
    EXPECT_EQ(ok("fs_file_exists", {{"path", path}}), Json(exists)) << path;
  }
  // Arguments are required.
  EXPECT_FALSE(call("write_text_file", {{"path", "x"}}).ok);
  fs::current_path(old_dir);
}

TEST_F(SystemCommands, PermissionsAndAllowedApplications) {
  const Json screen = {{"hasPermission", true}, {"status", "granted"}, {"platform", "linux"}};
  const Json access = {{"hasPermission", true}, {"trusted", true}, {"platform", "linux"}};
  EXPECT_EQ(json::dump(ok("computer_get_permission_status")),
            json::dump(Json{{"success", true}, {"screen", screen}, {"accessibility", access}}));
  EXPECT_EQ(json::dump(ok("computer_request_screen_permission")),
            json::dump(Json{{"success", true}, {"granted", nullptr}, {"screen", screen}}));
  EXPECT_EQ(json::dump(ok("computer_request_accessibility_permission")),
            json::dump(Json{{"success", true}, {"granted", nullptr}, {"accessibility", access}}));

  const fs::path file = app_.data_dir() / "computer-use-allowed-apps.json";
  EXPECT_EQ(json::dump(ok("computer_get_allowed_apps")),
            R"({"success":true,"always":[],"raw":{"always":[]}})");
  // Blank names leave the (missing) file alone.
  EXPECT_EQ(json::dump(ok("computer_remove_allowed_app", {{"appName", " \t "}})),
            R"({"success":false,"error":"app_name 不能为空"})");
  EXPECT_FALSE(fs::exists(file));
  // Removing an unlisted name from no file writes the empty list.
  EXPECT_EQ(json::dump(ok("computer_remove_allowed_app", {{"appName", "Ghost"}})),
            R"({"success":true,"always":[]})");
  EXPECT_EQ(util::read_file(file), "{\n  \"always\": []\n}");

  util::write_file(file, R"(  {"always": ["编辑器", "Term", "编辑器", "term"], "extra": 1}  )");
  EXPECT_EQ(json::dump(ok("computer_get_allowed_apps")),
            R"({"success":true,"always":["编辑器","Term","编辑器","term"],"raw":{"always":["编辑器","Term","编辑器","term"]}})");
  EXPECT_EQ(json::dump(ok("computer_remove_allowed_app", {{"appName", "  编辑器 "}})),
            R"({"success":true,"always":["Term","term"]})");
  EXPECT_EQ(util::read_file(file), "{\n  \"always\": [\n    \"Term\",\n    \"term\"\n  ]\n}");
  ok("computer_remove_allowed_app", {{"appName", "Term"}});
  EXPECT_EQ(json::dump(ok("computer_get_allowed_apps")["always"]), R"(["term"])");

  for (const std::string bad : {R"({"always": ["a", 1]})", R"({"always": "a"})",
                                R"({"always": ["a"], "always": ["b"]})", R"({"always": ["a"]} x)",
                                "{\"always\": [\"\xff\"]}", "not json", R"(["a"])"}) {
    SCOPED_TRACE(bad);
    util::write_file(file, bad);
    EXPECT_EQ(json::dump(ok("computer_get_allowed_apps")),
              R"({"success":true,"always":[],"raw":{"always":[]}})");
  }
  util::write_file(file, "not json");
  EXPECT_EQ(json::dump(ok("computer_remove_allowed_app", {{"appName", "  "}})),
            R"({"success":false,"error":"app_name 不能为空"})");
  EXPECT_EQ(util::read_file(file), "not json");
  // A removal does not overwrite a file it cannot read.
  EXPECT_EQ(json::dump(ok("computer_remove_allowed_app", {{"appName", "Term"}})),
            R"({"success":true,"always":[]})");
  EXPECT_EQ(util::read_file(file), "not json");
  EXPECT_FALSE(call("computer_remove_allowed_app", Json::object()).ok);
}

// A PATH holding only recording stand-ins for xdg-open and gio: every program the commands
// start is written to the log, one argument a line, so nothing else can run.
class Opener : public SystemCommands {
 protected:
  void SetUp() override {
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    log_ = root_ / "opened.log";
    stub("xdg-open", 0);
    stub("gio", 0);
    path_.emplace("PATH", bin_.string());
    bus_.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }
  void stub(const std::string& name, int exit_code) {
    std::ofstream out(bin_ / name);
    out << "#!/bin/sh\nprintf '%s\\n' '" << name << "' >> '" << log_.string() << "'\n"
        << "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" << log_.string() << "'; done\n"
        << "exit " << exit_code << "\n";
    out.close();
    fs::permissions(bin_ / name, fs::perms::owner_all);
  }
  // The log once it holds `lines` lines (detached starts write it a moment later).
  std::string log(std::size_t lines) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text = fs::exists(log_) ? util::read_file(log_) : "";
      if (std::size_t(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  void clear_log() { fs::remove(log_); }

  fs::path bin_, log_;
  std::optional<EnvOverride> path_, bus_;
};

TEST_F(Opener, TargetsReachTheOpenerAsOneArgument) {
  const std::string url = "https://example.com/a?x=1&y=2|z;w$HOME `id`";
  EXPECT_TRUE(ok("open_external", {{"url", "  " + url + "\n"}}).is_null());
  EXPECT_EQ(log(2), "xdg-open\n[" + url + "]\n");

  clear_log();
  fs::create_directories(root_ / "with blank");
  util::write_file(root_ / "with blank/f.txt", "");
  const std::string file = (root_ / "with blank/f.txt").string();
  EXPECT_TRUE(ok("open_path", {{"path", file}}).is_null());
  EXPECT_EQ(log(2), "xdg-open\n[" + file + "]\n");

  clear_log();
  EXPECT_TRUE(ok("show_item_in_folder", {{"path", file}}).is_null());
  EXPECT_EQ(log(2), "xdg-open\n[" + (root_ / "with blank").string() + "]\n");
  // The path as given: one that starts with a space is relative, in the working folder.
  clear_log();
  EXPECT_TRUE(ok("show_item_in_folder", {{"path", " " + file}}).is_null());
  EXPECT_EQ(log(2), "xdg-open\n[" + (fs::current_path() / (" " + (root_ / "with blank").string())).string() + "]\n");

  clear_log();
  EXPECT_EQ(json::dump(ok("computer_open_screen_recording_settings")), R"({"success":true})");
  EXPECT_EQ(log(2), std::string("xdg-open\n[") + kScreenRecordingSettingsLink + "]\n");
  clear_log();
  EXPECT_EQ(json::dump(ok("computer_open_accessibility_settings")), R"({"success":true})");
  EXPECT_EQ(log(2), std::string("xdg-open\n[") + kAccessibilitySettingsLink + "]\n");
}

TEST_F(Opener, FailuresAndTheSecondWay) {
  expect_rejected("open_external", {{"url", " \t\n"}}, "open_external 失败: URL 不能为空");
  expect_rejected("show_item_in_folder", {{"path", "  "}}, "show_item_in_folder 失败: 路径不能为空");
  expect_rejected("open_path", {{"path", (root_ / "none.txt").string()}}, "open_path 失败: ");
  EXPECT_FALSE(fs::exists(log_));

  // The opener is handed the target and never waited for: what it does then is the desktop's,
  // its failing exit included.
  stub("xdg-open", 4);
  EXPECT_TRUE(ok("open_external", {{"url", "https://example.com/?a&b"}}).is_null());
  EXPECT_EQ(log(2), "xdg-open\n[https://example.com/?a&b]\n");
  clear_log();
  util::write_file(root_ / "f.txt", "");
  EXPECT_TRUE(ok("open_path", {{"path", (root_ / "f.txt").string()}}).is_null());
  EXPECT_EQ(log(2), "xdg-open\n[" + (root_ / "f.txt").string() + "]\n");
  clear_log();

  // No opener to start: gio opens the URL instead; a path is refused.
  fs::remove(bin_ / "xdg-open");
  EXPECT_TRUE(ok("open_external", {{"url", "https://example.com/?a&b"}}).is_null());
  EXPECT_EQ(log(3), "gio\n[open]\n[https://example.com/?a&b]\n");
  clear_log();
  expect_rejected("open_path", {{"path", (root_ / "f.txt").string()}}, "open_path 失败: ");
  EXPECT_EQ(ok("computer_open_accessibility_settings")["success"], true);

  // Neither can start.
  fs::remove(bin_ / "gio");
  auto both = call("open_external", {{"url", "https://example.com"}});
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(both.error.rfind("open_external 失败: opener=", 0), 0u) << both.error;
  EXPECT_NE(both.error.find("; start="), std::string::npos) << both.error;
}

}  // namespace
}  // namespace halcyra::system_utils
