// Connection set-up: an authenticated SSH session (libssh) to a host of the host book, over
// TCP or through the ProxyCommand of the user's OpenSSH configuration, with host keys trusted
// on first use and a changed key refused as "HOST_KEY_CHANGED:" and the new fingerprint.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "features/ssh_client/store.hpp"

struct ssh_session_struct;

namespace halcyra::ssh_client {

class ProxyCommandStream;

// Which server a session reached: the address it connected to (after the OpenSSH
// configuration's HostName and Port) and the login. What the program keeps about a server's
// files (its own temporaries there) is kept under it.
struct SshServer {
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  bool operator==(const SshServer&) const = default;
};

class SshSession;

// The back end's end for the SSH sessions: every connection is put under it with its socket.
// stop() first marks the end (ending() answers true, so work that checks it per chunk, an
// upload, ends by itself and cleans up on its session while that is still open), waits for
// the cleanups that run (a Cleanup each) at most kCleanupBound, then marks every such session
// stopped and shuts its socket, so whatever is blocked in a read or a write on it returns at
// once and sees the stop before its next chunk. A session put under it after the stop is
// stopped at once. Held by the sessions as well, so it outlives the last of them.
class SessionStops {
 public:
  static constexpr std::chrono::milliseconds kCleanupBound{300};

  void stop();
  bool stopped() const;
  bool ending() const;

  // Work that must end on an open session when the end comes (an upload that removes its
  // remote temporary): the stop waits for it, within its bound, before shutting the sockets.
  class Cleanup {
   public:
    explicit Cleanup(SessionStops& stops);
    ~Cleanup();
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;

   private:
    SessionStops& stops_;
  };

 private:
  friend class SshSession;
  void hold(SshSession& session);
  void release(SshSession& session);

  mutable std::mutex mutex_;
  std::condition_variable cleanups_changed_;
  std::set<SshSession*> held_;
  int cleanups_ = 0;
  bool ending_ = false;
  bool stopped_ = false;
};

// The text of an SSH session's work that the back end's end stopped.
inline constexpr const char* kSessionStoppedText = "程序正在退出，传输已停止";
// The text of work given up because its caller left (nobody reads it): a remote command
// ended, a listing stopped.
inline constexpr const char* kCallerGoneText = "调用方已离开，操作已停止";
// The text of a connect the back end's end gave up.
inline constexpr const char* kConnectStoppedText = "程序正在退出，连接已停止";

// An open SSH session; destroying it ends the session (and kills a ProxyCommand).
class SshSession {
 public:
  SshSession();
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  ssh_session_struct* handle() const { return session_; }
  void set_proxy(std::unique_ptr<ProxyCommandStream> proxy);
  // Whether the session runs through a ProxyCommand rather than its own TCP connection.
  bool via_proxy() const { return proxy_ != nullptr; }
  const SshServer& server() const { return server_; }
  void set_server(SshServer server) { server_ = std::move(server); }
  // Sends a disconnect (reason 11, by application) with `message` as its description; the
  // destructor then only frees.
  void disconnect(const char* message);
  // Reads what the server has sent and writes what waits to go, without waiting, and handles
  // what came (a channel's exit status, its close, window adjustments): a channel read does so
  // only until its end of file. True when anything was read or written.
  bool read_pending();
  // Puts the open session under the stops (on the thread that owns it): from then on their
  // stop shuts its socket and stopped() answers true.
  void stop_with(std::shared_ptr<SessionStops> stops);
  // The socket the stops shut from now on (-1: none), for a connect whose socket exists before
  // the SSH client has it: put under stops already stopped, it is shut at once.
  void stop_socket(int fd);
  // The descriptor handed to the SSH client, which leaves a descriptor it was given open when
  // the session ends: closed once the session is freed, so no socket outlives its session
  // (one in CLOSE-WAIT per action otherwise).
  void own_socket(int fd);
  // Gives this session alone up as the stops' stop would (for a connect whose caller left):
  // marked stopped, its socket shut.
  void shut();
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  friend class SessionStops;
  ssh_session_struct* session_;
  std::shared_ptr<SessionStops> stops_;
  int socket_ = -1;  // what the stops shut; read only under their lock
  int owned_ = -1;   // closed after the client's session is freed, while it is still this file
  std::uint64_t owned_device_ = 0, owned_inode_ = 0;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<ProxyCommandStream> proxy_;
  SshServer server_;
};
using SshSessionHandle = std::unique_ptr<SshSession>;

struct SshConnection {
  std::string fingerprint;  // the server's host key, "SHA256:" and 43 Base64 characters
  SshSessionHandle session;
};

// Opens and authenticates a session. Throws util::Error with the failure text. The session is
// under the stops from before its first packet (its TCP connect, the ProxyCommand's stream) to
// its end: their stop gives up a connect at any step (kConnectStoppedText) by shutting its
// socket, and ends an open session's work as stop_with does. A raised caller_gone gives the
// connect up the same way, with kCallerGoneText.
SshConnection ssh_connect(const SshConnectTarget& target, bool trust_changed,
                          const std::shared_ptr<SessionStops>& stops,
                          std::stop_token caller_gone = {});

// Trust on first use: the key is accepted when nothing is stored, when it equals the stored
// fingerprint byte for byte, or when the caller consents to a changed key.
struct HostKeyCheck {
  std::optional<std::string> stored_fingerprint;
  bool trust_changed = false;
  std::string observed_fingerprint;
  bool key_changed = false;

  bool accept(const std::string& fingerprint);
};

// The text of a failed handshake: "HOST_KEY_CHANGED:" and the fingerprint when the key was
// refused, else the message with the detail on a line of its own when there is one.
std::string ssh_connect_failure_text(bool key_changed, const std::string& observed_fingerprint,
                                     const std::string& detail, const std::string& message);

// "SHA256:" and the unpadded Base64 of the SHA-256 of the key's wire blob.
std::string fingerprint_of_digest(std::string_view sha256_digest);

// The keyboard-interactive answers: the password for a prompt that asks for a password
// (its text names "password" or "密码"), an empty answer for every other prompt.
std::vector<std::string> keyboard_interactive_answers(const std::vector<std::string>& prompts,
                                                      const std::string& password);

}  // namespace halcyra::ssh_client
