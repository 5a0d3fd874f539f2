// nginx on a free port of 127.0.0.1, as the expectation beside the back end's own HTTP servers:
// every request to "/" (any method) is answered 200 "ok". It runs in the foreground of a child
// process, under a folder of its own, and is killed when the value goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/connection_flood.hpp"

namespace halcyra::testing {

class NginxServer {
 public:
  explicit NginxServer(const std::filesystem::path& folder) {
    const char* binary = "/usr/sbin/nginx";
    if (::access(binary, X_OK) != 0) return;
    std::filesystem::create_directories(folder / "logs");
    port_ = free_loopback_port();
    const std::string f = folder.string();
    std::ofstream(folder / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << f << "/logs/error.log;\npid " << f << "/nginx.pid;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << f << "/body;\n"
        << "  proxy_temp_path " << f << "/proxy;\n  fastcgi_temp_path " << f << "/fastcgi;\n"
        << "  uwsgi_temp_path " << f << "/uwsgi;\n  scgi_temp_path " << f << "/scgi;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
        << "    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(binary, binary, "-p", f.c_str(), "-c", (f + "/nginx.conf").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts (bounded: a few seconds).
    for (int i = 0; i < 300; ++i) {
      int fd = connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

}  // namespace halcyra::testing
