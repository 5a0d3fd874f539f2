// Children end with the process that started them, however it ends, and only they: a child
// started by a thread that then ended lives on until the process dies (SIGKILL included, where
// nothing of ours runs to end it), a program handed to the desktop outlives it, and so does a
// job the user detached from a terminal, in both forms of containment. Each case runs in a
// helper process (this test program started again in a helper mode) that is then ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/child_process.hpp"
#include "platform/process/pty.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using halcyra::testing::running;

constexpr const char* kHelperMode = "HALCYRA_TEST_CHILD_DEATH";
constexpr const char* kHelperTag = "HALCYRA_TEST_CHILD_DEATH_TAG";

// The living process whose command line is exactly `argv` (NUL-joined), or 0.
pid_t find_process(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const std::string& arg : argv) wanted += arg + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line == wanted && running(std::stoi(name))) return std::stoi(name);
  }
  return 0;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (!running(pid)) return true;
  return !running(pid);
}

pid_t appears_within(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms))
    if (pid_t pid = find_process(argv)) return pid;
  return 0;
}

// A number for a sleep's argument no other test's sleep has.
std::string unique_seconds(int whole) {
  std::random_device random;
  return std::to_string(whole) + "." + std::to_string(random() % 900000 + 100000);
}

// An ffmpeg run that goes on until it is ended (a test source paced as it plays, into nothing).
std::vector<std::string> ffmpeg_argv(const std::string& tag) {
  return {"ffmpeg", "-nostdin", "-loglevel", "quiet", "-re", "-f", "lavfi", "-i",
          "testsrc=size=64x64:rate=5", "-metadata", "title=" + tag, "-f", "null", "-"};
}

// The helper: this program in a helper mode, its standard output read line by line.
class Helper {
 public:
  Helper(const std::string& mode, const std::string& tag,
         std::optional<std::string> containment = std::nullopt) {
    ChildOptions options;
    options.argv = {current_executable().string(), "--gtest_filter=ChildDeathHelper.Run"};
    options.env = {{kHelperMode, mode}, {kHelperTag, tag},
                   {std::string(kContainmentVariable), containment}};
    options.contain = false;  // its own children are what is looked at
    options.discard_stderr = true;
    child_.emplace(ChildProcess::spawn(options));
  }
  ~Helper() {
    if (child_) child_->kill_group(SIGKILL);
  }
  // Waits (bounded) for a line holding `text`.
  bool wait_for_line(const std::string& text) {
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      if (seen_.find(text) != std::string::npos) return true;
      pollfd fd{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      seen_.append(buffer, static_cast<std::size_t>(n));
    }
    return seen_.find(text) != std::string::npos;
  }
  ChildProcess& child() { return *child_; }

 private:
  std::optional<ChildProcess> child_;
  std::string seen_;
};

