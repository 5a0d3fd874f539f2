// The built program opens the database before a command runs, and ends with exit code 101
// when it cannot. Each run gets a fresh data folder and HOME of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
#include "tests/support/damaged_copies.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::db {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs FERROWIND_EXE with the arguments; output goes through files in `scratch`. With
// kill_after the program is killed (SIGKILL) that long after it was started, if still running;
// with kill_at_create, when a file of that name appears in the watched folder.
// The inotify descriptor watching a folder for new files, and the name prefix that kills.
struct KillAtCreate {
  int watch;
  std::string prefix;
};

Outcome run_program(const std::vector<std::string>& args, const fs::path& scratch,
                    std::optional<std::chrono::microseconds> kill_after = std::nullopt,
                    const std::optional<KillAtCreate>& kill_at_create = std::nullopt) {
  fs::path out_file = scratch / "stdout.txt";
  fs::path err_file = scratch / "stderr.txt";
  std::string home = (scratch / "home").string();
  fs::create_directories(home);

  std::vector<std::string> argv_text = {FERROWIND_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string home_env = "HOME=" + home;
  std::string data_env = "XDG_DATA_HOME=" + home + "/.local/share";
  std::vector<char*> envp = {home_env.data(), data_env.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0 && kill_after) {
    std::this_thread::sleep_for(*kill_after);  // the moment of the kill is the case
    ::kill(pid, SIGKILL);
  }
  if (pid > 0 && kill_at_create) {
    // Killed as soon as a file whose name starts with the prefix appears in the folder.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool killed = false;
    const auto running = [pid] {  // not yet ended, and not reaped here
      siginfo_t info{};
      return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    while (!killed && std::chrono::steady_clock::now() < deadline && running()) {
      pollfd ready{kill_at_create->watch, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) continue;
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(kill_at_create->watch, buffer, sizeof buffer);
      for (char* at = buffer; n > 0 && at < buffer + n && !killed;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len && std::string(event->name).starts_with(kill_at_create->prefix)) {
          ::kill(pid, SIGKILL);
          killed = true;
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
  }
  Outcome outcome;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    outcome.exit_code = WEXITSTATUS(status);
  outcome.out = read_file(out_file);
  outcome.err = read_file(err_file);
  return outcome;
}

TEST(DatabaseStartup, ACommandRunsAfterTheDatabaseIsOpened) {
  halcyra::testing::TempDir scratch;
  fs::path data = scratch.path() / "data";
  Outcome outcome = run_program(
      {"invoke", "greet", R"({"name":"db"})", "--data-dir", data.string()}, scratch.path());
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("Hello, db!"), std::string::npos) << outcome.out;

  Connection db = Connection::open(database_file(data.string()));
  EXPECT_EQ(db.query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_TRUE(db.table_exists("shortcut_keys"));
  std::string log = read_file(data / "logs" / "ferrowind.log");
  EXPECT_NE(log.find("[INFO] database initialized"), std::string::npos) << log;
}

TEST(DatabaseStartup, AnUnreadableDatabaseFileEndsStartUpWithExitCode101) {
  halcyra::testing::TempDir scratch;
  fs::path data = scratch.path() / "data";
  fs::create_directories(data / "database" / "Halcyra.db");  // a folder where the file goes
  Outcome outcome = run_program(
      {"invoke", "greet", R"({"name":"db"})", "--data-dir", data.string()}, scratch.path());
  EXPECT_EQ(outcome.exit_code, 101);
  EXPECT_EQ(outcome.err, "Failed to initialize database: unable to open database file: " +
                             database_file(data.string()) + "\n");
  EXPECT_EQ(outcome.out, "");
}

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::all;
}

// What a start leaves of the database on disk: the file's bytes and modification time, and
// whether a write-ahead log is left beside it.
struct DiskState {
  std::string bytes;
  fs::file_time_type modified;
  bool log_left = false;
  bool operator==(const DiskState&) const = default;
};

DiskState disk_state(const fs::path& data) {
  fs::path file = database_file(data.string());
  return {read_file(file), fs::last_write_time(file), fs::exists(file.string() + "-wal")};
}

TEST(DatabaseStartup, StartsLeaveNoWriteAheadLogAndAStartThatChangesNothingWritesNothing) {
  halcyra::testing::TempDir scratch;
  fs::path data = scratch.path() / "data";
  std::vector<std::string> greet = {"invoke", "greet", R"({"name":"db"})", "--data-dir",
                                    data.string()};
  Outcome first = run_program(greet, scratch.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  DiskState after_first = disk_state(data);
  EXPECT_FALSE(after_first.log_left);

  for (int start = 2; start <= 300; ++start) {
    Outcome outcome = run_program(greet, scratch.path());
    ASSERT_EQ(outcome.exit_code, 0) << "start " << start << ": " << outcome.err;
  }
  DiskState after_300 = disk_state(data);
  EXPECT_FALSE(after_300.log_left);
  EXPECT_FALSE(fs::exists(database_file(data.string()) + "-shm"));
  EXPECT_TRUE(after_300 == after_first) << "a start that changed nothing wrote the database";
}

TEST(DatabaseStartup, TheDataFolderTheDatabaseAndTheLogAreTheOwnersOnly) {
  halcyra::testing::TempDir scratch;
  fs::path data = scratch.path() / "new" / "data";
  Outcome outcome = run_program(
      {"invoke", "greet", R"({"name":"db"})", "--data-dir", data.string()}, scratch.path());
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  for (const fs::path& folder : {data.parent_path(), data, data / "database", data / "logs"}) {
    SCOPED_TRACE(folder.string());
    EXPECT_EQ(mode_of(folder), fs::perms::owner_all);
  }
  const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode_of(database_file(data.string())), owner_rw);
  EXPECT_EQ(mode_of(data / "logs" / "ferrowind.log"), owner_rw);

  // Files an older version left readable by others are narrowed at the next start; the
  // folder the user already had keeps its mode.
  fs::permissions(database_file(data.string()), fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::add);
  fs::permissions(data / "logs" / "ferrowind.log", fs::perms::others_read, fs::perm_options::add);
  fs::permissions(data, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  outcome = run_program({"invoke", "greet", R"({"name":"db"})", "--data-dir", data.string()},
                        scratch.path());
  ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(mode_of(database_file(data.string())), owner_rw);
  EXPECT_EQ(mode_of(data / "logs" / "ferrowind.log"), owner_rw);
  EXPECT_EQ(mode_of(data), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}


// A database SQLite cannot take as one (its header garbled) or that is shorter than its header
// says (cut short by a copy or a full disk; the start would pass and every later read fail as
// malformed): the start keeps it as "Halcyra.db.damaged-<time>" with its write-ahead log,
// says where on standard error and in the log, and goes on with a new database.
TEST(DatabaseStartup, ADamagedDatabaseIsSetAsideAndANewOneMade) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path& file);
  };
  const Case cases[] = {
      {"garbled header",
       [](const fs::path& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.write("this is no database file at all", 31);
       }},
      {"cut to half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"cut after the header", [](const fs::path& file) { fs::resize_file(file, 4096); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    halcyra::testing::TempDir scratch;
    const fs::path data = scratch.path() / "data";
    const fs::path file = database_file(data.string());
    const std::vector<std::string> greet = {"invoke", "greet", R"({"name":"db"})", "--data-dir",
                                            data.string()};
    ASSERT_EQ(run_program(greet, scratch.path()).exit_code, 0);
    ASSERT_GT(fs::file_size(file), 8192u);
    c.damage(file);
    const std::string damaged = read_file(file);

    Outcome outcome = run_program(greet, scratch.path());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("Hello, db!"), std::string::npos);
    const auto copies = halcyra::testing::damaged_copies(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);
    EXPECT_NE(outcome.err.find("kept as " + copies[0].string()), std::string::npos) << outcome.err;
    EXPECT_NE(read_file(data / "logs" / "ferrowind.log").find("kept as " + copies[0].string()),
              std::string::npos);
    {
      Connection db = Connection::open(file.string());
      EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check"), "ok");
      EXPECT_TRUE(db.table_exists("shortcut_keys"));
      db.execute_batch("CREATE TABLE saved_again (x); INSERT INTO saved_again VALUES (1);");
    }
    // The new database is sound: the next start keeps it and sets nothing more aside.
    outcome = run_program(greet, scratch.path());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(halcyra::testing::damaged_copies(file).size(), 1u);
    EXPECT_TRUE(Connection::open(file.string()).table_exists("saved_again"));
  }
}

// A damaged database whose write-ahead log still holds frames, set aside by a start that
// crashed at each point between its moves (the log and the index go first, the database last):
// the next start makes a new database that opens clean, never one with the old log applied.
TEST(DatabaseStartup, ADatabaseSetAsideByACrashedStartLeavesNoLogBesideTheNewOne) {
  // The moves a crash left done: the log, the log and the index, all three. (With none done, the
  // log beside the database is its own, which SQLite reads as it should.)
  for (int done = 1; done <= 3; ++done) {
    SCOPED_TRACE(std::to_string(done) + " of the companions moved");
    halcyra::testing::TempDir scratch;
    const fs::path data = scratch.path() / "data";
    const fs::path file = database_file(data.string());
    const std::vector<std::string> greet = {"invoke", "greet", R"({"name":"db"})", "--data-dir",
                                            data.string()};
    ASSERT_EQ(run_program(greet, scratch.path()).exit_code, 0);
    const fs::path wal = file.string() + "-wal", shm = file.string() + "-shm";
    {
      // The log with frames of its own, as a crash of a writer leaves it.
      Connection db = Connection::open(file.string());
      db.execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                       "CREATE TABLE from_the_old_log (x); INSERT INTO from_the_old_log VALUES (1);");
      ASSERT_TRUE(fs::exists(wal));
      fs::copy_file(wal, scratch.path() / "wal");
      fs::copy_file(shm, scratch.path() / "shm");
    }
    fs::copy_file(scratch.path() / "wal", wal, fs::copy_options::overwrite_existing);
    fs::copy_file(scratch.path() / "shm", shm, fs::copy_options::overwrite_existing);
    {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.write("this is no database file at all", 31);
    }
    const fs::path aside = file.string() + ".damaged-crashed";
    if (done >= 1) fs::rename(wal, aside.string() + "-wal");
    if (done >= 2) fs::rename(shm, aside.string() + "-shm");
    if (done >= 3) fs::rename(file, aside);

    Outcome outcome = run_program(greet, scratch.path());
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(wal) && fs::file_size(wal) > 0);
    Connection db = Connection::open(file.string());
    EXPECT_EQ(db.query_value<std::string>("PRAGMA integrity_check"), "ok");
    EXPECT_TRUE(db.table_exists("shortcut_keys"));
    EXPECT_FALSE(db.table_exists("from_the_old_log"));
    // The log the crash moved is still where it went.
    EXPECT_TRUE(fs::exists(aside.string() + "-wal"));
    EXPECT_FALSE(halcyra::testing::damaged_copies(file).empty());
  }
}

