// The built program run as a child process: the start-up log, a fatal start-up step, the
// hand-over of a second start to the running instance, and the command-line modes. Each
// test gives the child a fresh data folder and its own HOME and XDG folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/event_stream.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace halcyra::program {
namespace {

int utc_hour_now() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  return parts.tm_hour;
}

std::string log_message(const std::string& line) {
  std::size_t end = line.find("] ");
  return end == std::string::npos ? line : line.substr(end + 2);
}

TEST_F(ProcessTest, StartupWritesAFreshLogWithItsStepsInOrder) {
  struct Mode {
    const char* name;
    std::vector<std::string> args;  // before --data-dir
  };
  const Mode modes[] = {{"desktop", {}}, {"serve", {"serve"}}};
  const std::regex start_line(R"((\d\d):\d\d:\d\d \[INFO\] Ferrowind starting, log dir: (.*))");
  const std::regex any_line(R"(\d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] .*)");

  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    fs::path data_dir = root() / mode.name / "data";  // does not exist yet
    std::vector<std::string> args = mode.args;
    args.insert(args.end(), {"--data-dir", data_dir.string()});
    fs::path log_file = data_dir / "logs" / "ferrowind.log";

    int hour_before = utc_hour_now();
    auto first = start(args);
    auto bridge = wait_for_bridge(data_dir);
    ASSERT_TRUE(bridge) << first->err();
    ASSERT_TRUE(wait_for_log_line(data_dir, "bridge listening on")) << read_file(log_file);
    int hour_after = utc_hour_now();

    std::vector<std::string> lines = lines_of(read_file(log_file));
    ASSERT_FALSE(lines.empty());
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, start_line)) << lines[0];
    EXPECT_EQ(match[2].str(), (data_dir / "logs").string());
    int hour = std::stoi(match[1].str());
    EXPECT_TRUE(hour == hour_before || hour == hour_after)
        << "logged hour " << hour << ", UTC hour " << hour_before << ".." << hour_after;
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, any_line)) << line;

    const std::vector<std::string> steps = {
        "Ferrowind starting, log dir: " + (data_dir / "logs").string(),
        "global shortcuts initialized",
        "native window chrome initialized",
        "bridge listening on " + bridge->url,
    };
    std::vector<std::string> seen;
    for (const auto& line : lines) {
      std::string message = log_message(line);
      for (const auto& step : steps)
        if (message == step) seen.push_back(step);
    }
    EXPECT_EQ(seen, steps);

    std::string out = first->out();
    EXPECT_NE(out.find("bridge: " + bridge->url + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("token: " + bridge->token + "\n"), std::string::npos) << out;

    first->signal(SIGTERM);
    EXPECT_EQ(first->wait_exit(), 0);

    // The next start empties the log of the previous one.
    std::ofstream(log_file, std::ios::app) << "a line of an earlier run\n";
    fs::remove(data_dir / "bridge.json");
    auto second = start(args);
    ASSERT_TRUE(wait_for_bridge(data_dir)) << second->err();
    ASSERT_TRUE(wait_for_log_line(data_dir, "bridge listening on"));
    std::string again = read_file(log_file);
    EXPECT_EQ(again.find("a line of an earlier run"), std::string::npos) << again;
    lines = lines_of(again);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], start_line)) << lines[0];
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("Ferrowind starting") != std::string::npos;
                            }),
              1)
        << again;
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait_exit(), 0);
  }
}

