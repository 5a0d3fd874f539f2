// A child's pipe read piece by piece ends with the child, though a program it started holds the
// pipe on and writes on, and ends at once at the stop; a write into a child's input ends with
// the child in the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/process/child_process.hpp"
#include "platform/process/pipe_reader.hpp"
#include "tests/support/process_table.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {
namespace {

// Reads the pipe to its end; the bytes read.
std::string read_to_end(ChildPipeReader& reader) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

// The shell leaves a program in the background that holds its output and writes on, now and
// then or without a pause (its pid in a file), and ends once that one writes: the reader has
// the shell's output and then ends, while the holder still runs.
TEST(ChildPipeReader, EndsWithTheChildThoughAHolderWritesOn) {
  for (const char* writes : {"while :; do echo more; sleep 0.01; done", "exec yes more"}) {
    SCOPED_TRACE(writes);
    testing::TempDir dir;
    const std::string pidfile = (dir.path() / "pid").string();
    ChildOptions options;
    options.argv = {"sh", "-c",
                    "sh -c 'echo $$ > \"$0\"; " + std::string(writes) + "' \"" + pidfile +
                        "\" & while [ ! -s \"" + pidfile +
                        "\" ]; do sleep 0.01; done; sleep 0.05; echo last; exit 0"};
    options.contain = false;  // the holder is out of every reach, as an escaped one is
    ChildProcess child = ChildProcess::spawn(options);
    auto [out_fd, err_fd] = child.release_output_fds();
    ::close(err_fd);
    auto watch = ChildEndWatch::of(child.pid());
    ChildPipeReader reader(out_fd, watch);
    std::string out = read_to_end(reader);
    pid_t holder = 0;
    std::ifstream(pidfile) >> holder;
    ASSERT_GT(holder, 0);
    EXPECT_EQ(::kill(holder, 0), 0) << "the holder should still run";
    ::kill(holder, SIGKILL);
    EXPECT_NE(out.find("last\n"), std::string::npos) << out.substr(0, 100);
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(ChildPipeReader, TheStopEndsItAtOnceAndThePipesEndWithoutAWatch) {
  ChildOptions options;
  options.argv = {"sh", "-c", "echo one; exec sleep 30"};
  ChildProcess child = ChildProcess::spawn(options);
  auto [out_fd, err_fd] = child.release_output_fds();
  auto watch = ChildEndWatch::of(child.pid());
  ChildPipeReader reader(out_fd, watch);
  char buffer[64];
  ssize_t n = reader.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "one\n");
  std::thread stopper([&] { watch->stop(); });
  EXPECT_EQ(reader.read(buffer, sizeof buffer), 0);
  stopper.join();
  child.kill_tree();
  child.wait();

  // No watch: the pipe's end alone.
  ChildPipeReader alone(err_fd, nullptr);
  EXPECT_EQ(read_to_end(alone), "");
}

// More than a pipe holds, written into a child that ended while a program it left holds its
// input unread, through each form of the write, and into a child that lives without reading
// once the stop was raised or the deadline passed; a child that reads takes it all.
TEST(ChildInputWrite, EndsWithTheChildThoughAProgramItLeftHoldsItsInputUnread) {
  const std::string bytes(2u << 20, 'x');
  util::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::uint64_t one = 1;
  ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  enum class Runs { LeavesHolder, Sleeps, Reads };
  struct Case {
    const char* name;
    Runs runs;
    std::function<int(ChildProcess&)> write;
    int answer;
  };
  const Case cases[] = {
      {"into the child's own input", Runs::LeavesHolder,
       [&](ChildProcess& child) { return write_to_child_input(child, bytes); }, EPIPE},
      {"into a copy with the child's watch", Runs::LeavesHolder,
       [&](ChildProcess& child) {
         auto watch = ChildEndWatch::of(child.pid());
         util::UniqueFd copy(::dup(child.stdin_fd()));
         return write_to_child_input(copy.get(), bytes, *watch);
       },
       EPIPE},
      {"after the stop", Runs::Sleeps,
       [&](ChildProcess& child) {
         return write_to_child_input(child.stdin_fd(), bytes, ChildInputEnd{-1, stop.get()});
       },
       EPIPE},
      {"past the deadline", Runs::Sleeps,
       [&](ChildProcess& child) {
         return write_to_child_input(
             child, bytes, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
       },
       ETIMEDOUT},
      {"into a child that reads", Runs::Reads,
       [&](ChildProcess& child) { return write_to_child_input(child, bytes); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::InputHolder holder(dir.path() / "holder.pid");
    ChildOptions options;
    options.argv = {"sh", "-c",
                    c.runs == Runs::LeavesHolder ? holder.script()
                    : c.runs == Runs::Sleeps     ? std::string("exec sleep 30")
                                                 : std::string("exec cat > /dev/null")};
    options.pipe_stdin = true;
    options.discard_output = true;
    options.contain = c.runs != Runs::LeavesHolder;  // the holder is out of every reach
    ChildProcess child = ChildProcess::spawn(options);
    auto written = std::async(std::launch::async, [&] { return c.write(child); });
    const bool ended = written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the write still waits";
    if (c.runs == Runs::LeavesHolder) {
      EXPECT_EQ(::kill(holder.pid(), 0), 0) << "no holder";
    }
    if (!ended) {
      if (pid_t left = holder.pid(); left > 0) ::kill(left, SIGKILL);
      child.kill_tree();
    }
    EXPECT_EQ(written.get(), c.answer);
    child.kill_tree();
    child.wait();
  }
}

}  // namespace
}  // namespace halcyra::platform
