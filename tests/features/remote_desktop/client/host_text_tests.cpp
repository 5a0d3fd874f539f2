// What a host writes for the user to read (a refusal, an error) reaches the user cut to a sane
// length at a character boundary, however long the host made it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/service/client.hpp"
#include "features/remote_desktop/service/secure_channel.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

// A host written out by hand on a loopback port: it reads the viewer's hello, writes `frames`
// and waits for the viewer to go.
struct ScriptedHost {
  testing::FreshApp identity;  // its certificate
  int listener = -1;
  std::uint16_t port = 0;
  std::thread thread;

  explicit ScriptedHost(std::vector<DesktopMessage> frames) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, frames = std::move(frames)] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int tcp = ::accept(listener, nullptr, nullptr);
      try {
        auto link = SecureTransport::of(identity.app()).accept(tcp, 5s);
        FrameReader reader(link->fd());
        if (reader.read_for(5s))
          for (const DesktopMessage& frame : frames) write_desktop_frame(link->fd(), frame);
        while (reader.read_for(5s)) {
        }
      } catch (const util::Error&) {
      }
      ::close(tcp);
    });
  }
  ~ScriptedHost() {
    thread.join();
    ::close(listener);
  }
};

TEST(RemoteDesktopClient, AHostsRefusalOrErrorIsShownCutToASaneLength) {
  // 1 MiB of a three-byte character: 512 bytes would end inside one.
  std::string long_text;
  while (long_text.size() < (1u << 20)) long_text += "拒";
  const std::string shown = long_text.substr(0, 510);
  struct Case {
    const char* what;
    std::vector<DesktopMessage> frames;
    std::string connect_error;  // empty: the connect succeeds
    std::string event;          // the payload of "remote-desktop:error" then
  } cases[] = {
      {"a refusal", {msg::AuthFail{long_text}}, shown, ""},
      {"an error before the viewer is admitted", {msg::Error{long_text}}, shown, ""},
      {"an error in the session", {msg::Accepted{false}, msg::Error{long_text}}, "",
       json::Json(shown).dump()},
      {"a short refusal as it stands", {msg::AuthFail{"密码不正确"}}, "密码不正确", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedHost host(c.frames);
    testing::TestApp viewer{false};
    auto connected = viewer.invoke(
        "remote_desktop_connect",
        {{"address", "127.0.0.1:" + std::to_string(host.port)}, {"password", "pw"}, {"viewOnly", false}});
    // Compared by length first: a text passed on whole would be a megabyte in the report.
    EXPECT_EQ(connected.error.size(), c.connect_error.size());
    EXPECT_TRUE(connected.error == c.connect_error);
    if (!c.event.empty()) {
      auto error = viewer.events().wait_for("remote-desktop:error");
      ASSERT_TRUE(error);
      EXPECT_EQ(error->payload.size(), c.event.size());
      EXPECT_TRUE(error->payload == c.event);
    }
    viewer.invoke("remote_desktop_disconnect");
  }
}

}  // namespace
}  // namespace halcyra::remote_desktop
