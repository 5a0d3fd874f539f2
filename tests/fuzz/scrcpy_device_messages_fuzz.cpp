// Fuzz target: the messages an Android device sends on scrcpy's control connection
// (clipboard text, clipboard acknowledgements, UHID output), read off a socket until they end
// or one is malformed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "features/scrcpy/session.hpp"
#include "tests/support/core_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One application for the whole run: the events go to its recorder. Torn down at the run's
  // end, so its data folder goes with it.
  static halcyra::testing::FreshApp fresh;
  auto* app = &fresh;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // The device's side writes on a thread of its own: the input may exceed the socket's room.
  std::thread device([&] {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  halcyra::scrcpy::read_device_messages(app->app(), "fuzz", pair[0]);
  ::close(pair[0]);  // a device still sending then stops
  device.join();
  ::close(pair[1]);
  return 0;
}