TEST_F(ProcessTest, ALogFileThatCannotBeCreatedEndsStartUpWithCode101) {
  // A usable data folder whose log folder is a file.
  fs::path data_dir = root() / "data";
  fs::create_directories(data_dir);
  std::ofstream(data_dir / "logs") << "not a folder";
  const std::vector<std::string> modes[] = {{}, {"serve"}};
  for (auto args : modes) {
    SCOPED_TRACE(args.empty() ? "desktop" : args[0]);
    args.insert(args.end(), {"--data-dir", data_dir.string()});
    Finished run = run_to_end(args);
    EXPECT_EQ(run.exit_code, 101) << run.err;
    EXPECT_NE(run.err.find("Failed to create log file"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("bridge:"), std::string::npos) << run.out;
  }
}

// A running desktop instance; each test starts the program again with the same data folder.
class SecondStartTest : public ProcessTest {
 protected:
  void SetUp() override {
    first_ = start({"--data-dir", data_dir_.string()}, root() / "first-cwd");
    auto info = wait_for_bridge(data_dir_);
    ASSERT_TRUE(info) << first_->err();
    bridge_ = *info;
    ASSERT_TRUE(wait_for_log_line(data_dir_, "bridge listening on"));
    log_before_ = read_file(log_file());
    events_ = std::make_unique<EventStreamReader>(bridge_.port, bridge_.token);
    ASSERT_EQ(events_->wait_open(), 200);
    fs::create_directories(second_cwd_);
  }

  void TearDown() override {
    // A second start never opens the log: not even to empty it or to add a line.
    if (events_) {
      EXPECT_EQ(read_file(log_file()), log_before_);
    }
    events_.reset();
  }

  fs::path log_file() const { return data_dir_ / "logs" / "ferrowind.log"; }

  // Runs a second start with the data folder first; answers its exit code.
  std::optional<int> second_start(const std::vector<std::string>& files,
                                  std::string data_dir_arg = {}) {
    if (data_dir_arg.empty()) data_dir_arg = data_dir_.string();
    std::vector<std::string> args{"--data-dir", data_dir_arg};
    args.insert(args.end(), files.begin(), files.end());
    auto child = start(args, second_cwd_);
    auto code = child->wait_exit(10s);
    EXPECT_TRUE(code) << "a second start still running: " << child->out();
    return code;
  }

  json::Json take_pending() {
    httplib::Client client("127.0.0.1", bridge_.port);
    client.set_read_timeout(10, 0);
    auto response =
        client.Post("/invoke/external_open_take_pending",
                    {{"Authorization", "Bearer " + bridge_.token}}, "{}", "application/json");
    if (!response) return "no response";
    EXPECT_EQ(response->status, 200) << response->body;
    return json::parse(response->body);
  }

  // The running instance queues what a second start hands it on its own time: waits (bounded)
  // until something is queued.
  json::Json take_pending_files() {
    json::Json files = take_pending();
    for (int i = 0; i < 500 && files == json::Json::array(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      files = take_pending();
    }
    return files;
  }

  std::string in_second_cwd(const std::string& name) const { return (second_cwd_ / name).string(); }

  fs::path data_dir_ = root() / "data";
  fs::path second_cwd_ = root() / "second-cwd";
  std::unique_ptr<Child> first_;
  BridgeInfo bridge_;
  std::string log_before_;
  std::unique_ptr<EventStreamReader> events_;
};

TEST_F(SecondStartTest, QueuesFilesResolvedAgainstTheSecondStartsDirectory) {
  ASSERT_EQ(second_start({"notes.txt", "sub/pic.png"}), 0);
  json::Json expected = {in_second_cwd("notes.txt"), in_second_cwd("sub/pic.png")};
  EXPECT_EQ(take_pending_files(), expected);
  EXPECT_EQ(take_pending(), json::Json::array());

  auto frame = events_->next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, "external-file-open");
  EXPECT_EQ(frame->value(), expected);
}

TEST_F(SecondStartTest, DatabaseAndSqlFilesBecomeEventsInTheirOrder) {
  const std::string script =
      "select 'Gr\xc3\xbc\xc3\x9f"
      "e';\n";
  std::ofstream(second_cwd_ / "y.sql", std::ios::binary) << script;
  ASSERT_EQ(second_start({"x.db", "y.sql"}), 0);

  auto sqlite = events_->next();
  ASSERT_TRUE(sqlite);
  EXPECT_EQ(sqlite->event, "db-client:open-sqlite-file");
  EXPECT_EQ(sqlite->payload,
            json::dump(json::Json{{"filePath", in_second_cwd("x.db")}, {"fileName", "x.db"}}));
  auto sql = events_->next();
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->event, "db-client:open-sql-file");
  EXPECT_EQ(sql->payload,
            json::dump(json::Json{
                {"filePath", in_second_cwd("y.sql")}, {"content", script}, {"fileName", "y.sql"}}));
  EXPECT_EQ(take_pending(), json::Json::array());
}

