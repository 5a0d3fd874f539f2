// Serves a copy on the X clipboard: `halcyra-clipboard TARGET` with the target's bytes on
// standard input. It answers (exit 0) once the clipboard is its own, then serves it from a
// process of its own session, with no tie to its caller's pipes, until another program takes
// the clipboard or the display goes. The copy answers TARGETS, TIMESTAMP and its one target
// and refuses every other request, as a selection owner does. A failure to take the
// clipboard is printed on standard output, exit 1.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/desktop/clipboard.hpp"
#include "util/error.hpp"

namespace {

// Writes all of `text` to `fd`, as far as the reader takes it.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !*argv[1]) {
    std::printf("usage: halcyra-clipboard TARGET < BYTES\n");
    return 2;
  }
  const std::string target = argv[1];
  std::string bytes{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  // The server tells its start through this pipe: "ok" once it owns the clipboard, else why not.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    std::printf("The clipboard cannot be written: pipe: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t server = ::fork();
  if (server < 0) {
    std::printf("The clipboard cannot be written: fork: %s\n", std::strerror(errno));
    return 1;
  }
  if (server == 0) {
    ::close(status[0]);
    ::setsid();
    // Holds none of the caller's pipes, so a caller that waits for their end is not held.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    int told = status[1];
    try {
      halcyra::platform::serve_clipboard({{target, bytes}}, [&] {
        write_all(told, "ok");
        ::close(told);
        told = -1;
        bytes.clear();
        bytes.shrink_to_fit();
      });
    } catch (const halcyra::util::Error& e) {
      if (told >= 0) write_all(told, e.what());
      return 1;
    }
    return 0;
  }
  ::close(status[1]);
  std::string told;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(status[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    told.append(buffer, static_cast<std::size_t>(n));
  }
  if (told == "ok") return 0;
  // The server failed before it owned the clipboard: it has ended or is ending.
  ::waitpid(server, nullptr, 0);
  if (told.empty()) told = "The clipboard cannot be written: the clipboard's server ended at its start";
  std::printf("%s\n", told.c_str());
  return 1;
}
