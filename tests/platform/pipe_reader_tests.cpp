// A child's pipe read piece by piece ends with the child, though a program it started holds the
// pipe on and writes on, and ends at once at the stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/pipe_reader.hpp"
#include "tests/support/temp_dir.hpp"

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

}  // namespace
}  // namespace halcyra::platform
