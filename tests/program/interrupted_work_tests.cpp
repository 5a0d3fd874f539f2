// Work the built program was killed in the middle of, then a start on the same data folder: what
// the kill interrupted is settled before the start is over, so nothing is left for the user to
// mend.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/program/support/program_process.hpp"

namespace halcyra::program {
namespace {

using json::Json;

class InterruptedWork : public ProcessTest {
 protected:
  std::vector<std::string> invoke_args(const std::string& name, const std::string& json) const {
    return {"invoke", name, json, "--data-dir", data_dir_.string()};
  }
  // A command whose arguments are too large for a command line: read from standard input.
  Finished invoke_large(const std::string& name, const Json& args) {
    const fs::path input = root() / "out" / "arguments.json";
    std::ofstream(input, std::ios::binary) << json::dump(args);
    return run_to_end({"invoke", name, "-", "--data-dir", data_dir_.string()}, {}, input);
  }
  // Another program, to its end.
  Finished run_program(const std::vector<std::string>& argv) {
    auto child = start_program(argv);
    auto code = child->wait_exit();
    return {code, child->out(), child->err()};
  }
  // Any start of the program on the data folder, which settles what a kill left.
  void start_again() {
    Finished run = run_to_end(invoke_args("get_app_version", "{}"));
    ASSERT_EQ(run.exit_code, 0) << run.err;
  }

  fs::path data_dir_ = root() / "data";
};

// A workflow node that appends 64 MiB to a file of 1.1 MB, killed at random moments while the
// file grows: after the next start the file holds its older bytes, or those and the whole text.
TEST_F(InterruptedWork, AWorkflowAppendKilledWhileTheFileGrowsIsWholeOrCutBack) {
  const fs::path target = root() / "files" / "journal.txt";
  fs::create_directories(target.parent_path());
  const std::string older(1100000, 'o');
  std::string text(64u << 20, 'a');
  for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = '\n';
  Json position = {{"x", 0}, {"y", 0}};
  const Json workflow{
      {"id", "append-158"},
      {"name", "Append"},
      {"updatedAt", "2026-01-01T00:00:00+00:00"},
      {"nodes", Json::array({{{"id", "s"}, {"kind", "start"}, {"position", position}},
                             {{"id", "w"},
                              {"kind", "writeTextFile"},
                              {"position", position},
                              {"config", {{"path", target.string()}, {"text", text}, {"append", true}}}},
                             {{"id", "e"}, {"kind", "end"}, {"position", position}}})},
      {"edges", Json::array({{{"id", "e1"}, {"source", "s"}, {"target", "w"}, {"sourceHandle", nullptr}},
                             {{"id", "e2"}, {"source", "w"}, {"target", "e"}, {"sourceHandle", nullptr}}})}};
  Finished saved = invoke_large("rpa_save_workflow", Json{{"workflow", workflow}});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  std::mt19937 random(158);
  int cut = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::ofstream(target, std::ios::binary | std::ios::trunc) << older;
    auto run = start(invoke_args("rpa_run_workflow", json::dump(Json{{"id", "append-158"},
                                                                      {"headless", true}})));
    const std::uintmax_t past = older.size() + (std::uintmax_t{1} << 20) * (random() % 8);
    const auto grows = [&] {
      std::error_code ec;
      const auto size = fs::file_size(target, ec);
      return !ec && size > past;
    };
    ASSERT_TRUE(wait_until(grows, 60s)) << run->err();
    run->signal(SIGKILL);
    run->wait_exit();
    const std::uintmax_t left = fs::file_size(target);
    cut += left != older.size() && left != older.size() + text.size();

    start_again();
    const std::string after = read_file(target);
    EXPECT_TRUE(after.size() == older.size() || after.size() == older.size() + text.size())
        << "the file holds " << after.size() << " bytes";
    EXPECT_EQ(after.substr(0, older.size()), older);
    if (after.size() > older.size()) {
      EXPECT_EQ(after.substr(older.size()), text);
    }
  }
  EXPECT_GT(cut, 0) << "no kill met the append part-way";
}


// The git processes whose folder is inside the repository.
std::vector<pid_t> gits_in(const fs::path& root) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string comm = read_file(it->path() / "comm");
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(it->path() / "cwd", link_ec);
    if (!link_ec && comm.starts_with("git") && cwd.string().starts_with(root.string()))
      found.push_back(std::stoi(name));
  }
  return found;
}

// Staging a large file, the back end killed and its git with it before git could tidy up (as
// the kill after the grace does): the next start removes the lock git left, git fsck passes
// and the same command succeeds.
TEST_F(InterruptedWork, AGitLockAKilledStageLeftIsRemovedByTheNextStart) {
  const fs::path repo = root() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(run_program({"/usr/bin/env", "git", "init", "-q", repo.string()}).exit_code, 0);
  std::string big(96u << 20, '\0');
  std::mt19937_64 random(158);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&big[i], &word, 8);
  }
  std::ofstream(repo / "big.bin", std::ios::binary) << big;
  const std::string args =
      json::dump(Json{{"repoPath", repo.string()}, {"paths", Json::array({"big.bin"})}});
  auto run = start(invoke_args("zulkGitStagePaths", args));
  ASSERT_TRUE(wait_until([&] { return fs::exists(repo / ".git" / "index.lock"); }, 60s))
      << run->err();
  // Frozen first, so that the SIGTERM the back end's death sends it finds no way to tidy up.
  const std::vector<pid_t> gits = gits_in(repo);
  ASSERT_FALSE(gits.empty());
  for (pid_t pid : gits) ::kill(pid, SIGSTOP);
  run->signal(SIGKILL);
  run->wait_exit();
  for (pid_t pid : gits) ::kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return gits_in(repo).empty(); }, 10s));
  ASSERT_TRUE(fs::exists(repo / ".git" / "index.lock"));

  start_again();
  EXPECT_FALSE(fs::exists(repo / ".git" / "index.lock"));
  EXPECT_NE(read_file(data_dir_ / "logs" / "ferrowind.log").find("index.lock, a lock file git left"),
            std::string::npos);
  EXPECT_EQ(run_program({"/usr/bin/env", "git", "-C", repo.string(), "fsck", "--no-progress"})
                .exit_code,
            0);
  Finished again = run_to_end(invoke_args("zulkGitStagePaths", args));
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace
}  // namespace halcyra::program
