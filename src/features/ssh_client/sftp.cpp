#include "features/ssh_client/sftp.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>

#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp_internal.hpp"
#include "util/shown_name.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {

namespace {

using namespace std::chrono_literals;

constexpr auto kResponseLimit = 10s;
constexpr std::uint32_t kChunk = 32768;
// Requests kept in flight by a transfer.
constexpr std::size_t kDepth = 32;

enum : std::uint8_t {
  FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6,
  FXP_LSTAT = 7, FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_FSETSTAT = 10, FXP_OPENDIR = 11, FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14,
  FXP_RMDIR = 15, FXP_REALPATH = 16, FXP_STAT = 17, FXP_RENAME = 18, FXP_READLINK = 19, FXP_STATUS = 101,
  FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105, FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201
};
// The most a download asks for in one READ when the server allows more than kChunk: fewer,
// larger answers cost both ends less per byte, and 128 KiB still ends a chunk on every
// progress step.
constexpr std::uint32_t kReadChunkLimit = 131072;
// The bytes a download keeps asked for at a time (kDepth requests of kChunk).
constexpr std::uint64_t kReadAhead = std::uint64_t{kDepth} * kChunk;
constexpr std::uint32_t FX_OK = 0, FX_EOF = 1;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}
void store_u32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
std::uint32_t load_u32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}
// The length, type and id in front of every request.
constexpr std::size_t kRequestHead = 9;

// Reads the fields of a reply body; a short body is a protocol breach.
struct Reader {
  const std::string& data;
  std::size_t pos = 0;
  void need(std::size_t n) {
    if (data.size() - pos < n) throw util::Error("Bad message: short packet");
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data[pos++]);
    return v;
  }
  std::uint64_t u64() {
    std::uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() {
    std::uint32_t n = u32();
    need(n);
    std::string s = data.substr(pos, n);
    pos += n;
    return s;
  }
  SftpAttrs attrs() {
    SftpAttrs a;
    std::uint32_t flags = u32();
    if (flags & 0x1) a.size = u64();
    if (flags & 0x2) {
      a.uid = u32();
      a.gid = u32();
    }
    if (flags & 0x4) a.permissions = u32();
    if (flags & 0x8) {
      u32();
      a.mtime = u32();
    }
    if (flags & 0x80000000u) {
      std::uint32_t count = u32();
      for (std::uint32_t i = 0; i < count; ++i) {
        str();
        str();
      }
    }
    return a;
  }
};

const char* status_name(std::uint32_t code) {
  static const char* const names[] = {"Ok",          "Eof",           "No such file",
                                      "Permission denied", "Failure", "Bad message",
                                      "No connection", "Connection lost", "Operation unsupported"};
  return code < 9 ? names[code] : "Failure";
}

[[noreturn]] void unexpected() { throw util::Error("Unexpected packet"); }

std::string path_payload(const std::string& path) {
  std::string out;
  put_str(out, path);
  return out;
}

std::uint32_t status_code(const SftpClient::Packet& p) {
  Reader r{p.body};
  return r.u32();
}