TEST_F(SecondStartTest, ASecondStartWithoutFilesChangesNothing) {
  const std::vector<std::string> cases[] = {{}, {"--", "--verbose", "-x"}, {"", "  "}, {"-"}};
  for (const auto& files : cases) EXPECT_EQ(second_start(files), 0);
  // The events of one later start come first on the stream: the starts before emitted none.
  ASSERT_EQ(second_start({"z.db"}), 0);
  auto frame = events_->next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, "db-client:open-sqlite-file");
  EXPECT_EQ(frame->value().value("fileName", ""), "z.db");
  EXPECT_EQ(take_pending(), json::Json::array());
}

TEST_F(SecondStartTest, ArgumentsAfterTheEndOfOptionsAreFilesEvenWhenTheyNameAMode) {
  ASSERT_EQ(second_start({"--", "serve", "--port"}), 0);
  EXPECT_EQ(take_pending_files(), json::Json{in_second_cwd("serve")});
}

TEST_F(SecondStartTest, TheSameDataFolderWrittenAnotherWayReachesTheRunningInstance) {
  const std::string spellings[] = {
      data_dir_.string() + "/", (root() / "second-cwd" / ".." / "data").string(),
      "../data",  // relative to the second start's directory
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(second_start({"notes.txt"}, spelling), 0);
    EXPECT_EQ(take_pending_files(), json::Json{in_second_cwd("notes.txt")});
    EXPECT_EQ(wait_for_bridge(data_dir_)->url, bridge_.url) << "another instance took over";
  }
}

TEST_F(ProcessTest, CommandsListsEveryNameWithModeAndBinding) {
  Finished all = run_to_end({"commands"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::vector<std::string> lines = lines_of(all.out);
  EXPECT_EQ(lines.size(), 842u);
  const std::regex form(R"(([A-Za-z0-9_]+)\t(sync|async)\t(bound|unbound))");
  std::set<std::string> names;
  std::map<std::string, int> modes;
  std::vector<std::string> unbound;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    EXPECT_TRUE(names.insert(match[1]).second) << "listed twice: " << line;
    ++modes[match[2]];
    if (match[3] == "unbound") unbound.push_back(line);
  }
  EXPECT_EQ(modes["sync"], 184);
  EXPECT_EQ(modes["async"], 658);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "greet\tsync\tbound"), lines.end());

  Finished only_unbound = run_to_end({"commands", "--unbound"});
  ASSERT_EQ(only_unbound.exit_code, 0) << only_unbound.err;
  EXPECT_EQ(lines_of(only_unbound.out), unbound);
}

