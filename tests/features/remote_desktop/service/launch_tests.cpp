#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/launch.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::remote_desktop {
namespace {

// A loopback listener holding a port, standing for another program.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  TakenPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

TEST(RemoteDesktopLaunch, UnattendedHostComesOnlineOrReportsTheTakenPort) {
  testing::TempDir config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  {
    testing::FreshApp fresh;  // fresh settings: nothing but the rendezvous services
    rd_start_at_launch(fresh.app());
    EXPECT_FALSE(RemoteDesktopService::of(fresh.app()).host_online());
    EXPECT_FALSE(std::filesystem::exists(autostart_entry_path()));
  }
  {
    testing::FreshApp fresh;
    auto& store = SettingsStore::of(fresh.app());
    auto s = store.load();
    s.unattended = true;
    s.launchAtLogin = true;
    s.listenPort = 0;
    store.store(s);
    rd_start_at_launch(fresh.app());
    EXPECT_TRUE(RemoteDesktopService::of(fresh.app()).host_online());
    std::string entry = util::read_file(autostart_entry_path());
    EXPECT_NE(entry.find("Exec=\"/"), std::string::npos) << entry;
  }
  {
    TakenPort taken;
    testing::FreshApp fresh;
    auto& store = SettingsStore::of(fresh.app());
    auto s = store.load();
    s.unattended = true;
    s.listenPort = taken.port;
    store.store(s);
    rd_start_at_launch(fresh.app());
    auto error = fresh.events().wait_for("remote-desktop:error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload.rfind("\"监听 " + std::to_string(taken.port) + " 失败: ", 0), 0u)
        << error->payload;
    EXPECT_FALSE(RemoteDesktopService::of(fresh.app()).host_online());
  }
  rd_autostart_entry(false);
  EXPECT_FALSE(std::filesystem::exists(autostart_entry_path()));
  ::unsetenv("XDG_CONFIG_HOME");
}

// An entry that cannot be written answers the fixed text alone; its cause goes to the log.
TEST(RemoteDesktopLaunch, AnEntryThatCannotBeWrittenAnswersTheFixedText) {
  testing::TempDir config;
  util::write_file(config.path() / "autostart", "a file where the folder should be");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  try {
    rd_autostart_entry(true);
    ADD_FAILURE() << "the entry was written";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "写入开机启动失败");
  }
  rd_autostart_entry(false);  // removing fails quietly
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace halcyra::remote_desktop
