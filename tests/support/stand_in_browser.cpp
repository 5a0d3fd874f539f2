// A small stand-in for a browser, as the suite's tests start one: it makes its single-instance
// socket the way Chromium does, "$TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket", and
// writes into its settings folders what a browser writes there (a crash reports folder, a
// cache, the desktop settings' runtime file). Its output opens with a harmless line, as the
// distribution's wrapper script's warning does, and an error line of no consequence follows. When the socket's address is too long it says
// so on a FATAL line, then prints a crash reporter's noise, and exits 133 as a trapped browser
// does; otherwise it binds, says it is ready, cleans up and exits 0.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string env_or(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : otherwise;
}

void make_levels(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at)
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0700);
}

void touch(const std::string& folder, const char* name) {
  make_levels(folder);
  if (FILE* f = std::fopen((folder + "/" + name).c_str(), "w")) std::fclose(f);
}

}  // namespace

int main() {
  std::fprintf(stderr, "/usr/bin/chromium: 9: [: 25270095872: unexpected operator\n");
  std::fprintf(stderr,
               "[26801:27074:1231/181345.100001:ERROR:dbus/bus.cc:405] Failed to connect to the "
               "bus: Could not parse server address\n");
  const std::string home = env_or("HOME", "/nonexistent");
  touch(env_or("XDG_CONFIG_HOME", home + "/.config") + "/stand-in/Crash Reports", "settings.dat");
  touch(env_or("XDG_CACHE_HOME", home + "/.cache") + "/stand-in", "cache.bin");
  // GSettings' dconf backend marks its runtime file, unless its settings are kept in memory.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && env_or("GSETTINGS_BACKEND", "") != "memory")
    touch(std::string(runtime) + "/dconf", "user");

  std::string folder = env_or("TMPDIR", "/tmp") + "/org.chromium.Chromium.XXXXXX";
  if (!::mkdtemp(folder.data())) {
    std::fprintf(stderr, "[1231/181345.120001:ERROR:file_util.cc(88)] mkdtemp: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const std::string socket_path = folder + "/SingletonSocket";
  sockaddr_un address{};
  if (socket_path.size() >= sizeof address.sun_path) {
    ::rmdir(folder.c_str());
    std::fprintf(stderr,
                 "[1231/181345.123456:FATAL:process_singleton_posix.cc(1105)] Socket path too "
                 "long: %s\n",
                 socket_path.c_str());
    for (int frame = 0; frame < 40; ++frame)
      std::fprintf(stderr, "#%d 0x55d1%08x (/usr/lib/chromium/chromium+0x%07x)\n", frame,
                   0x3c4e2u + 977u * frame, 0x87c44e1u + 131u * frame);
    std::fprintf(stderr, "Received signal 5 <unknown> 000000000000\n");
    return 133;
  }
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  address.sun_family = AF_UNIX;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound = fd >= 0 &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 4) == 0;
  if (!bound)
    std::fprintf(stderr, "[1231/181345.123456:ERROR:process_singleton_posix.cc(990)] bind: %s\n",
                 std::strerror(errno));
  else
    std::fprintf(stderr, "DevTools listening on pipe\n");
  ::unlink(socket_path.c_str());
  ::rmdir(folder.c_str());
  return bound ? 0 : 1;
}