TEST_F(ProcessTest, InvokeRunsOneCommandAndReportsItsAnswer) {
  halcyra::testing::TestApp in_process;
  std::string greeting = in_process.invoke("greet", {{"name", "Ann"}}).dump();
  ASSERT_EQ(greeting.rfind("\"Hello, Ann! ", 0), 0u) << greeting;

  struct Case {
    std::vector<std::string> args;  // after "invoke"
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"greet", R"({"name":"Ann"})"}, 0, greeting + "\n", ""},
      {{"greet", "{}"},
       1,
       "",
       "invalid args `name` for command `greet`: command greet missing required key name\n"},
      {{"greet"},
       1,
       "",
       "invalid args `name` for command `greet`: command greet missing required key name\n"},
      {{"Greet", R"({"name":"Ann"})"},
       1,
       "",
       "Command Greet not found\nrun `ferrowind commands` to list the command names\n"},
      // The argument's own faults are named as such, before any command runs.
      {{"greet", "{name:1}"},
       1,
       "",
       "invalid JSON argument: key must be a string at line 1 column 2\n"},
      {{"greet", R"({"name":"Ann"} x)"},
       1,
       "",
       "invalid JSON argument: trailing characters at line 1 column 16\n"},
      // Any JSON goes to the command, as over the bridge: one that takes no arguments
      // answers; one that needs an object refuses in its own words, then the hint follows.
      {{"get_app_version", "[1,2]"}, 0, "\"2.3.0\"\n", ""},
      {{"get_app_version", R"("x")"}, 0, "\"2.3.0\"\n", ""},
      {{"greet", R"("x")"},
       1,
       "",
       "invalid args `name` for command `greet`: command greet missing required key name\n"
       "the JSON argument must be an object\n"},
      {{"greet", "[]"},
       1,
       "",
       "invalid args `name` for command `greet`: command greet missing required key name\n"
       "the JSON argument must be an object\n"},
      {{"greet", "null"},
       1,
       "",
       "invalid args `name` for command `greet`: command greet missing required key name\n"
       "the JSON argument must be an object\n"},
      {{"Greet", R"("x")"},
       1,
       "",
       "Command Greet not found\nrun `ferrowind commands` to list the command names\n"},
      // An empty argument is no arguments, as a bridge call without a body.
      {{"get_app_version", ""}, 0, "\"2.3.0\"\n", ""},
      {{"greet", ""},
       1,
       "",
       "invalid args `name` for command `greet`: command greet missing required key name\n"},
  };
  fs::path data_dir = root() / "invoke-data";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    std::vector<std::string> args{"invoke"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--data-dir", data_dir.string()});
    Finished run = run_to_end(args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// The database clients' libraries (and libcurl) are loaded when a connection needs them: a
// start that runs one command has the dynamic loader map none of them, nor what they pull in.
TEST_F(ProcessTest, InvokeGreetLoadsNoDatabaseClientLibrary) {
#if defined(__SANITIZE_ADDRESS__)
  // That build links its runtimes and cpp-httplib's compiled part (with OpenSSL behind it),
  // which the program otherwise leaves out: what a start maps is a property of the real build.
  GTEST_SKIP() << "the sanitizer build maps its own runtimes and links differently";
#endif
  add_env("LD_DEBUG=files");
  Finished run = run_to_end({"invoke", "greet", R"({"name":"Ann"})", "--data-dir",
                             (root() / "lazy-data").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.rfind("\"Hello, Ann! ", 0), 0u) << run.out;
  // The loader's report names each library it maps as "file=<name> [0];  needed by ...".
  std::set<std::string> mapped;
  std::regex file_line(R"(file=(\S+) +\[0\]; +needed by)");
  for (const std::string& line : lines_of(run.err)) {
    std::smatch match;
    if (std::regex_search(line, match, file_line)) mapped.insert(match[1]);
  }
  ASSERT_TRUE(mapped.count("libc.so.6")) << run.err.substr(0, 2000);
  for (const char* lazy : {"libpq.so", "libmariadb.so", "libhiredis.so", "libcurl.so", "libssh.so",
                           "libkrb5.so", "libssl.so", "libcrypto.so", "libasound.so", "libstb.so",
                           "libwebp.so", "libbrotlidec.so", "libpcre2-8.so",
                           // linked into the program itself
                           "libsqlite3.so", "libre2.so"})
    for (const std::string& name : mapped)
      EXPECT_EQ(name.find(lazy), std::string::npos) << name << " is mapped at start";
  // What a start may still map: the C and C++ runtimes and the few libraries every command uses.
  EXPECT_LE(mapped.size(), 20u) << run.err.substr(0, 4000);
}

// Everything in a data folder or home: a command line that is not understood creates nothing.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    names.push_back(it->path().string());
  return names;
}

// A command line that starts nothing, and what it must answer: its exit code and the start of
// each output ("" for none).
struct CommandLineCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

// The run answered as the case says, and made nothing: no data folder under `never`, no file in
// the home and XDG folders.
template <class Finished>
void expect_answered_without_starting(const Finished& run, const CommandLineCase& c,
                                      const fs::path& root) {
  EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
  EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << run.out;
  EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << run.err;
  if (c.out.empty()) {
    EXPECT_EQ(run.out, "");
  }
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(fs::exists(root / "never")) << "a data folder was created";
  for (const char* dir : {"home", "xdg-data", "xdg-config", "xdg-state", "xdg-cache"})
    EXPECT_EQ(files_under(root / dir), std::vector<std::string>{}) << dir;
}

TEST_F(ProcessTest, TheCommandLineAnswersHelpVersionAndMistakesWithoutStartingAnything) {
  const std::string data = (root() / "never" / "data").string();
  const std::string usage = "usage: ferrowind ";
  const CommandLineCase cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
      {{"serve", "--help", "--data-dir", data}, 0, usage, ""},
      {{"--data-dir=" + data, "invoke", "-h"}, 0, usage, ""},
      {{"commands", "--help"}, 0, usage, ""},
      {{"--version"}, 0, "ferrowind 2.3.0\n", ""},
      // Bare words: help and version alone, and a mode one letter off, start nothing.
      {{"help"}, 0, usage, ""},
      {{"version"}, 0, "ferrowind 2.3.0\n", ""},
      {{"comands"}, 2, "", "ferrowind: unknown mode comands; did you mean commands?\n"},
      {{"serv", "--data-dir", data}, 2, "", "ferrowind: unknown mode serv; did you mean serve?\n"},
      {{"invok", "greet"}, 2, "", "ferrowind: unknown mode invok; did you mean invoke?\n"},
      {{"servee", "x"}, 2, "", "ferrowind: unknown mode servee; did you mean serve?\n"},
      {{"--data-dir", data, "serve", "--version"}, 0, "ferrowind 2.3.0\n", ""},
      {{"--bogus"}, 2, "", "ferrowind: unknown option: --bogus\n" + usage},
      {{"--data-dir", data, "--bogus", "notes.txt"}, 2, "", "ferrowind: unknown option: --bogus\n"},
      {{"serve", "--data-dir", data, "-x"}, 2, "", "ferrowind: unknown option: -x\n"},
      {{"invoke", "greet", "{}", "--data-dir", data, "--verbose"},
       2,
       "",
       "ferrowind: unknown option: --verbose\n"},
      {{"commands", "--bogus"}, 2, "", "ferrowind: unknown option: --bogus\n"},
      {{"--port", "4000", "--data-dir", data},
       2,
       "",
       "ferrowind: unknown option for desktop: --port\n"},
      {{"invoke", "greet", "--port", "1", "--data-dir", data},
       2,
       "",
       "ferrowind: unknown option for invoke: --port\n"},
      {{"--unbound", "serve", "--data-dir", data},
       2,
       "",
       "ferrowind: unknown option for serve: --unbound\n"},
      {{"serve", "--port", "http", "--data-dir", data}, 2, "", "ferrowind: invalid port: http\n"},
      {{"serve", "--port=70000", "--data-dir", data}, 2, "", "ferrowind: invalid port: 70000\n"},
      {{"serve", "--data-dir"}, 2, "", "ferrowind: option --data-dir needs a value\n"},
      {{"commands", "--unbound=yes"}, 2, "", "ferrowind: option --unbound takes no value\n"},
      {{"commands", "--where", "--unbound"},
       2,
       "",
       "ferrowind: --where lists bound commands only\n"},
      {{"commands", "greet", "more"}, 2, "", "ferrowind: unexpected argument: more\n"},
      {{"serve", "notes.txt", "--data-dir", data},
       2,
       "",
       "ferrowind: unexpected argument: notes.txt\n"},
      {{"invoke", "--data-dir", data}, 2, "", "ferrowind: invoke takes a command name"},
      {{"invoke", "greet", "{}", "{}", "--data-dir", data},
       2,
       "",
       "ferrowind: invoke takes a command name"},
      // A name no command has is said before a data folder, a lock or a log is made.
      {{"invoke", "help", "--data-dir", data},
       1,
       "",
       "Command help not found\nrun `ferrowind commands` to list the command names\n"},
      {{"invoke", "help"}, 1, "", "Command help not found\n"},
      {{"invoke", "Greet", "{\"name\":\"x\"}", "--data-dir", data}, 1, "", "Command Greet not found\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Finished run = run_to_end(c.args);
    expect_answered_without_starting(run, c, root());
    if (c.exit_code == 2) {
      EXPECT_NE(run.err.find(usage), std::string::npos) << run.err;
    }
  }
}

// `help MODE` (the git habit) and `MODE --help` print that mode's usage alone and start nothing;
// "help" is never a file for the desktop entry.
TEST_F(ProcessTest, HelpForAModePrintsThatModesUsageAndStartsNothing) {
  const std::string data = (root() / "never" / "data").string();
  const std::string serve = "usage: ferrowind serve [--data-dir DIR] [--port N]\n";
  const std::string invoke =
      "usage: ferrowind invoke NAME [JSON | -] [--data-dir DIR] [--window LABEL]\n";
  const std::string commands = "usage: ferrowind commands [NAME | --unbound | --where]\n";
  const std::string desktop = "usage: ferrowind [--data-dir DIR] [--] [FILES...]\nThe desktop";
  const std::string general = "usage: ferrowind [--data-dir DIR] [--] [FILES...]\n       ";
  const CommandLineCase cases[] = {
      {{"help", "serve"}, 0, serve, ""},
      {{"help", "invoke"}, 0, invoke, ""},
      {{"help", "commands"}, 0, commands, ""},
      {{"help", "desktop"}, 0, desktop, ""},
      {{"serve", "--help"}, 0, serve, ""},
      {{"invoke", "--help"}, 0, invoke, ""},
      {{"invoke", "greet", "{}", "-h", "--data-dir", data}, 0, invoke, ""},
      {{"commands", "--help"}, 0, commands, ""},
      {{"--data-dir", data, "help", "serve", "--port", "9"}, 0, serve, ""},
      {{"help"}, 0, general, ""},
      {{"--help"}, 0, general, ""},
      {{"help", "serv"}, 2, "", "ferrowind: unknown mode serv; did you mean serve?\n"},
      {{"help", "notes.txt"}, 2, "", "ferrowind: unknown mode notes.txt\n"},
      {{"help", "serve", "invoke"}, 2, "", "ferrowind: help takes one mode: invoke\n"},
      {{"notes.txt", "help", "--data-dir", data}, 2, "", "ferrowind: \"help\" is not a file"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    Finished run = run_to_end(c.args);
    expect_answered_without_starting(run, c, root());
    // A mode's usage is its own: no other mode's line.
    if (c.exit_code == 0 && c.out != general) {
      for (const std::string* other : {&serve, &invoke, &commands}) {
        if (*other != c.out) {
          EXPECT_EQ(run.out.find(other->substr(0, 25)), std::string::npos);
        }
      }
    }
  }
}

TEST_F(ProcessTest, OptionsMayStandBeforeOrAfterTheMode) {
  halcyra::testing::TestApp in_process;
  const std::string greeting = in_process.invoke("greet", {{"name", "Ann"}}).dump() + "\n";
  const std::string data = (root() / "invoke-data").string();
  const std::string args = R"({"name":"Ann"})";
  const std::vector<std::string> invokes[] = {
      {"invoke", "greet", args, "--data-dir", data},
      {"--data-dir", data, "invoke", "greet", args},
      {"--data-dir=" + data, "invoke", "greet", args},
      {"invoke", "--data-dir", data, "greet", args},
      {"invoke", "--window", "main", "greet", "--data-dir=" + data, args},
      {"--data-dir", data, "invoke", "--", "greet", args},
  };
  for (const auto& c : invokes) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    Finished run = run_to_end(c);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, greeting);
  }

  Finished after = run_to_end({"commands", "--unbound"});
  Finished before = run_to_end({"--unbound", "commands"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out, after.out);

  // The headless back end with its data folder named before the mode.
  for (const std::string form : {"--data-dir", "--data-dir="}) {
    SCOPED_TRACE(form);
    fs::path serve_data = root() / ("serve" + std::to_string(form.size()));
    std::vector<std::string> serve_args =
        form == "--data-dir" ? std::vector<std::string>{"--data-dir", serve_data.string(), "serve"}
                             : std::vector<std::string>{form + serve_data.string(), "serve"};
    auto child = start(serve_args);
    ASSERT_TRUE(wait_for_bridge(serve_data)) << child->err();
    child->signal(SIGTERM);
    EXPECT_EQ(child->wait_exit(), 0);
  }
}

TEST_F(ProcessTest, InvokeReadsItsArgumentsFromStandardInputForADash) {
  // More than one command-line argument may hold (128 KiB).
  const std::string name(200 * 1024, 'a');
  const std::string args = json::dump(json::Json{{"name", name}});
  halcyra::testing::TestApp in_process;
  const std::string greeting = in_process.invoke("greet", {{"name", name}}).dump() + "\n";
  fs::path input = root() / "args.json";
  std::ofstream(input, std::ios::binary) << args;
  fs::path empty = root() / "empty.json";
  std::ofstream(empty, std::ios::binary).flush();

  const std::string data = (root() / "invoke-data").string();
  Finished run = run_to_end({"invoke", "greet", "-", "--data-dir", data}, {}, input);
  EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 200);
  EXPECT_TRUE(run.out == greeting) << run.out.substr(0, 200);

  Finished none = run_to_end({"invoke", "greet", "-", "--data-dir", data}, {}, empty);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err, "");
}

