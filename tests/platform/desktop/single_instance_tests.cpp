// The single-instance socket: a later start's hand-over reaches the running instance, and a
// peer that drips its bytes or sends something else holds up no other start. The data folder's
// lock: one holder at a time, named in its file, never carried into a program started after.
#include "platform/desktop/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/connection_flood.hpp"
#include "tests/support/foreign_user.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::platform {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::HandOverResult::Outcome;
constexpr Outcome kTaken = Outcome::kTaken;
constexpr Outcome kNotTaken = Outcome::kNotTaken;

// A running instance under a name of its own, with the hand-overs it took.
struct Running {
  std::string name;
  std::mutex mutex;
  std::vector<std::pair<std::vector<std::string>, std::string>> taken;
  std::unique_ptr<SingleInstance> instance;
  Running() {
    static std::atomic<int> made{0};
    name = "halcyra-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    instance = std::make_unique<SingleInstance>(name, [this](std::vector<std::string> args,
                                                             std::string cwd) {
      std::lock_guard<std::mutex> lock(mutex);
      taken.emplace_back(std::move(args), std::move(cwd));
    });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return taken.size();
  }
  testing::Endpoint at() const { return testing::Endpoint::abstract_unix(name, true); }
};

TEST(SingleInstance, ALaterStartHandsOverItsCommandLine) {
  Running running;
  EXPECT_EQ(SingleInstance::forward_to_running(running.name, {"ferrowind", "a b.txt"}, "/tmp").outcome, kTaken);
  ASSERT_EQ(running.count(), 1u);
  EXPECT_EQ(running.taken[0].first, (std::vector<std::string>{"ferrowind", "a b.txt"}));
  EXPECT_EQ(running.taken[0].second, "/tmp");
  // The name is taken while the first instance runs, and free once it has gone.
  EXPECT_THROW({ SingleInstance second(running.name, [](auto, auto) {}); }, std::system_error);
  std::string name = running.name;
  running.instance.reset();
  EXPECT_EQ(SingleInstance::forward_to_running(name, {"ferrowind"}, "/tmp").outcome, kNotTaken);
  EXPECT_NO_THROW({ SingleInstance again(name, [](auto, auto) {}); });
}

// The name bound first by another user (a process of uid 65534): a later start connects, finds
// the listener is another's and sends it nothing (no file path, no working folder).
TEST(SingleInstance, AListenerOfAnotherUserIsSentNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is played by root";
  const std::string name = "halcyra-test-foreign-" + std::to_string(::getpid());
  testing::ForeignAbstractListener foreign(name);
  ASSERT_TRUE(foreign.listening());
  auto handed = SingleInstance::forward_to_running(name, {"ferrowind", "/home/ann/quarterly-figures.sql"}, "/home/ann");
  EXPECT_EQ(handed.outcome, Outcome::kOtherUsersListener);
  EXPECT_EQ(handed.listener_uid, testing::kOtherUid);
  EXPECT_EQ(foreign.received(), "");
}

TEST(SingleInstance, AHandOverThatIsNoneIsDroppedUnanswered) {
  Running running;
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nothing", ""},
      {"not JSON", "{\"args\":["},
      {"another shape", R"({"args":5,"cwd":"/"})"},
      {"past the size limit (1 MiB)",
       R"({"args":["ferrowind"],"cwd":")" + std::string(std::size_t{2} << 20, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::exchange(running.at(), c.bytes, "ok", 5000ms), "");
  }
  EXPECT_EQ(running.count(), 0u);
  // A hand-over just within the limit is taken.
  std::string cwd((std::size_t{1} << 20) - 64, 'x');
  EXPECT_EQ(testing::exchange(running.at(), R"({"args":["ferrowind"],"cwd":")" + cwd + "\"}", "ok",
                              5000ms),
            "ok");
  ASSERT_EQ(running.count(), 1u);
  EXPECT_EQ(running.taken[0].second, cwd);
}