// The workflow engine's stores of the data folder cut short by a crash: the command that reads
// one keeps it aside under a name of its own, says where, and saving works again. A workflow
// file cut short only drops out of the list.
TEST(DatabaseStartup, CutShortWorkflowStoresAreSetAsideAndSavedAgain) {
  halcyra::testing::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  const auto invoke = [&](const std::string& name, const std::string& args) {
    return run_program({"invoke", name, args, "--data-dir", data.string()}, scratch.path());
  };
  const std::string element = R"({"element":{"id":"","name":"A","selector":"#a","tag":"b"}})";
  const std::string credential = R"({"name":"erp","secret":"pw"})";
  ASSERT_EQ(invoke("rpa_save_element", element).exit_code, 0);
  ASSERT_EQ(invoke("rpa_set_credential", credential).exit_code, 0);
  struct Case {
    fs::path file;
    const char* command;
    const std::string& args;
  };
  const Case cases[] = {
      {data / "rpa" / "elements.json", "rpa_save_element", element},
      {data / "rpa" / "credentials.json", "rpa_set_credential", credential},
      {data / "rpa-secrets.json", "rpa_set_credential", credential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    ASSERT_TRUE(fs::exists(c.file));
    fs::resize_file(c.file, fs::file_size(c.file) / 2);
    const std::string damaged = read_file(c.file);
    Outcome outcome = invoke(c.command, c.args);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    const auto copies = halcyra::testing::damaged_copies(c.file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), damaged);
    EXPECT_NE(outcome.err.find("kept as " + copies[0].string()), std::string::npos) << outcome.err;
    EXPECT_NE(read_file(data / "logs" / "ferrowind.log").find("kept as " + copies[0].string()),
              std::string::npos);
    outcome = invoke(c.command, c.args);  // the new file reads and saves
    EXPECT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.err, "");
  }
  Outcome listed = invoke("rpa_list_credentials", "{}");
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_NE(listed.out.find("erp"), std::string::npos) << listed.out;

  // A workflow file cut short is left out of the list (and logged); the others are listed.
  const auto workflow = [](const std::string& id) {
    return R"({"id":")" + id +
           R"(","name":"W","updatedAt":"2026-01-01T00:00:00+00:00","variables":[],"nodes":[],)"
           R"("edges":[],"groups":[],"folder":""})";
  };
  const fs::path workflows = data / "rpa" / "workflows";
  std::ofstream(workflows / "wf-good-0001.json") << workflow("wf-good-0001");
  std::ofstream(workflows / "wf-good-0002.json") << workflow("wf-good-0002");
  const std::string cut = workflow("wf-cut-00001").substr(0, 40);
  std::ofstream(workflows / "wf-cut-00001.json") << cut;
  listed = invoke("rpa_list_workflows", "{}");
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("wf-good-0001"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("wf-good-0002"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("wf-cut-00001"), std::string::npos) << listed.out;
  EXPECT_NE(read_file(data / "logs" / "ferrowind.log")
                .find("left out of the list: " + (workflows / "wf-cut-00001.json").string()),
            std::string::npos);
  EXPECT_EQ(read_file(workflows / "wf-cut-00001.json"), cut);  // left as it was
}

