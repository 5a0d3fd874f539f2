// One writer per data folder, whatever the other process is doing: a stopped back end, a long
// command line, many command lines at once, another network namespace, the folder through a
// bind mount, a copy of the folder; and what the command line says of a folder, an input or a
// display it cannot use, and the way back for a browser. The built program runs as child
// processes with a scratch home; which processes have the folder's files open is read from
// /proc.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>


#include "config/app_config.hpp"
#include "json/json.hpp"
#include "platform/desktop/single_instance.hpp"
#include "platform/process/child_process.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/foreign_user.hpp"

namespace halcyra::program {
namespace {

using json::Json;

bool is_root() { return ::geteuid() == 0; }

// The processes (other than this one) that hold one of the files open, by pid.
std::set<int> processes_with_open(const std::vector<fs::path>& files) {
  std::set<std::pair<dev_t, ino_t>> wanted;
  for (const auto& file : files) {
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) wanted.insert({info.st_dev, info.st_ino});
  }
  std::set<int> holders;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::error_code inner;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", inner)) {
      struct stat info {};
      if (::stat(fd.path().c_str(), &info) == 0 && wanted.count({info.st_dev, info.st_ino})) {
        holders.insert(pid);
        break;
      }
    }
  }
  return holders;
}

// A workflow of a start node, one node of `kind` with `config`, and its end.
Json one_node_workflow(const std::string& id, const std::string& kind, const Json& config) {
  Json position = {{"x", 0}, {"y", 0}};
  return Json{{"id", id},
              {"name", "One node"},
              {"updatedAt", "2026-01-01T00:00:00+00:00"},
              {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"position", position}},
                                     {{"id", "n"},
                                      {"kind", kind},
                                      {"position", position},
                                      {"config", config}},
                                     {{"id", "e"}, {"kind", "end"}, {"position", position}}})},
              {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "n"},
                                      {"sourceHandle", nullptr}},
                                     {{"id", "e2"}, {"source", "n"}, {"target", "e"},
                                      {"sourceHandle", nullptr}}})}};
}

class OneWriterTest : public ProcessTest {
 protected:
  std::vector<std::string> in(const fs::path& folder, std::vector<std::string> args) const {
    args.insert(args.end(), {"--data-dir", folder.string()});
    return args;
  }

  Finished invoke(const std::vector<std::string>& args, const fs::path& folder) {
    std::vector<std::string> all{"invoke"};
    all.insert(all.end(), args.begin(), args.end());
    return run_to_end(in(folder, all));
  }

  void serve() {
    server_ = start(in(data_dir_, {"serve"}));
    auto info = wait_for_bridge(data_dir_);
    ASSERT_TRUE(info) << server_->err();
    bridge_ = *info;
    ASSERT_TRUE(wait_for_log_line(data_dir_, "bridge listening on"));
  }

  // The processes that have the folder's log or database open.
  std::set<int> openers(const fs::path& folder) const {
    return processes_with_open(
        {folder / "logs" / "ferrowind.log", folder / "database" / "Halcyra.db"});
  }

  std::string set_item(const std::string& key, const std::string& value) const {
    return json::dump(Json{{"key", key}, {"value", value}});
  }

  fs::path data_dir_ = root() / "data";
  std::unique_ptr<Child> server_;
  BridgeInfo bridge_;
};

