// Control requests to a running session's device: the registry of control connections by
// scid, and the sender through which every request reaches a device.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy {

// The fields of a control request that the session itself fills or reads; the stream and
// input side adds the rest.
struct ScrcpyControlRequest {
  std::string scid;
  std::string kind;
  std::optional<std::string> text;
};

// The scrcpy control messages that carry the request, in order. Throws util::Error with the
// user's text for a request that cannot be encoded.
std::vector<std::string> encode_control_message(const ScrcpyControlRequest& request);

// One session's control connection: the socket this side writes, and the lock that keeps the
// messages of one request together.
struct ControlConnection {
  explicit ControlConnection(int fd) : fd(fd) {}
  ~ControlConnection();
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  int fd;
  std::mutex write_mutex;
};

class ControlRegistry {
 public:
  static ControlRegistry& of(app::App& app) { return app.state_or_make<ControlRegistry>(); }

  // Takes the socket; an older connection under the same scid is closed. Throws "控制锁失败".
  void insert(const std::string& scid, int fd);
  bool contains(const std::string& scid);
  // Shuts the connection down in both directions (ending its device-message reader) and
  // closes it; a broken lock does nothing.
  void unregister(const std::string& scid);
  // The connection, or none. Throws "控制锁失败".
  std::shared_ptr<ControlConnection> find(const std::string& scid);

  app::PoisonMutex<std::map<std::string, std::shared_ptr<ControlConnection>>>& lock_for_tests() {
    return connections_;
  }

 private:
  app::PoisonMutex<std::map<std::string, std::shared_ptr<ControlConnection>>> connections_;
};

inline constexpr const char* kControlLockText = "控制锁失败";

// Encodes and writes the request; answers the truncation note, if any. Throws util::Error.
// The write happens under the session's own lock, never the registry's, so one stalled
// device cannot hold up the others.
std::optional<std::string> control_sender(app::App& app, const ScrcpyControlRequest& request);
// control_sender's error text, or none; the note is dropped.
std::optional<std::string> try_send_control(app::App& app, const ScrcpyControlRequest& request);

}  // namespace halcyra::scrcpy

HALCYRA_RECORD(halcyra::scrcpy::ScrcpyControlRequest, "ScrcpyControlRequest",
               field("scid", &T::scid), field("kind", &T::kind),
               field("text", &T::text, kSkipNone));
