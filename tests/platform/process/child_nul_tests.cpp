// A NUL in anything a start hands a program (its path, an argument, the working folder, an
// environment name or value) is refused by every start form before anything starts, with a text
// that names its place; the same start without the NUL runs the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/pty.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error_texts.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A stand-in program that notes each start of it in a marker file.
class NulStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = (dir_.path() / "stand-in").string();
    marker_ = dir_.path() / "started";
    std::ofstream(program_) << "#!/bin/sh\necho \"$@\" >> '" << marker_.string() << "'\n";
    fs::permissions(program_, fs::perms::owner_all);
  }
  bool started() const { return fs::exists(marker_); }

  testing::TempDir dir_;
  std::string program_;
  fs::path marker_;
};

// Each start form, run to the program's end where it waits for one; answers the text of the
// refusal ("" when it started).
using StartForm = std::function<std::string(const ChildOptions&)>;

std::string refusal_of(const std::function<void()>& start) {
  try {
    start();
  } catch (const NulInChildArgument& e) {
    // Also the system error every caller's start failure already takes.
    const std::system_error& as_start_failure = e;
    EXPECT_EQ(as_start_failure.code().value(), EINVAL);
    EXPECT_EQ(as_start_failure.code(), std::errc::invalid_argument);
    // Worded by the code alone, as many callers word a start failure, it still names the NUL.
    EXPECT_EQ(util::os_error_text(as_start_failure.code()),
              "a program's path, argument, working folder or environment contains a NUL "
              "character (\\u0000)");
    return e.what();
  }
  return "";
}

TEST_F(NulStarts, EveryStartFormRefusesANulInEveryPieceBeforeAnythingStarts) {
  const std::vector<std::pair<const char*, StartForm>> forms = {
      {"spawn",
       [](const ChildOptions& o) { return refusal_of([&] { ChildProcess::spawn(o).wait(); }); }},
      {"run_child_to_end",
       [](const ChildOptions& o) {
         return refusal_of([&] { run_child_to_end(o, std::string("input")); });
       }},
      {"run_child_lines",
       [](const ChildOptions& o) {
         return refusal_of([&] { run_child_lines(o, [](std::string_view) { return true; }); });
       }},
      {"spawn_detached",
       [](const ChildOptions& o) { return refusal_of([&] { spawn_detached(o); }); }},
      {"pty",
       [](const ChildOptions& o) {
         std::vector<std::pair<std::string, std::string>> env;
         for (const auto& [name, value] : o.env) env.emplace_back(name, value.value_or(""));
         PtyCommand command{o.argv[0], {o.argv.begin() + 1, o.argv.end()}, env, o.cwd};
         try {
           Pty::start(command, 24, 80)->child()->reap_or_kill(std::chrono::seconds(10));
         } catch (const PtyError& e) {
           EXPECT_EQ(e.stage(), PtyError::Stage::Spawn);
           return std::string(e.what());
         }
         return std::string();
       }},
  };
  struct Case {
    const char* place;
    std::function<void(ChildOptions&)> plant;
    std::string text;
  };
  const std::string nul = " contains a NUL character (\\u0000)";
  const std::vector<Case> cases = {
      {"program", [&](ChildOptions& o) { o.argv[0] += "\0x"s; }, "program path of stand-in" + nul},
      {"argument", [](ChildOptions& o) { o.argv.push_back("a\0b"s); },
       "argument 2 of stand-in" + nul},
      {"folder", [&](ChildOptions& o) { o.cwd = dir_.path().string() + "\0/x"s; },
       "working folder of stand-in" + nul},
      {"environment name", [](ChildOptions& o) { o.env.emplace_back("HALCYRA_\0X"s, "1"); },
       "name of environment variable 2 of stand-in" + nul},
      {"environment value", [](ChildOptions& o) { o.env.emplace_back("HOME", "/a\0/b"s); },
       "value of HOME in the environment of stand-in" + nul},
  };
  for (const auto& [form, start] : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(form) + ", a NUL in the " + c.place);
      ChildOptions options;
      options.argv = {program_, "first"};
      options.env = {{"LANG", "C"}};
      c.plant(options);
      EXPECT_EQ(start(options), c.text);
      EXPECT_FALSE(started());
    }
  }
  // run_capture takes the program and its arguments alone, and answers in its result.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{program_ + "\0x"s}, std::vector<std::string>{program_, "a\0b"s}}) {
    CaptureResult result = run_capture(argv);
    EXPECT_EQ(result.exit_code, -1);
    EXPECT_NE(result.stderr_text.find(nul), std::string::npos) << result.stderr_text;
  }
  EXPECT_FALSE(started());
  // Without the NUL the same start runs the stand-in.
  ChildOptions options;
  options.argv = {program_, "first", "second"};
  options.cwd = dir_.path();
  options.env = {{"HOME", "/a/b"}};
  EXPECT_EQ(run_child_to_end(options, std::nullopt).exit_code, 0);
  std::ifstream marker(marker_);
  std::string line;
  std::getline(marker, line);
  EXPECT_EQ(line, "first second");
}

}  // namespace
}  // namespace halcyra::platform
