#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "features/scrcpy/control.hpp"
#include "tests/support/core_support.hpp"
#include "tests/support/error_of.hpp"

namespace halcyra::scrcpy {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::FreshApp;

std::string read_some(int fd) {
  char buf[64];
  auto n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(ControlSender, EncodesAndWritesToTheSessionsConnection) {
  FreshApp app;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ControlRegistry::of(app.app()).insert("0000000a", pair[0]);
  EXPECT_FALSE(control_sender(app.app(), text_control_request(" 0000000a\u3000", "startApp", std::string("app"))));
  EXPECT_EQ(read_some(pair[1]), std::string("\x10\x03" "app", 5));
  EXPECT_EQ(error_of([&] { control_sender(app.app(), text_control_request("0000000a", "startApp", std::string())); }),
            "缺少应用名。");
  // Encoding comes first: a bad request fails with the encoder's text even without a session.
  EXPECT_EQ(error_of([&] { control_sender(app.app(), text_control_request("nope", "scanFile", std::nullopt)); }),
            "缺少文件路径。");
  EXPECT_EQ(error_of([&] { control_sender(app.app(), text_control_request("nope", "scanFile", std::string("/a"))); }),
            "投屏还没有控制通道");
  ControlRegistry::of(app.app()).unregister("0000000a");
  EXPECT_EQ(read_some(pair[1]), "");  // the shutdown reached the device side
  ::close(pair[1]);
}

// A device that stops reading holds up only its own session's sends.
TEST(ControlSender, AStalledDeviceDoesNotBlockOtherSessions) {
  FreshApp app;
  int stalled[2], healthy[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, stalled), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, healthy), 0);
  // Fill the stalled connection's buffers so that the next write blocks.
  ::fcntl(stalled[0], F_SETFL, O_NONBLOCK);
  std::string chunk(4096, 'x');
  while (::send(stalled[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  ::fcntl(stalled[0], F_SETFL, 0);
  auto& registry = ControlRegistry::of(app.app());
  registry.insert("00000001", stalled[0]);
  registry.insert("00000002", healthy[0]);

  auto blocked = std::async(std::launch::async, [&] {
    return error_of([&] { control_sender(app.app(), text_control_request("00000001", "startApp", std::string("a"))); });
  });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  auto other = std::async(std::launch::async, [&] {
    return error_of([&] { control_sender(app.app(), text_control_request("00000002", "startApp", std::string("b"))); });
  });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), "(no error)");
  EXPECT_EQ(read_some(healthy[1]), std::string("\x10\x01" "b", 3));

  ::close(stalled[1]);  // the device goes away: the blocked write fails
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get().rfind("发送控制失败: ", 0), 0u);
  ::close(healthy[1]);
}

}  // namespace
}  // namespace halcyra::scrcpy