// Each row puts a second writer beside a first one and says what the second answers; after
// each, only one process has the folder open and every acknowledged write is there.
TEST_F(OneWriterTest, ASecondWriterNeverRunsBesideTheFirst) {
  const std::string folder = data_dir_.string();
  struct Row {
    const char* name;
    bool needs_root;
    std::function<void()> run;
  };
  const std::vector<std::string> in_netns = {"/usr/bin/unshare", "-n", "--"};
  const fs::path bound = root() / "bound";
  // A private mount namespace in which `bound` shows the data folder.
  const std::vector<std::string> through_bind_mount = {
      "/usr/bin/unshare", "-m", "--propagation", "private", "--", "/bin/sh", "-c",
      "mount --bind \"$0\" \"$1\" && shift && exec \"$@\"", folder, bound.string()};

  const std::vector<Row> rows = {
      {"a stopped back end", false,
       [&] {
         serve();
         int pid = json::parse(read_file(data_dir_ / "bridge.json")).at("pid").get<int>();
         server_->signal(SIGSTOP);
         Finished refused = invoke({"store_set_item", set_item("k", "stopped")}, data_dir_);
         EXPECT_EQ(openers(data_dir_), std::set<int>{pid});
         server_->signal(SIGCONT);
         EXPECT_EQ(refused.exit_code, 1);
         EXPECT_EQ(refused.err, "a back end (pid " + std::to_string(pid) +
                                    ") holds the data folder " + folder +
                                    " and does not answer on its bridge; the command was not "
                                    "sent\n");
         // The call given up on was never sent, so it cannot land now.
         EXPECT_EQ(bridge_call(bridge_, "store_get_item", {{"key", "k"}}), Json());
       }},
      {"a long command line", false,
       [&] {
         Finished saved = invoke(
             {"rpa_save_workflow",
              json::dump(Json{{"workflow", one_node_workflow("wf-cli-long", "wait",
                                                              {{"waitMs", 60000}})}})},
             data_dir_);
         ASSERT_EQ(saved.exit_code, 0) << saved.err;
         auto run = start(in(data_dir_, {"invoke", "rpa_run_workflow",
                                         json::dump(Json{{"id", "wf-cli-long"}, {"headless", true}})}));
         ASSERT_TRUE(wait_until(
             [&] { return run->err().find("\"nodeId\":\"n\"") != std::string::npos; },
             kStartTimeout))
             << run->err();
         const std::string text = "ferrowind: data folder in use by a command line (pid " +
                                  std::to_string(run->pid()) + "): " + folder + "\n";
         for (const auto& args : {in(data_dir_, {"serve"}), in(data_dir_, {})}) {
           Finished second = run_to_end(args);
           EXPECT_EQ(second.exit_code, 1);
           EXPECT_EQ(second.err, text);
         }
         EXPECT_EQ(openers(data_dir_), std::set<int>{run->pid()});
         run->signal(SIGINT);
         EXPECT_EQ(run->wait_exit(20s), 1) << run->err();
       }},
      {"20 command lines at once", false,
       [&] {
         std::vector<std::future<Finished>> runs;
         for (int i = 0; i < 20; ++i)
           runs.push_back(std::async(std::launch::async, [&, i] {
             std::string n = std::to_string(i);
             return i % 2 == 0 ? invoke({"rpa_set_credential",
                                         json::dump(Json{{"name", "c" + n}, {"secret", "s" + n}})},
                                        data_dir_)
                               : invoke({"store_set_item", set_item("k" + n, "v" + n)}, data_dir_);
           }));
         for (auto& run : runs) {
           Finished done = run.get();
           EXPECT_EQ(done.exit_code, 0) << done.err;
         }
         Finished listed = invoke({"rpa_list_credentials"}, data_dir_);
         ASSERT_EQ(listed.exit_code, 0) << listed.err;
         std::set<std::string> names;
         for (const auto& name : json::parse(listed.out)) names.insert(name.get<std::string>());
         for (int i = 0; i < 20; ++i) {
           std::string n = std::to_string(i);
           if (i % 2 == 0) {
             EXPECT_TRUE(names.count("c" + n)) << "c" << n;
             continue;
           }
           Finished got = invoke({"store_get_item", json::dump(Json{{"key", "k" + n}})}, data_dir_);
           EXPECT_EQ(got.out, "\"v" + n + "\"\n") << got.err;
         }
         EXPECT_EQ(names.size(), 10u);
       }},
      {"another network namespace", true,
       [&] {
         serve();
         int pid = json::parse(read_file(data_dir_ / "bridge.json")).at("pid").get<int>();
         Finished call = run_through(in_netns, in(data_dir_, {"invoke", "store_set_item",
                                                              set_item("k", "netns")}));
         EXPECT_EQ(call.exit_code, 1);
         EXPECT_EQ(call.err, "a back end (pid " + std::to_string(pid) + ") holds the data folder " +
                                 folder + " and does not answer on its bridge; the command was "
                                          "not sent\n");
         Finished second = run_through(in_netns, in(data_dir_, {"serve"}));
         EXPECT_EQ(second.exit_code, 1);
         EXPECT_EQ(second.err, "already running on " + folder + " (pid " + std::to_string(pid) +
                                   "), which did not take this start's arguments\n");
         EXPECT_EQ(openers(data_dir_), std::set<int>{pid});
         EXPECT_EQ(bridge_call(bridge_, "store_get_item", {{"key", "k"}}), Json());
       }},
      {"the folder through a bind mount", true,
       [&] {
         serve();
         fs::create_directories(bound);
         int pid = json::parse(read_file(data_dir_ / "bridge.json")).at("pid").get<int>();
         Finished call = run_through(through_bind_mount,
                                     in(bound, {"invoke", "store_set_item", set_item("k", "bound")}));
         EXPECT_EQ(call.exit_code, 0) << call.err;
         EXPECT_EQ(bridge_call(bridge_, "store_get_item", {{"key", "k"}}), "bound");
         Finished second = run_through(through_bind_mount, in(bound, {"serve"}));
         EXPECT_EQ(second.exit_code, 0) << second.err;
         EXPECT_EQ(second.err, "already running: " + bridge_.url + " (pid " + std::to_string(pid) +
                                   ")\n");
         EXPECT_EQ(openers(data_dir_), std::set<int>{pid});
         server_->signal(SIGTERM);
         EXPECT_EQ(server_->wait_exit(), 0);
         EXPECT_FALSE(fs::exists(data_dir_ / "bridge.json"));
       }},
      {"a copied folder", false,
       [&] {
         serve();
         bridge_call(bridge_, "store_set_item", {{"key", "k"}, {"value", "original"}});
         const fs::path copy = root() / "copy";
         ASSERT_EQ(std::system(("cp -a '" + folder + "' '" + copy.string() + "'").c_str()), 0);
         // The copy's bridge.json names the original's back end: the copy's call stays in the
         // copy.
         Finished call = invoke({"store_set_item", set_item("k", "copy")}, copy);
         EXPECT_EQ(call.exit_code, 0) << call.err;
         EXPECT_EQ(bridge_call(bridge_, "store_get_item", {{"key", "k"}}), "original");
         Finished read = invoke({"store_get_item", json::dump(Json{{"key", "k"}})}, copy);
         EXPECT_EQ(read.out, "\"copy\"\n") << read.err;
         auto on_copy = start(in(copy, {"serve"}));
         EXPECT_TRUE(wait_until(
             [&] {
               auto info = wait_for_bridge(copy);
               return info && info->token != bridge_.token;
             },
             kStartTimeout))
             << on_copy->err();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && !is_root()) continue;
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
    row.run();
    if (server_) {
      server_->signal(SIGCONT);
      server_->signal(SIGTERM);
      EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
      server_.reset();
    }
  }
}

// A workflow run by a command line in its own process has every node family a back end has.
TEST_F(OneWriterTest, AnInProcessRunHasTheDeviceNodes) {
  const fs::path adb_dir = data_dir_ / "AndroidSDK" / "platform-tools";
  fs::create_directories(adb_dir);
  std::ofstream(adb_dir / "adb") << "#!/bin/sh\n"
                                    "d=\"$(dirname \"$0\")\"\n"
                                    "if [ \"$1\" = devices ]; then\n"
                                    "  printf 'List of devices attached\\nemulator-5554\\tdevice\\n'\n"
                                    "  exit 0\n"
                                    "fi\n"
                                    "echo \"$*\" >> \"$d/calls.txt\"\n"
                                    "printf 'hi\\n'\n";
  fs::permissions(adb_dir / "adb", fs::perms::owner_all);
  Json workflow = one_node_workflow("wf-mobile", "mobileShell", {{"command", "echo hi"}});
  ASSERT_EQ(invoke({"rpa_save_workflow", json::dump(Json{{"workflow", workflow}})}, data_dir_)
                .exit_code,
            0);
  Finished run =
      invoke({"rpa_run_workflow", json::dump(Json{{"id", "wf-mobile"}, {"headless", true}})},
             data_dir_);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err.find("尚未提供"), std::string::npos) << run.err;
  EXPECT_EQ(read_file(adb_dir / "calls.txt"), "-s emulator-5554 shell echo hi\n");
}