bool same_words(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// The status name, then the server's message; a message that only repeats the name (OpenSSH
// says "Permission denied" for a refusal) gives way to the path the request was about, so a
// refusal reads "Permission denied: /srv/app.conf", never the same words twice.
void SftpClient::fail_status(const Packet& p, std::string_view path) {
  Reader r{p.body};
  std::uint32_t code = r.u32();
  std::string message = r.str();
  const std::string name = status_name(code);
  if (message.empty() || same_words(message, name)) message = util::shown_name(path);
  throw SftpStatusError(code, message.empty() ? name : name + ": " + message);
}

std::unique_ptr<SftpClient> SftpClient::open(SshSession& session) {
  ssh_channel channel = ssh_channel_new(session.handle());
  if (!channel || ssh_channel_open_session(channel) != SSH_OK) {
    std::string text = ssh_get_error(session.handle());
    if (channel) ssh_channel_free(channel);
    // The server took the connection but no further channel on it (sshd's MaxSessions).
    if (text.rfind("Channel opening failure", 0) == 0)
      throw util::Error("服务器不允许在这个连接上再开一个会话通道（可能已达 MaxSessions 上限）: " + text);
    throw util::Error(text);
  }
  if (ssh_channel_request_subsystem(channel, "sftp") != SSH_OK) {
    ssh_channel_free(channel);
    throw util::Error("服务器拒绝 SFTP");
  }
  std::unique_ptr<SftpClient> client(new SftpClient(channel, session));
  client->init();
  return client;
}

SftpClient::SftpClient(ssh_channel_struct* channel, SshSession& session)
    : channel_(channel), session_(session) {}

SftpClient::~SftpClient() {
  if (!channel_) return;
  ssh_channel_close(channel_);
  ssh_channel_free(channel_);
}

void SftpClient::init() {
  std::string packet;
  put_u32(packet, 5);
  packet += static_cast<char>(FXP_INIT);
  put_u32(packet, 3);
  Packet reply;
  try {
    if (ssh_channel_write(channel_, packet.data(), static_cast<std::uint32_t>(packet.size())) ==
        SSH_ERROR)
      fail_io();
    reply = read_packet();
  } catch (const util::Error& e) {
    // A server that runs something else on the channel (a ForceCommand, a shell printing text
    // at login) answers bytes that are no SFTP packet, or closes the channel.
    const std::string_view said = e.what();
    if (said.rfind("Bad message", 0) == 0)
      throw util::Error("SFTP 初始化失败: 服务器在 SFTP 通道上运行的不是 SFTP（收到的不是 SFTP 数据，"
                        "可能设置了 ForceCommand）: " + std::string(said));
    if (said == "sender dropped")
      throw util::Error("SFTP 初始化失败: 服务器在 SFTP 通道上运行的不是 SFTP（通道未应答即关闭，"
                        "可能设置了 ForceCommand）");
    throw util::Error(std::string("SFTP 初始化失败: ") + e.what());
  }
  if (reply.type != FXP_VERSION) throw util::Error("SFTP 初始化失败: Unexpected packet");
  // The version travels where other replies carry their id.
  if (reply.id != 3) throw util::Error("服务器不是 SFTP 第 3 版");
  // The extensions the server names after its version: a server that states its limits lets
  // a download ask for more than the 32 KiB every server must serve in one READ.
  bool has_limits = false;
  try {
    Reader r{reply.body};
    while (r.pos < reply.body.size()) {
      std::string name = r.str();
      std::string version = r.str();
      if (name == "limits@openssh.com" && version == "1") has_limits = true;
      if (name == "posix-rename@openssh.com" && version == "1") posix_rename_ = true;
      if (name == "statvfs@openssh.com" && version == "2") statvfs_ = true;
    }
  } catch (const util::Error&) {
  }
  if (has_limits) {
    std::string payload;
    put_str(payload, "limits@openssh.com");
    Packet limits = await(send(FXP_EXTENDED, payload));
    if (limits.type == FXP_EXTENDED_REPLY) {
      try {
        Reader r{limits.body};
        r.u64();  // the largest packet
        std::uint64_t longest_read = r.u64();
        if (longest_read > kChunk)
          read_chunk_ = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(longest_read, kReadChunkLimit));
      } catch (const util::Error&) {
      }
    }
  }
}

void SftpClient::fail_io(const char* text) const {
  // A session the back end's end shut fails for that reason, whatever libssh saw of it.
  if (session_.stopped()) throw util::Error(kSessionStoppedText);
  if (text) throw util::Error(text);
  throw util::Error(std::string("I/O: ") + ssh_get_error(session_.handle()));
}

void SftpClient::asking(std::string_view operation, std::string_view path) {
  asking_.assign(operation);
  if (path.empty()) return;
  asking_ += ' ';
  asking_ += util::shown_name(path);
}

std::string_view SftpClient::path_of(const std::string& handle) const {
  auto it = handle_paths_.find(handle);
  return it == handle_paths_.end() ? std::string_view() : std::string_view(it->second);
}

void SftpClient::read_exact(char* out, std::size_t size) {
  // A session whose server left a request unanswered is given up: nothing more is waited for.
  if (timed_out()) throw util::Error(timed_out_);
  auto deadline = std::chrono::steady_clock::now() + kResponseLimit;
  std::size_t got = 0;
  while (got < size) {
    // The back end's end: its shut socket ends a read that waits, this one that would begin.
    if (session_.stopped()) throw util::Error(kSessionStoppedText);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out_ = asking_.empty() ? std::string("Timeout")
                                   : "Timeout: " + asking_ + " (no answer within " +
                                         std::to_string(kResponseLimit.count()) + " s)";
      throw util::Error(timed_out_);
    }
    int n = ssh_channel_read_timeout(channel_, out + got, static_cast<std::uint32_t>(size - got),
                                     0, static_cast<int>(std::min<long long>(left.count(), 500)));
    if (n == SSH_ERROR) fail_io();
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))
      fail_io("sender dropped");
  }
}

