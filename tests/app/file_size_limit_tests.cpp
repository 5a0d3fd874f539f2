// The built program under a file-size limit (RLIMIT_FSIZE, as `ulimit -f` or a container sets
// it): a save and an append that cross it are answered with EFBIG's text and the process ends
// as it does after any failed command, never by SIGXFSZ; the older file and the log stay as
// they were, and the program goes on taking commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::app {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::read_file;
using halcyra::testing::write_file;

struct Outcome {
  bool signalled = false;
  int code = -1;
  std::string output;
};

// Runs `ferrowind invoke NAME -` with the arguments on standard input, its files limited to
// `limit` bytes.
Outcome invoke_limited(const fs::path& scratch, const std::string& name, const json::Json& args,
                       rlim_t limit) {
  const fs::path in = scratch / "in.json", out = scratch / "out.txt";
  write_file(in, json::dump(args));
  const std::string data = (scratch / "data").string(), home = (scratch / "home").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int input = ::open(in.c_str(), O_RDONLY),
              output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (input < 0 || output < 0) ::_exit(126);
    ::dup2(input, 0);
    ::dup2(output, 1);
    ::dup2(output, 2);
    const rlimit files{limit, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &files);
    const std::string home_env = "HOME=" + home, data_env = "XDG_DATA_HOME=" + home + "/share";
    const char* argv[] = {FERROWIND_EXE, "invoke",     name.c_str(), "-",
                          "--data-dir",  data.c_str(), nullptr};
    const char* envp[] = {home_env.c_str(), data_env.c_str(), "PATH=/usr/bin:/bin", nullptr};
    ::execve(FERROWIND_EXE, const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFSIGNALED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out)};
}

TEST(FileSizeLimit, AWriteAndAnAppendPastItAreAnsweredAndTheProgramGoesOn) {
  halcyra::testing::TempDir dir;
  const fs::path files = dir.path() / "files", target = files / "report.txt",
                 log = files / "log.txt";
  write_file(target, "older");
  write_file(log, std::string(100, 'a'));
  constexpr rlim_t kLimit = 4u << 20;
  struct Case {
    const char* command;
    fs::path path;
    std::string before;
  };
  const Case cases[] = {{"write_text_file", target, "older"},
                        {"append_text_file", log, std::string(100, 'a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Outcome run = invoke_limited(
        dir.path(), c.command,
        json::Json{{"path", c.path.string()}, {"content", std::string(6u << 20, 'w')}}, kLimit);
    EXPECT_FALSE(run.signalled) << "ended by a signal";
    EXPECT_NE(run.code, 0);
    EXPECT_NE(run.output.find("File too large (os error 27)"), std::string::npos) << run.output;
    EXPECT_EQ(read_file(c.path), c.before);
  }
  EXPECT_EQ(halcyra::testing::names_in(files), (std::vector<std::string>{"log.txt", "report.txt"}));
  // Within the limit the same program saves as ever.
  const Outcome saved =
      invoke_limited(dir.path(), "write_text_file",
                     json::Json{{"path", target.string()}, {"content", "newer"}}, kLimit);
  EXPECT_EQ(saved.code, 0) << saved.output;
  EXPECT_EQ(read_file(target), "newer");
}

}  // namespace
}  // namespace halcyra::app