// Standard input for "-" is read up to what the bridge takes and refused beyond, never held
// whole.
TEST_F(OneWriterTest, AnEndlessStandardInputIsRefusedWithinItsBound) {
  Finished refused = run_to_end(in(data_dir_, {"invoke", "greet", "-"}), {}, "/dev/zero");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "the JSON argument is too large: more than 512 MiB\n");
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 1024L * 1024) << "peak KiB";
}

// A data folder that cannot be used gets one line naming it and the reason, and exit code 1,
// in every mode; a relative XDG_DATA_HOME is not taken for the data folder's parent.
TEST_F(OneWriterTest, ABadDataFolderIsNamedInEveryMode) {
  const fs::path file = root() / "plain-file";
  std::ofstream(file) << "not a folder";
  const fs::path closed = root() / "closed";
  fs::create_directories(closed / "inner");
  fs::permissions(closed, fs::perms::none);
  const fs::path read_only = root() / "read-only";
  fs::create_directories(read_only);
  const auto read_and_enter = fs::perms::owner_read | fs::perms::owner_exec |
                              fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(read_only, read_and_enter);
  // The rows about permissions run as another user where the tests run as root (whom no mode
  // bits stop).
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::vector<std::string> as_other =
      is_root() ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"}
                : std::vector<std::string>{};
  struct Row {
    const char* name;
    std::string folder;
    bool as_other_user;
    std::string reason;
  };
  const Row rows[] = {
      {"empty", "", false, "the path is empty"},
      {"a file", file.string(), false, "not a folder"},
      {"below a file", (file / "data").string(), false, "Not a directory (os error 20)"},
      {"inside a folder not readable", (closed / "inner" / "data").string(), true,
       "Permission denied (os error 13)"},
      {"not writable", read_only.string(), true, "not writable: Permission denied (os error 13)"},
  };
  const std::vector<std::vector<std::string>> modes = {{"serve"}, {}, {"invoke", "greet"}};
  for (const auto& row : rows) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(std::string(row.name) + ", " + (mode.empty() ? "desktop" : mode[0]));
      Finished run = run_through(row.as_other_user ? as_other : std::vector<std::string>{},
                                 in(row.folder, mode));
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "ferrowind: cannot use the data folder \"" + row.folder + "\": " +
                             row.reason + "\n");
    }
  }
  fs::permissions(closed, fs::perms::owner_all);
  fs::permissions(read_only, fs::perms::owner_all);

  set_env("XDG_DATA_HOME", "relative-data");
  Finished greeted = run_to_end({"invoke", "greet", R"({"name":"Ann"})"}, root() / "cwd");
  EXPECT_EQ(greeted.exit_code, 0) << greeted.err;
  EXPECT_FALSE(fs::exists(root() / "cwd" / "relative-data"));
  EXPECT_TRUE(fs::exists(root() / "home" / ".local" / "share" / "HalcyraProduct" / "logs"));
}

