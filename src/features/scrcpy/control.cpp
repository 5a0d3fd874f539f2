#include "features/scrcpy/control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "features/scrcpy/hid.hpp"
#include "platform/serve/send_all.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

namespace {

void put_u16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::string type_byte(int type) { return std::string(1, static_cast<char>(type)); }

bool usable_screen(const ScrcpyControlRequest& r) {
  auto ok = [](const std::optional<std::uint32_t>& v) { return v && *v >= 1 && *v <= 65535; };
  return ok(r.screenWidth) && ok(r.screenHeight);
}

std::uint32_t clamp_position(std::int32_t v, std::uint32_t size) {
  if (v < 0) return 0;
  return std::min<std::uint32_t>(static_cast<std::uint32_t>(v), size - 1);
}

std::uint16_t scroll_fixed(std::optional<float> amount) {
  double v = static_cast<double>(amount.value_or(0.0f)) / 16.0;
  v = std::clamp(v, -1.0, 1.0);
  auto fixed = static_cast<std::int64_t>(v * 32768.0);  // truncates toward zero
  fixed = std::clamp<std::int64_t>(fixed, -32768, 32767);
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(fixed));
}

std::uint8_t key_action(const std::optional<std::string>& action) {
  const std::string a = action.value_or("down");
  if (a == "down") return 0;
  if (a == "up") return 1;
  throw util::Error("未知按键动作: " + a);
}

std::vector<std::string> key_click(std::uint32_t keycode) {
  return {encode_inject_keycode(0, keycode, 0), encode_inject_keycode(1, keycode, 0)};
}

std::string encode_touch(const ScrcpyControlRequest& r) {
  if (!usable_screen(r)) throw util::Error("画面尺寸还没准备好");
  const std::string a = r.action.value_or("down");
  std::uint8_t action = 0;
  if (a == "down")
    action = 0;
  else if (a == "up")
    action = 1;
  else if (a == "move")
    action = 2;
  else if (a == "hover")
    action = 7;
  else
    throw util::Error("未知触控动作: " + a);
  const std::string pointer = r.pointer.value_or("mouse");
  const std::int64_t pointer_id = pointer == "finger" ? -2 : pointer == "vfinger" ? -3 : -1;
  const bool pressed = action == 0 || action == 2;
  std::string m = type_byte(2);
  m.push_back(static_cast<char>(action));
  put_u64(m, static_cast<std::uint64_t>(pointer_id));
  put_u32(m, clamp_position(r.x.value_or(0), *r.screenWidth));
  put_u32(m, clamp_position(r.y.value_or(0), *r.screenHeight));
  put_u16(m, *r.screenWidth);
  put_u16(m, *r.screenHeight);
  put_u16(m, pressed ? 0xFFFF : 0);
  put_u32(m, action == 0 || action == 1 ? 1 : 0);
  put_u32(m, r.buttons.value_or(pressed ? 1 : 0));
  return m;
}

std::string encode_scroll(const ScrcpyControlRequest& r) {
  if (!usable_screen(r)) throw util::Error("画面尺寸还没准备好");
  std::string m = type_byte(3);
  put_u32(m, clamp_position(r.x.value_or(0), *r.screenWidth));
  put_u32(m, clamp_position(r.y.value_or(0), *r.screenHeight));
  put_u16(m, *r.screenWidth);
  put_u16(m, *r.screenHeight);
  put_u16(m, scroll_fixed(r.hscroll));
  put_u16(m, scroll_fixed(r.vscroll));
  put_u32(m, 0);
  return m;
}

std::string encode_uhid_input(const ScrcpyControlRequest& r) {
  if (!r.report || r.report->empty() || r.report->size() > 4096)
    throw util::Error("HID 报告长度不对。");
  std::string m = type_byte(13);
  put_u16(m, r.hidId.value_or(1));
  put_u16(m, static_cast<std::uint32_t>(r.report->size()));
  m.append(r.report->begin(), r.report->end());
  return m;
}

}  // namespace

