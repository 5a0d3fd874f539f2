#include "features/scrcpy/control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

namespace {

// The longest prefix of text within limit bytes that ends on a character boundary.
std::string cut_utf8(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

bool write_all(int fd, const std::string& bytes, int& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::string> encode_control_message(const ScrcpyControlRequest& r) {
  const std::string text = r.text.value_or("");
  if (r.kind == "startApp") {
    if (text.empty()) throw util::Error("缺少应用名。");
    auto name = cut_utf8(text, 255);
    std::string m(1, static_cast<char>(16));
    m.push_back(static_cast<char>(name.size()));
    return {m + name};
  }
  if (r.kind == "scanFile") {
    if (text.empty()) throw util::Error("缺少文件路径。");
    auto path = cut_utf8(text, 256);
    std::string m(1, static_cast<char>(22));
    put_u32(m, static_cast<std::uint32_t>(path.size()));
    return {m + path};
  }
  throw util::Error("不支持的控制请求: " + r.kind);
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
  for (const auto& m : messages) {
    int error = 0;
    if (!write_all(connection->fd, m, error))
      throw util::Error(std::string("发送控制失败: ") + std::strerror(error));
  }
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