// A desktop entry that cannot show its windows says why on standard error, and serves the
// bridge as `serve` does.
TEST_F(OneWriterTest, ADesktopEntryWithoutAUsableDisplaySaysWhy) {
  struct Row {
    const char* name;
    const char* display;  // none: neither variable set
    std::string said;
  };
  const Row rows[] = {
      {"no display", nullptr,
       "ferrowind: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): running without "
       "windows, serving the bridge\n"},
      {"a display no server answers", ":987",
       "ferrowind: cannot open windows on DISPLAY=:987, running without them, serving the "
       "bridge: cannot open a display\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set_env("WAYLAND_DISPLAY", "");
    set_env("DISPLAY", row.display ? row.display : "");
    const fs::path folder = root() / row.name;
    auto desktop = start(in(folder, {}));
    ASSERT_TRUE(wait_for_bridge(folder)) << desktop->err();
    EXPECT_TRUE(wait_until([&] { return desktop->err() == row.said; }, kStartTimeout))
        << desktop->err();
    desktop->signal(SIGTERM);
    EXPECT_EQ(desktop->wait_exit(), 0);
  }
}

// A later start prints a fresh launch address of the running back end, which opens a browser
// session once.
TEST_F(OneWriterTest, ALaterStartPrintsALaunchAddressThatWorksOnce) {
  serve();
  Finished second = run_to_end(in(data_dir_, {"serve"}));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  std::smatch match;
  const std::regex open_line("open: (" + bridge_.url + "/__ferrowind/launch\\?code=[0-9a-f]{64})\n");
  ASSERT_TRUE(std::regex_match(second.out, match, open_line)) << second.out;
  const std::string url = match[1];
  EXPECT_EQ(server_->out().find(url), std::string::npos) << "the address is not a fresh one";

  std::optional<fs::path> chromium;
  for (const char* name : {"chromium", "chromium-browser"})
    if (!chromium) chromium = platform::find_on_path(name);
  ASSERT_TRUE(chromium) << "chromium is not installed (scripts/install-deps installs it)";
  auto dump_dom = [&](const std::string& address) {
    halcyra::testing::TempDir profile;
    auto browser = start_program({chromium->string(), "--headless=new", "--no-sandbox",
                                  "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                  "--disable-extensions", "--user-data-dir=" + profile.path().string(),
                                  "--dump-dom", address});
    EXPECT_TRUE(browser->wait_exit(60s)) << browser->err();
    return browser->out();
  };
  std::string opened = dump_dom(url);
  EXPECT_NE(opened.find("<script src=\"/__ferrowind/ipc.js\"></script>"), std::string::npos)
      << opened;
  EXPECT_EQ(opened.find("ferrowind-no-session"), std::string::npos) << opened;
  // A browser without the session (its cookie lost) is shown why its calls are refused.
  std::string lost = dump_dom(bridge_.url + "/");
  EXPECT_NE(lost.find("ferrowind-no-session"), std::string::npos) << lost;
  std::string again = dump_dom(url);
  EXPECT_NE(again.find("This launch address was used already or is not valid."),
            std::string::npos)
      << again;
}

// The data folder's hand-over name bound first by another user: the back end runs without later
// starts' files, and a later desktop start with a file sends that user nothing (no file path,
// no working folder), says so and ends with 1, never "already running" with 0.
TEST_F(OneWriterTest, AHandOverNameAnotherUserBoundFirstIsSentNothing) {
  if (!is_root()) GTEST_SKIP() << "another user is played by root";
  fs::create_directories(data_dir_);
  auto folder = platform::folder_identity(data_dir_);
  ASSERT_TRUE(folder);
  halcyra::testing::ForeignAbstractListener foreign(
      platform::SingleInstance::socket_name(config::app_config().identifier, *folder));
  ASSERT_TRUE(foreign.listening());
  serve();
  const fs::path file = root() / "quarterly-figures.sql";
  std::ofstream(file) << "select 1;\n";
  Finished second = run_to_end(in(data_dir_, {file.string()}));
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_EQ(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("is held by another user (uid 65534); nothing was sent to it"),
            std::string::npos) << second.err;
  EXPECT_EQ(foreign.received(), "");
}

}  // namespace
}  // namespace halcyra::program