// A peer that sends a byte now and then neither holds the hand-over of another start nor
// keeps its connection past the hand-over's deadline (5 s from its connection).
TEST(SingleInstance, ADrippingPeerHoldsUpNoStartAndEndsAtTheDeadline) {
  Running running;
  int dripping = testing::connect_to(running.at());
  ASSERT_GE(dripping, 0);
  ::send(dripping, "{", 1, MSG_NOSIGNAL);
  auto handed = std::async(std::launch::async, [&] {
    return SingleInstance::forward_to_running(running.name, {"ferrowind", "x"}, "/").outcome == kTaken;
  });
  bool ended = false;
  for (int i = 0; i < 40 && !ended; ++i) {  // 10 s at most
    pollfd wait{dripping, POLLIN, 0};
    if (::poll(&wait, 1, 250) == 1) {
      // Closed by the instance: the end of the stream, or a reset when a byte of the peer's
      // was still unread then.
      char byte;
      ssize_t n = ::recv(dripping, &byte, 1, MSG_DONTWAIT);
      ended = n == 0 || (n < 0 && errno == ECONNRESET);
      break;
    }
    ::send(dripping, " ", 1, MSG_NOSIGNAL);
  }
  EXPECT_TRUE(ended);
  ::close(dripping);
  ASSERT_EQ(handed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(handed.get());
}

// Out of descriptors with starts waiting in the listen queue: the instance pauses its accepts
// instead of retrying them at once, so it costs no core, and takes the starts once
// descriptors are to be had again.
TEST(SingleInstance, OutOfDescriptorsItCostsNoCoreAndGoesOnAfter) {
  Running running;
  std::vector<int> waiting(10);
  for (int& fd : waiting) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The process runs out: its limit a little past the lowest free descriptor, the rest taken.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit low{static_cast<rlim_t>(next + 32), saved.rlim_max};
  socklen_t length = 0;
  sockaddr_un address = testing::abstract_unix_address(running.name, length);
  const double before = testing::cpu_seconds(::getpid());  // reading it takes a descriptor
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  for (int fd : waiting) (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  std::this_thread::sleep_for(2s);
  for (int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(testing::cpu_seconds(::getpid()) - before, 0.1);  // under 5% of a core
  EXPECT_EQ(SingleInstance::forward_to_running(running.name, {"ferrowind"}, "/").outcome, kTaken);
  for (int fd : waiting) ::close(fd);
}

// One holder at a time, whatever path names the folder; the file names the holder; a program
// started while the lock is held does not keep it once its holder lets go.
TEST(FolderLock, OneHolderAtATimeNamedInItsFileAndNeverInherited) {
  halcyra::testing::TempDir root;
  const std::filesystem::path folder = root.path() / "data";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directory_symlink(folder, root.path() / "link");

  auto first = FolderLock::try_take(folder, FolderHolderKind::CommandLine);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->guards(folder / "."));
  EXPECT_TRUE(first->guards(root.path() / "link"));
  EXPECT_FALSE(first->guards(root.path()));
  auto named = FolderLock::holder(folder);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->pid, ::getpid());
  EXPECT_EQ(named->kind, FolderHolderKind::CommandLine);

  // Another opening of the file, through another spelling: refused while the first holds.
  EXPECT_FALSE(FolderLock::try_take(root.path() / "link", FolderHolderKind::BackEnd));

  // A program started now (fork and exec, as a workflow's programs are) must not hold it on.
  // The pipe's end of sending closes at the exec: from then on only the program runs.
  int exec_done[2];
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(exec_done[1]);
  char ignored;
  while (::read(exec_done[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_done[0]);
  first.reset();
  auto second = FolderLock::try_take(root.path() / "link", FolderHolderKind::BackEnd);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(second) << "the started program kept the lock";
  EXPECT_EQ(FolderLock::holder(folder)->kind, FolderHolderKind::BackEnd);

  // A folder the lock file cannot be made in is an error, not "held".
  EXPECT_THROW(FolderLock::try_take(root.path() / "missing", FolderHolderKind::BackEnd),
               std::system_error);
}

}  // namespace
}  // namespace halcyra::platform