std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

ScrcpyControlRequest text_control_request(std::string scid, std::string kind,
                                          std::optional<std::string> text) {
  ScrcpyControlRequest r;
  r.scid = std::move(scid);
  r.kind = std::move(kind);
  r.text = std::move(text);
  return r;
}

std::string encode_inject_keycode(std::uint8_t action, std::uint32_t keycode, std::uint32_t meta) {
  std::string m = type_byte(0);
  m.push_back(static_cast<char>(action));
  put_u32(m, keycode);
  put_u32(m, 0);
  put_u32(m, meta);
  return m;
}

std::string encode_inject_text(std::string_view text) {
  auto cut = cut_utf8(text, 300);
  std::string m = type_byte(1);
  put_u32(m, static_cast<std::uint32_t>(cut.size()));
  return m + cut;
}

std::string encode_set_clipboard(std::string_view text, bool paste) {
  auto cut = cut_utf8(text, 262130);
  std::string m = type_byte(9);
  put_u64(m, 1);
  m.push_back(paste ? 1 : 0);
  put_u32(m, static_cast<std::uint32_t>(cut.size()));
  return m + cut;
}

std::string encode_resize_display(const ScrcpyControlRequest& r) {
  if (!usable_screen(r)) throw util::Error("显示器尺寸不合法。");
  std::string m = type_byte(21);
  put_u16(m, *r.screenWidth);
  put_u16(m, *r.screenHeight);
  return m;
}

std::string encode_scan_file(std::string_view path) {
  auto cut = cut_utf8(path, 256);
  std::string m = type_byte(22);
  put_u32(m, static_cast<std::uint32_t>(cut.size()));
  return m + cut;
}

std::string encode_uhid_create(std::uint16_t id) {
  const HidDevice device = hid_device(id);
  std::string m = type_byte(12);
  put_u16(m, id);
  put_u16(m, 0x5343);
  put_u16(m, id);
  m.push_back(static_cast<char>(device.name.size()));
  m.append(device.name);
  put_u16(m, static_cast<std::uint32_t>(device.descriptor.size()));
  m.append(device.descriptor);
  return m;
}

std::string encode_uhid_destroy(std::uint16_t id) {
  std::string m = type_byte(14);
  put_u16(m, id);
  return m;
}

std::vector<std::string> encode_control_message(const ScrcpyControlRequest& r) {
  const std::string& k = r.kind;
  static const std::pair<const char*, std::uint32_t> kNamedKeys[] = {
      {"back", 4}, {"home", 3}, {"menu", 82}, {"apps", 187},
      {"power", 26}, {"volumeUp", 24}, {"volumeDown", 25}};
  for (const auto& [name, keycode] : kNamedKeys)
    if (k == name) return key_click(keycode);
  static const std::pair<const char*, int> kBare[] = {
      {"notifications", 5}, {"settings", 6}, {"collapse", 7}, {"rotate", 11},
      {"openKeyboardSettings", 15}, {"resetVideo", 17}, {"cameraZoomIn", 19},
      {"cameraZoomOut", 20}};
  for (const auto& [name, type] : kBare)
    if (k == name) return {type_byte(type)};
  if (k == "key") {
    if (!r.keycode) throw util::Error("缺少按键");
    return {encode_inject_keycode(key_action(r.action), *r.keycode, r.meta.value_or(0))};
  }
  if (k == "keyClick") {
    if (!r.keycode) throw util::Error("缺少按键");
    return key_click(*r.keycode);
  }
  if (k == "text") {
    if (!r.text || r.text->empty()) throw util::Error("没有要发送的文字");
    return {encode_inject_text(*r.text)};
  }
  if (k == "touch") return {encode_touch(r)};
  if (k == "scroll") return {encode_scroll(r)};
  if (k == "backOrScreen") {
    std::string m = type_byte(4);
    m.push_back(static_cast<char>(key_action(r.action)));
    return {m};
  }
  if (k == "getClipboard") {
    std::string m = type_byte(8);
    m.push_back(static_cast<char>(r.keycode.value_or(1) & 0xFF));
    return {m};
  }
  if (k == "setClipboard")
    return {encode_set_clipboard(r.text.value_or(""), r.paste.value_or(false))};
  if (k == "screenOn" || k == "screenOff") {
    std::string m = type_byte(10);
    m.push_back(k == "screenOn" ? 1 : 0);
    return {m};
  }
  if (k == "uhidOpen") return {encode_uhid_create(r.hidId.value_or(1))};
  if (k == "uhidInput") return {encode_uhid_input(r)};
  if (k == "uhidClose") return {encode_uhid_destroy(r.hidId.value_or(1))};
  if (k == "startApp") {
    if (!r.text || r.text->empty()) throw util::Error("缺少应用名。");
    auto name = cut_utf8(*r.text, 255);
    std::string m = type_byte(16);
    m.push_back(static_cast<char>(name.size()));
    return {m + name};
  }
  if (k == "cameraTorch") {
    std::string m = type_byte(18);
    m.push_back(r.on.value_or(true) ? 1 : 0);
    return {m};
  }
  if (k == "resizeDisplay") return {encode_resize_display(r)};
  if (k == "scanFile") {
    if (!r.text || r.text->empty()) throw util::Error("缺少文件路径。");
    return {encode_scan_file(*r.text)};
  }
  throw util::Error("未知控制: " + k);
}

