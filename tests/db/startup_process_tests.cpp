// The built program opens the database before a command runs, and ends with exit code 101
// when it cannot. Each run gets a fresh data folder and HOME of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/database.hpp"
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

// Runs FERROWIND_EXE with the arguments; output goes through files in `scratch`.
Outcome run_program(const std::vector<std::string>& args, const fs::path& scratch) {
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

}  // namespace
}  // namespace halcyra::db