// Every bound command names the line that bound it; the name stands in quotes on that line, or
// on the next when the call breaks after "table.bind(".
TEST_F(ProcessTest, CommandsWhereNamesTheBindingLineOfEveryBoundCommand) {
  Finished all = run_to_end({"commands"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  std::set<std::string> bound;
  for (const auto& line : lines_of(all.out))
    if (line.ends_with("\tbound")) bound.insert(line.substr(0, line.find('\t')));

  Finished where = run_to_end({"--where", "commands"});
  ASSERT_EQ(where.exit_code, 0) << where.err;
  const std::regex form(R"(([A-Za-z0-9_]+)\t(src/[^:]+\.(cpp|hpp)):([0-9]+))");
  std::set<std::string> listed;
  std::map<std::string, std::vector<std::string>> files;
  for (const auto& line : lines_of(where.out)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    listed.insert(match[1]);
    std::string file = match[2];
    auto lines = files.find(file);
    if (lines == files.end())
      lines = files.emplace(file, lines_of(read_file(fs::path(HALCYRA_SOURCE_ROOT) / file))).first;
    std::size_t number = std::stoul(match[4]);
    ASSERT_TRUE(number >= 1 && number <= lines->second.size()) << line;
    const std::string quoted = "\"" + match[1].str() + "\"";
    const std::string& at = lines->second[number - 1];
    bool named = at.find(quoted) != std::string::npos;
    if (!named && at.ends_with("table.bind(") && number < lines->second.size())
      named = lines->second[number].find(quoted) != std::string::npos;
    EXPECT_TRUE(named) << line << ": " << at;
  }
  EXPECT_EQ(listed, bound);
}

// A served back end: `serve` on a fresh data folder, with its bridge.
class ServedTest : public ProcessTest {
 protected:
  void SetUp() override {
    server_ = start({"serve", "--data-dir", data_dir_.string()});
    auto info = wait_for_bridge(data_dir_);
    ASSERT_TRUE(info) << server_->err();
    bridge_ = *info;
  }

  httplib::Result call(const std::string& command, const json::Json& args) {
    httplib::Client client("127.0.0.1", bridge_.port);
    client.set_read_timeout(60, 0);
    return client.Post(("/invoke/" + command).c_str(),
                       {{"Authorization", "Bearer " + bridge_.token}}, json::dump(args),
                       "application/json");
  }

  fs::path data_dir_ = root() / "data";
  std::unique_ptr<Child> server_;
  BridgeInfo bridge_;
};

// Stopped while a terminal prints and an event stream is open: the back end ends cleanly,
// never on a signal of its own (the reader used to emit on the destroyed application).
TEST_F(ServedTest, EndsCleanlyOnSigtermWhileATerminalPrints) {
  EventStreamReader stream(bridge_.port, bridge_.token);
  ASSERT_EQ(stream.wait_open(), 200);
  auto opened = call("zulkTerminalOpen",
                     {{"id", "busy"}, {"cols", 80}, {"rows", 24}, {"shell", "/usr/bin/yes"}});
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  auto frame = stream.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, "terminal:data:busy");
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->wait_exit(), 0) << server_->err();
}

