// A LAN transfer instance with its receive server on a free port, and the ways the tests speak
// to it: curl, the protocol's request bodies, and a raw upload that keeps streaming.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "platform/process/child_process.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"

namespace halcyra::lan_transfer::test {

using testing::TestApp;
namespace fs = std::filesystem;

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// curl with the body and status of the answer; args are curl's own.
inline CurlAnswer curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "10", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = platform::run_capture(argv);
  auto cut = result.stdout_text.rfind('\n');
  if (cut == std::string::npos) return {0, result.stdout_text};
  return {std::atoi(result.stdout_text.c_str() + cut + 1), result.stdout_text.substr(0, cut)};
}

inline CurlAnswer post_json(const std::string& url, const std::string& body) {
  return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url});
}

inline std::string register_body(const std::string& fingerprint, const std::string& alias = "Peer") {
  return R"({"alias":")" + alias + R"(","version":"2.1","deviceModel":"Linux","deviceType":"desktop","fingerprint":")" +
         fingerprint + R"(","port":53317,"protocol":"http","download":false})";
}

inline std::string prepare_body(const std::string& fingerprint, const std::string& files) {
  return R"({"info":)" + register_body(fingerprint) + R"(,"files":)" + files + "}";
}

inline std::string file_entry(const std::string& id, const std::string& name, std::uint64_t size,
                       const std::string& type = "application/octet-stream") {
  return "\"" + id + R"(":{"id":")" + id + R"(","fileName":")" + name + R"(","size":)" +
         std::to_string(size) + R"(,"fileType":")" + type + "\"}";
}

// An instance with its receive server on a free port.
struct Receiver {
  TestApp app{false};
  LocalTransferSettings settings;
  std::string base;

  explicit Receiver(bool quick_save = true, std::optional<std::string> pin = std::nullopt,
                    ReceiveLimits limits = {}) {
    settings = SettingsStore::of(app.app()).load(app.app());
    settings.port = 0;
    settings.quick_save = quick_save;
    settings.receive_pin = pin;
    SettingsStore::of(app.app()).save(app.app(), settings);
    ReceiveServerSlot::of(app.app()).start(app.app(), settings, limits);
    base = "http://127.0.0.1:" + std::to_string(ReceiveServerSlot::of(app.app()).port()) +
           "/api/localsend/v2";
  }
  fs::path dest() const { return settings.destination_directory; }
  bool has_session() { return bool(*ReceiveSessions::of(app.app()).slot.lock()); }
};

inline std::string write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  util::write_file(path, bytes);
  return path.string();
}

// An upload that keeps streaming its body (about 13 MB/s) over a raw connection until the
// receiver cuts it off.
class StreamingUpload {
 public:
  StreamingUpload(int port, const std::string& target, std::uint64_t declared) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(declared) + "\r\n\r\n";
    if (!send_all(head.data(), head.size())) return;
    writer_ = std::thread([this] {
      std::string block(64 * 1024, 'z');
      // Bounded: 16384 blocks at most, far more than the test needs.
      for (int i = 0; i < 16384 && !done_; ++i) {
        if (!send_all(block.data(), block.size())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~StreamingUpload() {
    done_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // True once the receiver ended the connection: its end reads as closed (after any answer)
  // within the limit.
  bool cut_off(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

}  // namespace halcyra::lan_transfer::test