SftpClient::Head SftpClient::read_head() {
  char head[9];
  read_exact(head, 5);
  std::uint32_t length = load_u32(head);
  if (length < 1 || length > 1024 * 1024) throw util::Error("Bad message: packet length");
  Head h;
  h.type = static_cast<std::uint8_t>(head[4]);
  if (length < 5) {
    std::string rest(length - 1, '\0');
    if (!rest.empty()) read_exact(rest.data(), rest.size());
    throw util::Error("Bad message: short packet");
  }
  read_exact(head + 5, 4);
  h.id = load_u32(head + 5);
  h.left = length - 5;
  return h;
}

SftpClient::Packet SftpClient::read_body(const Head& head) {
  Packet p;
  p.type = head.type;
  p.id = head.id;
  p.body.resize(head.left);
  if (head.left) read_exact(p.body.data(), p.body.size());
  return p;
}

void SftpClient::skip(std::size_t size) {
  while (size) {
    char scrap[4096];
    std::size_t part = std::min(size, sizeof scrap);
    read_exact(scrap, part);
    size -= part;
  }
}

SftpClient::Packet SftpClient::read_packet() { return read_body(read_head()); }

std::uint32_t SftpClient::send_built(std::uint8_t type) {
  if (session_.stopped()) throw util::Error(kSessionStoppedText);
  if (timed_out()) throw util::Error(timed_out_);
  std::uint32_t id = next_id_++;
  store_u32(out_.data(), static_cast<std::uint32_t>(out_.size() - 4));
  out_[4] = static_cast<char>(type);
  store_u32(out_.data() + 5, id);
  std::size_t sent = 0;
  while (sent < out_.size()) {
    int n = ssh_channel_write(channel_, out_.data() + sent,
                              static_cast<std::uint32_t>(out_.size() - sent));
    if (n == SSH_ERROR) fail_io();
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

std::uint32_t SftpClient::send(std::uint8_t type, std::string_view payload) {
  out_.assign(kRequestHead, '\0');
  out_ += payload;
  return send_built(type);
}

SftpClient::Packet SftpClient::await(std::uint32_t id) {
  if (auto it = early_.find(id); it != early_.end()) {
    Packet p = std::move(it->second);
    early_.erase(it);
    return p;
  }
  while (true) {
    Packet p = read_packet();
    if (p.id == id) return p;
    early_.emplace(p.id, std::move(p));
  }
}

void SftpClient::expect_ok(std::uint32_t id, std::string_view path) {
  Packet p = await(id);
  if (p.type != FXP_STATUS) unexpected();
  if (status_code(p) != FX_OK) fail_status(p, path);
}

SftpAttrs SftpClient::attrs_reply(const Packet& p, std::string_view path) {
  if (p.type == FXP_STATUS) fail_status(p, path);
  if (p.type != FXP_ATTRS) unexpected();
  Reader r{p.body};
  return r.attrs();
}

SftpAttrs SftpClient::attrs_request(std::uint8_t type, const std::string& path) {
  asking(type == FXP_STAT ? "stat" : "lstat", path);
  return attrs_reply(await(send(type, path_payload(path))), path);
}

SftpAttrs SftpClient::fstat(const std::string& handle) {
  asking("fstat", path_of(handle));
  return attrs_reply(await(send(FXP_FSTAT, path_payload(handle))), {});
}

namespace {

void put_set_attrs(std::string& payload, const SftpSetAttrs& attrs) {
  std::uint32_t flags = (attrs.size ? 0x1u : 0u) | (attrs.owner ? 0x2u : 0u) |
                        (attrs.permissions ? 0x4u : 0u);
  put_u32(payload, flags);
  if (attrs.size) put_u64(payload, *attrs.size);
  if (attrs.owner) {
    put_u32(payload, attrs.owner->first);
    put_u32(payload, attrs.owner->second);
  }
  if (attrs.permissions) put_u32(payload, *attrs.permissions);
}

}  // namespace

void SftpClient::fsetstat(const std::string& handle, const SftpSetAttrs& attrs) {
  asking("fsetstat", path_of(handle));
  std::string payload = path_payload(handle);
  put_set_attrs(payload, attrs);
  expect_ok(send(FXP_FSETSTAT, payload));
}

void SftpClient::setstat(const std::string& path, const SftpSetAttrs& attrs) {
  asking("setstat", path);
  std::string payload = path_payload(path);
  put_set_attrs(payload, attrs);
  expect_ok(send(FXP_SETSTAT, payload), path);
}

void SftpClient::set_attributes(const std::string& handle, const SftpSetAttrs& attrs) {
  try {
    fsetstat(handle, attrs);
  } catch (const SftpStatusError& refused) {
    // A server that refuses FSETSTAT (internal-sftp -P fsetstat) may still allow SETSTAT.
    const std::string path(path_of(handle));
    if (path.empty()) throw;
    try {
      setstat(path, attrs);
    } catch (const SftpStatusError&) {
      throw refused;
    }
  }
}

std::string SftpClient::readlink(const std::string& path) {
  asking("readlink", path);
  Packet p = await(send(FXP_READLINK, path_payload(path)));
  if (p.type == FXP_STATUS) fail_status(p, path);
  if (p.type != FXP_NAME) unexpected();
  Reader r{p.body};
  if (r.u32() == 0) unexpected();
  return r.str();
}

std::optional<std::uint64_t> SftpClient::free_bytes(const std::string& path) {
  if (!statvfs_) return std::nullopt;
  asking("statvfs", path);
  std::string payload;
  put_str(payload, "statvfs@openssh.com");
  put_str(payload, path);
  try {
    Packet p = await(send(FXP_EXTENDED, payload));
    if (p.type != FXP_EXTENDED_REPLY) return std::nullopt;
    Reader r{p.body};
    r.u64();  // f_bsize
    const std::uint64_t fragment = r.u64();
    r.u64();  // f_blocks
    r.u64();  // f_bfree
    const std::uint64_t available = r.u64();
    return fragment * available;
  } catch (const SftpStatusError&) {
    return std::nullopt;
  }
}

SftpAttrs SftpClient::stat(const std::string& path) { return attrs_request(FXP_STAT, path); }
const SshServer& SftpClient::server() const { return session_.server(); }

SftpAttrs SftpClient::lstat(const std::string& path) { return attrs_request(FXP_LSTAT, path); }

std::string SftpClient::realpath(const std::string& path) {
  asking("realpath", path);
  Packet p = await(send(FXP_REALPATH, path_payload(path)));
  if (p.type == FXP_STATUS) fail_status(p, path);
  if (p.type != FXP_NAME) unexpected();
  Reader r{p.body};
  if (r.u32() == 0) return "/";
  return r.str();
}

void SftpClient::mkdir(const std::string& path) {
  asking("mkdir", path);
  std::string payload = path_payload(path);
  put_u32(payload, 0);
  expect_ok(send(FXP_MKDIR, payload), path);
}
void SftpClient::rmdir(const std::string& path) {
  asking("rmdir", path);
  expect_ok(send(FXP_RMDIR, path_payload(path)), path);
}
void SftpClient::remove(const std::string& path) {
  asking("remove", path);
  expect_ok(send(FXP_REMOVE, path_payload(path)), path);
}
void SftpClient::rename(const std::string& from, const std::string& to) {
  asking("rename", from + " to " + to);
  std::string payload = path_payload(from);
  put_str(payload, to);
  expect_ok(send(FXP_RENAME, payload), from);
}

void SftpClient::replace(const std::string& from, const std::string& to) {
  if (posix_rename_) {
    asking("rename", from + " to " + to);
    std::string payload;
    put_str(payload, "posix-rename@openssh.com");
    put_str(payload, from);
    put_str(payload, to);
    expect_ok(send(FXP_EXTENDED, payload), to);
    return;
  }
  try {
    remove(to);
  } catch (const util::Error&) {
    // Nothing there yet.
  }
  rename(from, to);
}

void SftpClient::close_checked(const std::string& handle) {
  asking("close", path_of(handle));
  handle_paths_.erase(handle);
  expect_ok(send(FXP_CLOSE, path_payload(handle)));
}

std::string SftpClient::open_file(const std::string& path, std::uint32_t flags,
                                  std::optional<std::uint32_t> permissions) {
  std::string payload = path_payload(path);
  put_u32(payload, flags);
  put_u32(payload, permissions ? 0x4 : 0);  // the attributes: only the permissions, if any
  if (permissions) put_u32(payload, *permissions);
  asking("open", path);
  Packet p = await(send(FXP_OPEN, payload));
  if (p.type == FXP_STATUS) fail_status(p, path);
  if (p.type != FXP_HANDLE) unexpected();
  Reader r{p.body};
  std::string handle = r.str();
  handle_paths_[handle] = path;
  return handle;
}

void SftpClient::close_handle(const std::string& handle) noexcept {
  try {
    asking("close", path_of(handle));
    handle_paths_.erase(handle);
    await(send(FXP_CLOSE, path_payload(handle)));
  } catch (...) {
  }
}

std::vector<SftpEntry> SftpClient::list_dir(const std::string& dir, std::stop_token stop) {
  asking("opendir", dir);
  Packet opened = await(send(FXP_OPENDIR, path_payload(dir)));
  if (opened.type == FXP_STATUS) fail_status(opened, dir);
  if (opened.type != FXP_HANDLE) unexpected();
  std::string handle = Reader{opened.body}.str();
  handle_paths_[handle] = dir;
  std::vector<SftpEntry> entries;
  try {
    while (true) {
      if (stop.stop_requested()) throw util::Error(kCallerGoneText);
      asking("readdir", dir);
      Packet p = await(send(FXP_READDIR, path_payload(handle)));
      if (p.type == FXP_STATUS) {
        if (status_code(p) == FX_EOF) break;
        fail_status(p, dir);
      }
      if (p.type != FXP_NAME) unexpected();
      Reader r{p.body};
      std::uint32_t count = r.u32();
      std::vector<std::pair<std::string, std::string>> names;
      std::vector<SftpAttrs> attrs;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string name = r.str();
        std::string longname = r.str();
        names.emplace_back(std::move(name), std::move(longname));
        attrs.push_back(r.attrs());
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [name, longname] = names[i];
        if (name == "." || name == "..") continue;
        const SftpAttrs& a = attrs[i];
        SftpEntry e;
        e.name = name;
        e.path = sftp_join_path(dir, name);
        e.is_dir = a.is_dir();
        if (a.is_link()) {
          try {
            e.is_dir = stat(e.path).is_dir();
          } catch (const util::Error&) {
            e.is_dir = false;
          }
        }
        e.size = a.size.value_or(0);
        e.modified = a.mtime;
        if (a.permissions) e.permissions = sftp_mode_string(*a.permissions);
        if (auto parsed = sftp_parse_longname(longname)) e.owner = *parsed;
        else if (a.uid) e.owner = std::to_string(*a.uid);
        entries.push_back(std::move(e));
      }
    }
  } catch (...) {
    close_handle(handle);
    throw;
  }
  close_handle(handle);
  return entries;
}

void SftpClient::read_ranges(const std::string& handle,
                             const std::function<std::optional<SftpRange>()>& claim,
                             const std::function<char*(std::size_t)>& room,
                             const std::function<void(std::uint64_t, std::size_t)>& placed,
                             const std::function<void(SftpRange)>& unread) {
  struct Pending {
    std::uint32_t id;
    std::uint64_t offset;
    std::uint32_t length;
  };
  const std::size_t depth = std::max<std::size_t>(2, kReadAhead / read_chunk_);
  std::deque<Pending> pending;
  std::optional<Pending> reading;  // taken from pending, its answer not yet placed
  SftpRange range{0, 0};           // what is left of the range being asked for
  bool at_end = false;             // the file's end was seen
  bool claimed_all = false;        // claim had nothing left
  asking("read", path_of(handle));
  auto issue = [&](std::uint64_t offset, std::uint32_t length) {
    out_.assign(kRequestHead, '\0');
    put_str(out_, handle);
    put_u64(out_, offset);
    put_u32(out_, length);
    pending.push_back({send_built(FXP_READ), offset, length});
  };
  try {
    while (true) {
      while (!at_end && !claimed_all && pending.size() < depth) {
        if (range.offset >= range.end) {
          std::optional<SftpRange> next = claim();
          if (!next) {
            claimed_all = true;
            break;
          }
          range = *next;
          if (range.offset >= range.end) continue;
        }
        auto length = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(read_chunk_, range.end - range.offset));
        issue(range.offset, length);
        range.offset += length;
      }
      if (pending.empty()) break;
      reading = pending.front();
      pending.pop_front();
      const Pending& head = *reading;
      // The answer to the oldest READ. Servers answer in order, so it is normally the next
      // reply, and its bytes go from the channel straight into the sink's room; any other
      // reply is kept whole for its own turn.
      std::optional<Packet> whole;
      std::size_t got = 0;
      if (auto it = early_.find(head.id); it != early_.end()) {
        whole = std::move(it->second);
        early_.erase(it);
      } else {
        Head h = read_head();
        while (h.id != head.id) {
          Packet other = read_body(h);
          early_.emplace(other.id, std::move(other));
          h = read_head();
        }
        if (h.type == FXP_DATA && h.left >= 4) {
          char length_bytes[4];
          read_exact(length_bytes, 4);
          std::uint32_t length = load_u32(length_bytes);
          std::uint32_t rest = h.left - 4;
          if (length > rest) {
            skip(rest);
            throw util::Error("Bad message: short packet");
          }
          if (length) {
            char* at = nullptr;
            try {
              at = room(length);
            } catch (...) {
              skip(rest);  // the next reply starts where this one ends
              throw;
            }
            read_exact(at, length);
            placed(head.offset, length);
          }
          skip(rest - length);
          got = length;
        } else {
          whole = read_body(h);
        }
      }
      if (whole) {
        if (whole->type == FXP_STATUS) {
          if (status_code(*whole) != FX_EOF) fail_status(*whole);
          at_end = true;
          reading.reset();
          continue;
        }
        if (whole->type != FXP_DATA) unexpected();
        Reader r{whole->body};
        std::uint32_t length = r.u32();
        r.need(length);
        if (length) {
          std::memcpy(room(length), whole->body.data() + r.pos, length);
          placed(head.offset, length);
        }
        got = length;
      }
      Pending answered = *reading;
      reading.reset();
      if (got == 0) {
        at_end = true;
        continue;
      }
      // A short answer before the end: ask again for what is missing of this range.
      if (got < answered.length && !at_end)
        issue(answered.offset + got, answered.length - static_cast<std::uint32_t>(got));
    }
  } catch (...) {
    if (reading) unread({reading->offset, reading->offset + reading->length});
    for (const Pending& rest : pending) unread({rest.offset, rest.offset + rest.length});
    if (range.offset < range.end) unread(range);
    // Answers still on their way are read and dropped so the session stays usable.
    for (const Pending& rest : pending) {
      try {
        await(rest.id);
      } catch (...) {
        break;
      }
    }
    throw;
  }
}