// VmRSS of a process in KiB, 0 when it cannot be read.
long resident_kib(int pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// After large jobs the back end gives the memory back: idle, it is within 1.5 times its size
// after a fresh start (waits are bounded; nothing is timed).
TEST_F(ServedTest, AnIdleBackEndGivesBackWhatALargeJobTook) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes mean nothing under AddressSanitizer (shadow memory, quarantine)";
#endif
  ASSERT_TRUE(call("greet", {{"name", "fresh"}}));
  int pid = std::stoi(json::parse(read_file(data_dir_ / "bridge.json")).at("pid").dump());
  std::this_thread::sleep_for(500ms);
  long fresh = resident_kib(pid);
  ASSERT_GT(fresh, 0);

  fs::path big = root() / "big.txt";
  {
    std::ofstream out(big);
    std::string line(99, 'x');
    line += '\n';
    for (int i = 0; i < 400000; ++i) out << line;  // 40 MB
  }
  long largest = 0;
  for (int round = 0; round < 4; ++round) {
    auto read = call("zulkReadFileContent", {{"filePath", big.string()}});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->status, 200);
    ASSERT_GT(read->body.size(), 40'000'000u);
    largest = std::max(largest, resident_kib(pid));
  }
  long idle = 0;
  bool small = wait_until(
      [&] {
        idle = resident_kib(pid);
        return idle * 2 <= fresh * 3;
      },
      10s);
  EXPECT_TRUE(small) << "fresh " << fresh << " KiB, largest " << largest << " KiB, idle " << idle
                     << " KiB";
}

}  // namespace
}  // namespace halcyra::program
