// Control requests to a running session's device: the registry of control connections by
// scid, and the sender through which every request reaches a device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy {

// One input or device action for a running session's device. Only scid and kind are required;
// a null counts as absent.
struct ScrcpyControlRequest {
  std::string scid;
  std::string kind;
  std::optional<std::string> action;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> screenWidth;
  std::optional<std::uint32_t> screenHeight;
  std::optional<float> hscroll;
  std::optional<float> vscroll;
  std::optional<std::string> text;
  std::optional<std::uint32_t> keycode;
  std::optional<std::uint32_t> meta;
  std::optional<std::string> pointer;
  std::optional<bool> paste;
  std::optional<bool> on;
  std::optional<std::uint16_t> hidId;
  std::optional<std::vector<std::uint8_t>> report;
  std::optional<std::uint32_t> buttons;
};

// A request of a kind that carries only a text (startApp, scanFile, text, setClipboard).
ScrcpyControlRequest text_control_request(std::string scid, std::string kind,
                                          std::optional<std::string> text);

// The reply of scrcpy_control: message is the truncation notice of a sent request.
struct ScrcpyControlReply {
  bool success = false;
  std::optional<std::string> message;
  std::optional<std::string> error;
};

// The HID input report of the USB accessory mode.
struct OtgInputRequest {
  std::uint16_t hidId = 0;
  std::vector<std::uint8_t> report;
};

// The scrcpy control messages that carry the request, in order (two for a key press, else
// one). Throws util::Error with the user's text for a request that cannot be encoded.
std::vector<std::string> encode_control_message(const ScrcpyControlRequest& request);

// The single-message builders.
std::string encode_inject_keycode(std::uint8_t action, std::uint32_t keycode, std::uint32_t meta);
std::string encode_inject_text(std::string_view text);
std::string encode_set_clipboard(std::string_view text, bool paste);
std::string encode_resize_display(const ScrcpyControlRequest& request);
std::string encode_scan_file(std::string_view path);
std::string encode_uhid_create(std::uint16_t id);
std::string encode_uhid_destroy(std::uint16_t id);

// The longest prefix of text within limit bytes that ends on a character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit);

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
               field("action", &T::action, kSkipNone), field("x", &T::x, kSkipNone),
               field("y", &T::y, kSkipNone), field("screenWidth", &T::screenWidth, kSkipNone),
               field("screenHeight", &T::screenHeight, kSkipNone),
               field("hscroll", &T::hscroll, kSkipNone), field("vscroll", &T::vscroll, kSkipNone),
               field("text", &T::text, kSkipNone), field("keycode", &T::keycode, kSkipNone),
               field("meta", &T::meta, kSkipNone), field("pointer", &T::pointer, kSkipNone),
               field("paste", &T::paste, kSkipNone), field("on", &T::on, kSkipNone),
               field("hidId", &T::hidId, kSkipNone), field("report", &T::report, kSkipNone),
               field("buttons", &T::buttons, kSkipNone));
HALCYRA_RECORD(halcyra::scrcpy::ScrcpyControlReply, "ScrcpyControlReply",
               field("success", &T::success), field("message", &T::message, kSkipNone),
               field("error", &T::error, kSkipNone));
HALCYRA_RECORD(halcyra::scrcpy::OtgInputRequest, "OtgInputRequest", field("hidId", &T::hidId),
               field("report", &T::report));