ControlConnection::~ControlConnection() {
  if (fd >= 0) ::close(fd);
}

void ControlRegistry::insert(const std::string& scid, int fd) {
  auto connection = std::make_shared<ControlConnection>(fd);
  auto guard = connections_.try_lock_value();
  if (!guard) throw util::Error(kControlLockText);  // the connection closes with its record
  (**guard)[scid] = std::move(connection);
}

bool ControlRegistry::contains(const std::string& scid) {
  auto guard = connections_.try_lock_value();
  return guard && (**guard).count(scid) > 0;
}

void ControlRegistry::unregister(const std::string& scid) {
  std::shared_ptr<ControlConnection> connection;
  {
    auto guard = connections_.try_lock_value();
    if (!guard) return;
    auto it = (**guard).find(scid);
    if (it == (**guard).end()) return;
    connection = std::move(it->second);
    (**guard).erase(it);
  }
  // The shutdown reaches the reader's duplicate too; the descriptor closes when the last
  // sender holding the record lets go.
  ::shutdown(connection->fd, SHUT_RDWR);
}

std::shared_ptr<ControlConnection> ControlRegistry::find(const std::string& scid) {
  auto guard = connections_.try_lock_value();
  if (!guard) throw util::Error(kControlLockText);
  auto it = (**guard).find(scid);
  if (it == (**guard).end()) return nullptr;
  return it->second;
}

std::optional<std::string> control_sender(app::App& app, const ScrcpyControlRequest& request) {
  std::optional<std::string> note;
  const auto length = request.text ? request.text->size() : 0;
  if (request.kind == "text" && length > 300) note = "文字已截断。";
  if (request.kind == "setClipboard" && length > 262130) note = "剪贴板已截断。";
  auto messages = encode_control_message(request);
  auto connection = ControlRegistry::of(app).find(std::string(util::trim_unicode(request.scid)));
  if (!connection) throw util::Error("投屏还没有控制通道");
  std::lock_guard<std::mutex> lock(connection->write_mutex);
  for (const auto& m : messages)
    if (!platform::send_all(connection->fd, m))
      throw util::Error(std::string("发送控制失败: ") + std::strerror(errno));
  return note;
}

std::optional<std::string> try_send_control(app::App& app, const ScrcpyControlRequest& request) {
  try {
    control_sender(app, request);
    return std::nullopt;
  } catch (const util::Error& e) {
    return std::string(e.what());
  }
}

}  // namespace halcyra::scrcpy
