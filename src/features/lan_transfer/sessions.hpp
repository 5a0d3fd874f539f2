// The shared state of the receiving side and of the device list: the one incoming session,
// the user's pending answers, the nearby devices and the send in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "features/lan_transfer/records.hpp"

namespace halcyra::lan_transfer {

struct ReceiveFile {
  FileDto file;
  std::string token;
  std::string path;  // the announced name with "\" turned into "/"
  std::string status = "waiting";
  // Its last upload was refused for its size (the body was not the announced file): nothing
  // more is to come for it unless the sender tries again.
  bool refused = false;
};

struct ReceiveSession {
  std::string session_id;
  NearbyDevice sender;
  std::string destination_directory;
  std::string status;
  std::map<std::string, ReceiveFile> files;
  bool asked = false;
  // Set when the session ends in any way (cancel, decline, expiry): uploads still running
  // see it and stop.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  // Uploads running now, and when the peer last did something in this session: an accepted
  // session without either for a while was abandoned and makes way for the next sender.
  int uploads_running = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Ends the session held in slot (if any): uploads still running stop, the slot is emptied.
void end_session(std::optional<ReceiveSession>& slot);

IncomingSession incoming_view(const ReceiveSession& session);

// A one-shot answer: the first send wins, later ones are dropped.
class Answer {
 public:
  void send(bool value);
  // The answer, or none when the time ran out, the answer was dropped or `gone` was raised
  // (the asking peer left).
  std::optional<bool> wait_for(std::chrono::milliseconds limit, std::stop_token gone = {});

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::optional<bool> value_;
};

class ReceiveSessions {
 public:
  static ReceiveSessions& of(app::App& app);

  // Whoever takes both takes the slot first.
  app::PoisonMutex<std::optional<ReceiveSession>> slot;
  app::PoisonMutex<std::map<std::string, std::shared_ptr<Answer>>> pending;

  // Takes the pending answer of a session out and sends value through it.
  void answer(const std::string& session_id, bool value);
};

// The devices met since the start, by fingerprint. Anyone on the network can announce or
// register devices, so the list is bounded: at most kMaxDevices of them (storing one more drops
// the one stored longest ago), each text of a device at most kMaxTextBytes (cut at a character
// boundary).
class NearbyDevices {
 public:
  static constexpr std::size_t kMaxDevices = 256;
  static constexpr std::size_t kMaxTextBytes = 256;

  static NearbyDevices& of(app::App& app);
  // Stores the device (its texts cut to the bound) in place of one with the same fingerprint.
  // Fails with "写入设备列表失败" when the list is broken.
  void upsert(const NearbyDevice& device);
  // Every device sorted by alias (byte order).
  std::vector<NearbyDevice> sorted();

 private:
  struct Entry {
    NearbyDevice device;
    std::uint64_t stored = 0;  // when it was stored last, in the order of storing
  };
  struct List {
    std::map<std::string, Entry> by_fingerprint;
    std::map<std::uint64_t, std::string> by_age;  // stored -> fingerprint, oldest first
    std::uint64_t next = 0;
  };
  app::PoisonMutex<List> devices_;
};

// The send running now: its peer, the session the peer opened for it (empty while the peer
// has not answered the transfer request) and the stop that ends it (the cancel command, its
// caller's leaving).
struct ActiveSendSession {
  NearbyDevice device;
  std::string session_id;
  std::shared_ptr<std::stop_source> stop;
};

class ActiveSend {
 public:
  static ActiveSend& of(app::App& app);
  app::PoisonMutex<std::optional<ActiveSendSession>> slot;
};

// This machine's IPv4 addresses (the address of the default route), never empty.
std::vector<std::string> local_ipv4_addresses();

// The receive state: {"online","alias","port","localIps","visualIds","incoming"}.
json::Json receive_state(app::App& app, bool online);

// Accept and decline of the pending incoming session.
json::Json accept_incoming(app::App& app);
void decline_incoming(app::App& app);

}  // namespace halcyra::lan_transfer
