// A LibreOffice conversion and a browser export of HTML in flight at the back end's end. SIGTERM
// ends the back end within a second by its orderly exit, the conversion's and the export's
// programs killed with their trees and their temporaries removed before it ends; a SIGKILL of
// the back end ends their programs with it (each gets its death signal), and the next start
// finds nothing of theirs in the temporary folder: no LibreOffice "lu*.tmp", no Chromium
// "org.chromium.Chromium.*", no run folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/json.hpp"
#include "tests/program/support/bridge_call.hpp"
#include "tests/program/support/program_process.hpp"
#include "tests/support/process_table.hpp"

namespace halcyra::program {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// A LibreOffice run's folder: "lo" and 8 hex digits.
bool is_office_run_folder(const std::string& name) {
  return name.size() == 10 && name.rfind("lo", 0) == 0 &&
         name.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
}

// Every name under the folder that a conversion or an export makes or leaves.
std::vector<std::string> helper_files(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
       end;
       it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if ((name.rfind("lu", 0) == 0 && name.ends_with(".tmp")) ||
        name.find("org.chromium.Chromium") != std::string::npos ||
        is_office_run_folder(name) || name.rfind("export_", 0) == 0)
      found.push_back(it->path().lexically_relative(folder).string());
  }
  return found;
}

bool has_office_temporary(const fs::path& folder) {
  for (const std::string& name : helper_files(folder))
    if (fs::path(name).filename().string().rfind("lu", 0) == 0) return true;
  return false;
}

// LibreOffice's single-instance sockets ("OSL_PIPE_UID_SingleOfficeIPC_…"), which soffice makes
// in /tmp whatever its TMPDIR and removes at its own end: only one killed leaves its own.
std::set<fs::path> office_sockets() {
  std::set<fs::path> found;
  std::error_code ec;
  const std::string prefix = "OSL_PIPE_" + std::to_string(::getuid()) + "_SingleOfficeIPC_";
  for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(prefix, 0) == 0) found.insert(it->path());
  return found;
}

// A socket no program listens on any more.
bool unanswered(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                                 sizeof(address)) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

class OfficeExit : public ProcessTest {
 protected:
  void SetUp() override {
    if (!platform_has("/usr/bin/soffice") || !platform_has("/usr/bin/chromium"))
      GTEST_SKIP() << "LibreOffice and Chromium are installed by scripts/install-deps";
    fs::create_directories(tmp());
    set_env("TMPDIR", tmp().string());
    // A long text: LibreOffice converts it for many seconds.
    std::ofstream text(document());
    for (int i = 0; i < 200000; ++i) text << "line " << i << " of a long document to convert\n";
  }
  static bool platform_has(const char* path) { return fs::exists(path); }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path document() const { return root() / "slides.txt"; }

  // The two requests, each with what shows it in flight.
  struct Work {
    const char* name;
    std::function<BridgeReply(const BridgeInfo&)> call;
    std::function<bool()> in_flight;
  };
  std::vector<Work> works() {
    // A page whose script holds it for a minute: the export waits on it.
    const std::string html =
        "<html><body><p>page</p><script>const end = Date.now() + 60000;"
        "while (Date.now() < end) {}</script></body></html>";
    return {
        {"officeFileConvertPresentationToPdf",
         [this](const BridgeInfo& b) {
           return bridge_reply(b, "officeFileConvertPresentationToPdf",
                               {{"inputPath", document().string()}});
         },
         [this] { return has_office_temporary(tmp()); }},
        {"officeFileExportPdfFromHtml",
         [html](const BridgeInfo& b) {
           return bridge_reply(b, "officeFileExportPdfFromHtml",
                               {{"html", html}, {"baseName", "x"}, {"fitToContent", true}});
         },
         // The browser runs: its profile is in the temporary folder.
         [this] { return testing::count_processes_holding(tmp().string()) > 0; }},
    };
  }

  // Starts serve on the folder, sends the request from a thread and waits until it is in flight.
  std::unique_ptr<Child> start_in_flight(const fs::path& data, const Work& work,
                                         std::thread& caller, BridgeReply& reply) {
    auto child = start({"serve", "--data-dir", data.string()});
    auto bridge = wait_for_bridge(data);
    if (!bridge) {
      ADD_FAILURE() << "no bridge: " << child->err();
      return child;
    }
    caller = std::thread([&reply, &work, b = *bridge] { reply = work.call(b); });
    EXPECT_TRUE(wait_until(work.in_flight, 60s)) << work.name << " never got going";
    std::this_thread::sleep_for(1s);  // well into its work
    return child;
  }

  // The next start on the folder finds and leaves nothing of the helpers in TMPDIR.
  void expect_nothing_after_next_start(const fs::path& data) {
    fs::remove(data / "bridge.json");  // what a killed back end leaves, not the next one's
    auto next = start({"serve", "--data-dir", data.string()});
    ASSERT_TRUE(wait_for_bridge(data)) << next->err();
    EXPECT_EQ(helper_files(tmp()), std::vector<std::string>{});
    expect_orderly_exit(*next);
  }
};

TEST_F(OfficeExit, SigtermWithAConversionOrAnExportInFlightEndsThemWithinASecond) {
  int n = 0;
  for (const Work& work : works()) {
    SCOPED_TRACE(work.name);
    const fs::path data = root() / ("term-" + std::to_string(++n));
    std::thread caller;
    BridgeReply reply;
    auto child = start_in_flight(data, work, caller, reply);
    const auto took = expect_orderly_exit(*child);
    // A bound, not a speed claim: the end waits for the request whose programs it killed.
    EXPECT_LT(took, 1000ms);
    if (caller.joinable()) caller.join();
    EXPECT_FALSE(reply.status == 200 && reply.body.is_object() && reply.body.value("success", false))
        << json::dump(reply.body);
    EXPECT_EQ(helper_files(tmp()), std::vector<std::string>{}) << "left at the exit";
    EXPECT_EQ(testing::count_processes_holding(tmp().string()), 0);
    expect_nothing_after_next_start(data);
  }
}

TEST_F(OfficeExit, ASigkillOfTheBackEndEndsTheirProgramsAndTheNextStartRemovesTheirFiles) {
  // The killed conversion's socket is this test's to remove (other programs' are left alone).
  const std::set<fs::path> sockets_before = office_sockets();
  struct LeftSockets {
    const std::set<fs::path>& before;
    ~LeftSockets() {
      for (const fs::path& socket : office_sockets())
        if (!before.contains(socket) && unanswered(socket)) fs::remove(socket);
    }
  } left_sockets{sockets_before};
  int n = 0;
  for (const Work& work : works()) {
    SCOPED_TRACE(work.name);
    const fs::path data = root() / ("kill-" + std::to_string(++n));
    std::thread caller;
    BridgeReply reply;
    auto child = start_in_flight(data, work, caller, reply);
    child->signal(SIGKILL);
    EXPECT_EQ(child->wait_exit(10s), 128 + SIGKILL);
    if (caller.joinable()) caller.join();
    // The programs die with the back end: none of them holds the temporary folder 3 s later.
    EXPECT_TRUE(wait_until([&] { return testing::count_processes_holding(tmp().string()) == 0; },
                           3s))
        << testing::count_processes_holding(tmp().string()) << " left";
    expect_nothing_after_next_start(data);
  }
}

}  // namespace
}  // namespace halcyra::program
