// The diagram renderer as a child that misbehaves: one that closes its output and sleeps is
// ended at the diagram's limit and the call answered, and one that leaves a process in the
// background and fails takes it with it. A stand-in "mmdc" (and a "chromium" the renderer
// never starts) first on PATH plays the renderer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "features/agent_tools/diagram.hpp"
#include "tests/support/shell_program.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/files.hpp"

namespace halcyra::agent_tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::gone_within;
using testing::write_shell_program;
using testing::written_pid;


class DiagramChild : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    write_shell_program(bin_ / "chromium", "exit 1\n");
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  fs::path pid_file() const { return dir_.path() / "pid"; }
  void renderer(const std::string& script) { write_shell_program(bin_ / "mmdc", script); }

  testing::TempDir dir_;
  fs::path bin_;
  std::optional<testing::ScopedEnv> path_;
};

TEST_F(DiagramChild, ARendererThatClosesItsOutputAndSleepsIsEndedAtTheLimit) {
  renderer("echo $$ > '" + pid_file().string() +
           "'\necho 'Generating single mermaid chart'\nexec >&- 2>&-\nexec sleep 120\n");
  const auto limit = 2s;
  const auto begun = Clock::now();
  MermaidRenderResult result = render_mermaid_svg("graph TD\n  A --> B\n", limit);
  // A bound, not a speed claim: the limit and ten seconds more, far short of the sleep.
  EXPECT_LT(Clock::now() - begun, limit + 10s);
  EXPECT_FALSE(result.svg);
  EXPECT_NE(result.error.find("timed out"), std::string::npos) << result.error;
  EXPECT_NE(result.error.find("Generating single mermaid chart"), std::string::npos)
      << result.error;
  const pid_t renderer_pid = written_pid(pid_file());
  ASSERT_GT(renderer_pid, 0);
  EXPECT_TRUE(gone_within(renderer_pid, 3s)) << "the renderer outlived the answer";
}

TEST_F(DiagramChild, WhatAFailingRendererLeftInTheBackgroundEndsWithTheCall) {
  renderer("sh -c 'echo $$ > \"" + pid_file().string() +
           "\"; exec sleep 120' >/dev/null 2>&1 &\nsleep 0.2\n"
           "echo 'Error: Failed to launch the browser process' >&2\nexit 1\n");
  MermaidRenderResult result = render_mermaid_svg("graph TD\n  A --> B\n", 30s);
  const auto answered = Clock::now();
  EXPECT_FALSE(result.svg);
  EXPECT_NE(result.error.find("Failed to launch the browser process"), std::string::npos)
      << result.error;
  const pid_t left = written_pid(pid_file());
  ASSERT_GT(left, 0) << "the stand-in never left its process";
  EXPECT_TRUE(gone_within(left, 3s)) << "pid " << left << " outlived the call";
  EXPECT_LT(Clock::now() - answered, 3s);
  if (testing::running(left)) ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace halcyra::agent_tools
