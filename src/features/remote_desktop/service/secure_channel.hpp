// TLS 1.3 under every remote-desktop connection, direct or relayed. The host proves itself
// with a key and self-signed certificate it keeps beside its settings (owner-only); a viewer
// remembers each host's certificate fingerprint on first contact and refuses a changed one,
// as SSH does with host keys. The framed messages run unchanged over a local socket pair whose
// other end a pump thread carries through the TLS session, so the framing code keeps working
// on a plain descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halcyra::app {
class App;
}

namespace halcyra::platform {
class PeerTurn;
}

namespace halcyra::remote_desktop {

// One TLS session and its pump. fd() is the plain end the framing reads and writes.
class SecureLink {
 public:
  ~SecureLink();
  SecureLink(const SecureLink&) = delete;
  SecureLink& operator=(const SecureLink&) = delete;
  int fd() const { return plain_; }
  // SHA-256 of the peer's certificate in lower-case hex; empty when the peer showed none.
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }
  // Hands out bytes taken from the socket before the session began; 0 once none are left.
  int take_already_read(char* out, int length);
  // Marked while the handshake waits for the peer's bytes; none once it is done.
  platform::PeerTurn* handshake_turn() const { return handshake_turn_; }

 private:
  friend class SecureTransport;
  SecureLink() = default;
  void pump();
  void* ssl_ = nullptr;
  int net_ = -1;    // the TCP connection, owned by the caller
  int plain_ = -1;  // the caller's end of the pair
  int inner_ = -1;  // the pump's end
  std::atomic<bool> stop_{false};  // the owner let go: drain briefly, then end
  int stop_wake_ = -1;             // an eventfd the pump sleeps on beside its two sockets
  std::thread thread_;
  std::string peer_fingerprint_;
  // Bytes of the TCP connection taken before the TLS session began, served to it first.
  std::string already_read_;
  std::size_t already_at_ = 0;
  platform::PeerTurn* handshake_turn_ = nullptr;
};

class SecureTransport {
 public:
  explicit SecureTransport(app::App& app);
  ~SecureTransport();
  static SecureTransport& of(app::App& app);

  // The host's side of a new connection; `already_read` is what the listener took from the
  // socket before (the client's first record), read first. `turn`, when given, is marked
  // while the handshake waits for the client's bytes (not while it works on its own part).
  // Throws util::Error "安全连接失败: …".
  std::unique_ptr<SecureLink> accept(int tcp_fd, std::chrono::milliseconds timeout,
                                     std::string already_read = {},
                                     platform::PeerTurn* turn = nullptr);
  // The viewer's side: the handshake, then the host's fingerprint checked against the one
  // remembered under `pin_key` (remembered now on first contact). Throws util::Error
  // "安全连接失败: …" or the changed-certificate text.
  std::unique_ptr<SecureLink> connect(int tcp_fd, const std::string& pin_key,
                                      std::chrono::milliseconds timeout);
  // This host's certificate fingerprint.
  std::string fingerprint();
  // Forgets the fingerprint remembered for a host, so that its next one is taken.
  void forget_pin(const std::string& pin_key);

 private:
  void ensure_identity();
  static std::unique_ptr<SecureLink> launch(std::unique_ptr<SecureLink> link, void* ssl,
                                            int tcp_fd);
  app::App& app_;
  std::mutex mutex_;
  void* server_ctx_ = nullptr;
  void* client_ctx_ = nullptr;
  std::string fingerprint_;
};

inline constexpr const char* kChangedCertificate =
    "对方的证书和上次不同，可能有人冒充这台主机。确认对方重装或换过证书后，删除这台设备再连接。";

}  // namespace halcyra::remote_desktop
