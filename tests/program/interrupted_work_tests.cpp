// Work the built program was killed in the middle of, then a start on the same data folder: what
// the kill interrupted is settled before the start is over, so nothing is left for the user to
// mend.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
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
    if (after.size() > older.size()) EXPECT_EQ(after.substr(older.size()), text);
  }
  EXPECT_GT(cut, 0) << "no kill met the append part-way";
}

}  // namespace
}  // namespace halcyra::program
