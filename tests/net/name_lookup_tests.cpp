// A request whose host name is still being looked up ends with its stop, its caller or its own
// limit, not when the system's resolver gives up. Each test runs in a mount and network
// namespace of its own (ctest runs every test in its own process; the namespace is entered
// before any thread starts), where the name server at 127.0.0.1:53 takes every query and never
// answers: /etc/resolv.conf and /etc/nsswitch.conf are replaced there alone, nothing leaves this
// machine.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>

#include "net/http/executor.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/leaving_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::net::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long the silent name server holds a lookup: the system's resolver gives up after this.
constexpr int kResolverTimeoutSeconds = 8;
// A name no file answers, so the lookup goes to the name server.
constexpr const char* kSlowName = "lookup-never-answers.test";

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The namespaces with loopback up, a silent name server on it and the resolver's files
// pointing there; the UDP socket that takes the queries unread in `name_server`.
bool enter_silent_resolver(const std::filesystem::path& folder, int& name_server) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0;
  loopback.ifr_flags |= IFF_UP;
  up = up && ::ioctl(control, SIOCSIFFLAGS, &loopback) == 0;
  ::close(control);
  if (!up) return false;
  name_server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(name_server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  const auto resolv = folder / "resolv.conf", nsswitch = folder / "nsswitch.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:" << kResolverTimeoutSeconds
                        << " attempts:1\n";
  std::ofstream(nsswitch) << "hosts: files dns\n";
  return ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
}

class NameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_silent_resolver(folder_.path(), name_server_))
      GTEST_SKIP() << "mount and network namespaces are not available here";
  }
  void TearDown() override {
    if (name_server_ >= 0) ::close(name_server_);
  }
  // Waits until the process holds `threads` threads and `descriptors` descriptors again (the
  // lookup's own thread, left to the resolver, ends with the resolver's time-out).
  static bool back_to(long threads, std::size_t descriptors) {
    const auto until = Clock::now() + std::chrono::seconds(kResolverTimeoutSeconds * 3);
    while (testing::thread_count() != threads || open_descriptors() != descriptors) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  testing::TempDir folder_;
  int name_server_ = -1;
};

// Given up by its stop (the caller's leaving, a cancel) and by its own limit while the name is
// still being looked up, the request answers at once; the lookup's thread ends by itself
// later, leaving no thread and no descriptor behind.
TEST_F(NameLookup, ARequestGivenUpDuringItsLookupAnswersAtOnce) {
  struct Case {
    const char* what;
    std::uint32_t timeout_ms;
    bool stopped;  // the stop is raised 1.5 s in
    const char* code;
  };
  for (const Case& c : {Case{"stopped", 600000, true, "ABORTED"},
                        Case{"its own limit", 1500, false, "REQUEST_FAILED"}}) {
    SCOPED_TRACE(c.what);
    const long threads = testing::thread_count();
    const std::size_t descriptors = open_descriptors();
    HttpRequestOptions options;
    options.url = std::string("http://") + kSlowName + "/";
    options.timeout = c.timeout_ms;
    std::stop_source stop;
    HttpResponseRecord record;
    Clock::time_point answered;
    std::thread request([&] {
      record = execute_http_request("lookup", options, {}, stop.get_token());
      answered = Clock::now();
    });
    std::this_thread::sleep_for(1500ms);
    const auto given_up = Clock::now();
    if (c.stopped) stop.request_stop();
    request.join();
    const double after = std::chrono::duration<double>(answered - given_up).count();
    std::printf("%s: answered %.2f s after it was given up\n", c.what, after);
    EXPECT_EQ(record.code, c.code) << record.error.value_or("");
    if (!c.stopped) {
      EXPECT_NE(record.error.value_or("").find("Resolving timed out"), std::string::npos)
          << record.error.value_or("");
    }
    EXPECT_LT(after, 1.5) << "the request waited for the lookup";
    EXPECT_TRUE(back_to(threads, descriptors))
        << "threads " << testing::thread_count() << " (were " << threads << "), descriptors "
        << open_descriptors() << " (were " << descriptors << ")";
  }
}

// The same through the commands whose caller leaves while the name is looked up: the answer
// comes at once, the form's (which waits for its transfer) as the registered request's.
TEST_F(NameLookup, ACommandWhoseCallerLeavesDuringTheLookupAnswersAtOnce) {
  testing::TestApp app(false);
  const std::string url = std::string("http://") + kSlowName + "/";
  for (const char* command : {"http_send_request", "http_send_multipart_form_data"}) {
    SCOPED_TRACE(command);
    json::Json options = {{"url", url}, {"timeout", 600000}};
    if (std::string(command) == "http_send_multipart_form_data") {
      options["method"] = "POST";
      options["parts"] = json::Json::array({{{"type", "text"}, {"name", "a"}, {"value", "b"}}});
    }
    testing::LeavingCall call(app.invoker(), command, {{"options", options}});
    std::this_thread::sleep_for(1500ms);
    ASSERT_FALSE(call.answered()) << call.result().dump() << call.result().error;
    call.leave();
    const double after = call.answered_after_leaving().count();
    std::printf("%s: answered %.2f s after its caller left\n", command, after);
    EXPECT_LT(after, 1.5) << "the command waited for the lookup";
  }
}

}  // namespace
}  // namespace halcyra::net::http