// A first credential save killed at any moment never leaves a key file that fails every later
// save: the kills are spread over the whole run of one save, each on a folder with no key yet.
TEST(DatabaseStartup, AFirstCredentialSaveKilledAnywhereLeavesAUsableKey) {
  halcyra::testing::TempDir scratch;
  const fs::path data = scratch.path() / "data";
  const std::vector<std::string> save = {"invoke", "rpa_set_credential", R"({"name":"erp","secret":"pw"})",
                                         "--data-dir", data.string()};
  const auto fresh = [&] {
    for (const fs::path& file : {data / "rpa-secret.key", data / "rpa-secrets.json",
                                 data / "rpa" / "credentials.json"})
      fs::remove(file);
  };
  ASSERT_EQ(run_program(save, scratch.path()).exit_code, 0);  // the database made once
  fresh();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_program(save, scratch.path()).exit_code, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  int killed = 0;
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(::inotify_add_watch(watch, data.c_str(), IN_CREATE), 0);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    fresh();
    char drain[4096];
    while (::read(watch, drain, sizeof drain) > 0) {
    }
    // Half the kills spread over the whole run, half at the moment the key file (or a
    // temporary of it) is made, where a key created first and written after was left empty.
    const Outcome cut = i % 2 == 0 ? run_program(save, scratch.path(), whole * i / 30)
                                   : run_program(save, scratch.path(), std::nullopt,
                                                 KillAtCreate{watch, i % 4 == 1 ? "rpa-secret.key"
                                                                                : ".rpa-secret.key"});
    if (cut.exit_code != 0) ++killed;
    Outcome after = run_program(save, scratch.path());
    ASSERT_EQ(after.exit_code, 0) << after.out << after.err;
    EXPECT_EQ(fs::file_size(data / "rpa-secret.key"), 32u);
  }
  ::close(watch);
  EXPECT_GT(killed, 5);  // runs were indeed cut short (timing on a busy machine varies)
}

}  // namespace
}  // namespace halcyra::db