// The helper's part, run only in a helper process.
TEST(ChildDeathHelper, Run) {
  const char* mode = std::getenv(kHelperMode);
  if (!mode) GTEST_SKIP() << "only run as a helper";
  const std::string tag = std::getenv(kHelperTag);
  if (std::string(mode) == "thread") {
    // A contained child and an ffmpeg run started by a thread that ends at once, a program
    // handed to the desktop and a terminal's shell; then the helper waits to be killed.
    std::unique_ptr<Pty> terminal;
    std::thread([&] {
      ChildOptions options;
      options.argv = {"sleep", tag};
      ChildProcess::spawn(options).reap_in_background();
      options.argv = ffmpeg_argv(tag);
      ChildProcess::spawn(options).reap_in_background();
      ChildOptions detached;
      detached.argv = {"sleep", tag + "1"};
      spawn_detached(detached);
      terminal = Pty::start(PtyCommand{"/bin/sh", {"-c", "sleep " + tag + "2"}, {}, {}}, 24, 80);
    }).join();
    std::printf("helper-ready\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (std::string(mode) == "terminal") {
    // A language server stands for what makes this process the subreaper: a contained child
    // that has run. Then a terminal whose shell detaches a job and ends; the exit follows.
    ChildOptions server;
    server.argv = {"true"};
    ChildProcess::spawn(server).wait();
    auto pty = Pty::start(PtyCommand{"/bin/sh", {"-c", "setsid sleep " + tag + " & sleep 0.5"}, {}, {}},
                          24, 80);
    pid_t job = appears_within({"sleep", tag}, 5s);
    pty->child()->reap_or_kill(5s);
    // Adopted here once the shell has gone.
    bool adopted = false;
    for (auto until = Clock::now() + 5s; !adopted && Clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const std::size_t close = text.rfind(')');
      adopted = close != std::string::npos &&
                std::stoi(text.substr(close + 4)) == static_cast<int>(::getpid());
    }
    std::printf("%s %d (%s)\n", adopted ? "adopted" : "not handed here", static_cast<int>(job),
                containment_description().c_str());
    std::fflush(stdout);
    end_contained_children();  // the program's exit
    std::printf("helper-exit\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
}

// A child started by a thread that ended lives on; the helper's SIGKILL ends it at once (its
// death signal): ffmpeg too, within 2 s. A terminal's shell and what runs in it end with the
// hang-up of its closed terminal; the program handed to the desktop lives on.
TEST(ChildDeath, ChildrenEndWithTheProcessNotWithTheThreadThatStartedThem) {
  const std::string tag = unique_seconds(1000);
  Helper helper("thread", tag);
  ASSERT_TRUE(helper.wait_for_line("helper-ready"));
  const pid_t child = appears_within({"sleep", tag}, 5s);
  const pid_t ffmpeg = appears_within(ffmpeg_argv(tag), 5s);
  const pid_t detached = appears_within({"sleep", tag + "1"}, 5s);
  const pid_t in_terminal = appears_within({"sleep", tag + "2"}, 5s);
  ASSERT_GT(child, 0);
  ASSERT_GT(ffmpeg, 0);
  ASSERT_GT(detached, 0);
  ASSERT_GT(in_terminal, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child)) << "the child ended with the thread that started it";
  EXPECT_TRUE(running(ffmpeg)) << "ffmpeg ended with the thread that started it";
  ::kill(helper.child().pid(), SIGKILL);
  helper.child().wait();
  EXPECT_TRUE(gone_within(child, 2s)) << "the child outlived the killed process";
  EXPECT_TRUE(gone_within(ffmpeg, 2s)) << "ffmpeg outlived the killed process";
  EXPECT_TRUE(gone_within(in_terminal, 2s)) << "the terminal's program outlived its hang-up";
  EXPECT_TRUE(running(detached)) << "the program handed to the desktop was ended";
  for (pid_t pid : {child, ffmpeg, detached, in_terminal}) ::kill(pid, SIGKILL);
}

// A job the user detached from a terminal, adopted as an orphan once a contained child made
// the process a subreaper, outlives the exit in both forms of containment.
TEST(ChildDeath, AJobDetachedFromATerminalOutlivesTheExit) {
  for (std::optional<std::string> form : {std::optional<std::string>(),
                                          std::optional<std::string>("subreaper")}) {
    SCOPED_TRACE(form.value_or("the machine's form"));
    const std::string tag = unique_seconds(777);
    Helper helper("terminal", tag, form);
    ASSERT_TRUE(helper.wait_for_line("helper-exit"));
    ASSERT_TRUE(helper.wait_for_line("adopted")) << "the job was not handed to the helper";
    EXPECT_EQ(helper.child().wait(), 0);
    const pid_t job = find_process({"sleep", tag});
    EXPECT_GT(job, 0) << "the detached job was ended with the back end";
    if (job > 0) ::kill(job, SIGKILL);
  }
}

}  // namespace
}  // namespace halcyra::platform