void SftpClient::write_all(const std::string& handle,
                           const std::function<std::size_t(char*, std::size_t)>& fill,
                           const std::function<void(std::uint64_t)>& confirmed) {
  std::deque<std::pair<std::uint32_t, std::size_t>> pending;
  std::uint64_t offset = 0, acknowledged = 0;
  bool source_done = false;
  asking("write", path_of(handle));
  auto settle_one = [&] {
    auto [id, size] = pending.front();
    pending.pop_front();
    expect_ok(id);
    acknowledged += size;
    confirmed(acknowledged);
  };
  // A WRITE is the head, the handle, the offset and the data's length, then the data: the
  // local bytes are read straight into their place in the request.
  const std::size_t data_at = kRequestHead + 4 + handle.size() + 8 + 4;
  try {
    while (true) {
      while (!source_done && pending.size() < kDepth) {
        if (out_.size() != data_at + kChunk) out_.resize(data_at + kChunk);
        std::size_t n = fill(out_.data() + data_at, kChunk);
        if (n == 0) {
          source_done = true;
          break;
        }
        store_u32(out_.data() + kRequestHead, static_cast<std::uint32_t>(handle.size()));
        std::memcpy(out_.data() + kRequestHead + 4, handle.data(), handle.size());
        char* at = out_.data() + kRequestHead + 4 + handle.size();
        store_u32(at, static_cast<std::uint32_t>(offset >> 32));
        store_u32(at + 4, static_cast<std::uint32_t>(offset));
        store_u32(at + 8, static_cast<std::uint32_t>(n));
        out_.resize(data_at + n);
        pending.emplace_back(send_built(FXP_WRITE), n);
        offset += n;
      }
      if (pending.empty()) break;
      settle_one();
    }
  } catch (...) {
    for (auto& rest : pending) {
      try {
        await(rest.first);
      } catch (...) {
        break;
      }
    }
    throw;
  }
}

}  // namespace halcyra::ssh_client
