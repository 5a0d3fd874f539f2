#include "features/ssh_client/sftp.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "features/ssh_client/openssh.hpp"
#include "features/ssh_client/session.hpp"
#include "features/ssh_client/shell.hpp"
#include "features/ssh_client/store.hpp"
#include "util/error.hpp"
#include "util/chunk_writer.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

namespace {

using namespace std::chrono_literals;

constexpr auto kResponseLimit = 10s;
constexpr auto kIdleLimit = 180s;
constexpr std::uint32_t kChunk = 32768;
constexpr std::uint64_t kProgressStep = 262144;
// Files from this size on are read through a partner session as well as the worker's own.
constexpr std::uint64_t kShareFrom = 64u << 20;
// Requests kept in flight by a transfer.
constexpr std::size_t kDepth = 32;

enum : std::uint8_t {
  FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6,
  FXP_LSTAT = 7, FXP_OPENDIR = 11, FXP_READDIR = 12, FXP_REMOVE = 13, FXP_MKDIR = 14,
  FXP_RMDIR = 15, FXP_REALPATH = 16, FXP_STAT = 17, FXP_RENAME = 18, FXP_STATUS = 101,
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
      u32();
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

[[noreturn]] void fail_status(const SftpClient::Packet& p) {
  Reader r{p.body};
  std::uint32_t code = r.u32();
  std::string message = r.str();
  throw util::Error(std::string(status_name(code)) + ": " + message);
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

}  // namespace

// ---- the partner session ------------------------------------------------------------------

// A second connection to the host of a worker's own connection, with the same stored login and
// the host key the worker's connection showed, on a thread of its own (one thread owns each
// session). It is made when a large download first asks for it, runs the work posted to it one
// piece at a time, and closes with the worker's client. Any failure (a ProxyCommand in the way,
// connecting, logging in, a piece of work that throws) closes it for good: the worker's
// downloads then go on with their one session.
class SftpPartner {
 public:
  explicit SftpPartner(SshConnectTarget target)
      : target_(std::move(target)), thread_([this] { run(); }) {}
  ~SftpPartner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  SftpPartner(const SftpPartner&) = delete;
  SftpPartner& operator=(const SftpPartner&) = delete;

  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // Work for the partner's session once it is open; dropped when the partner fails first.
  void post(std::function<void(SftpClient&)> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (failed_ || stop_) return;
      jobs_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    jobs_.clear();
  }
  std::optional<std::function<void(SftpClient&)>> next() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (stop_) return std::nullopt;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }
  void run() {
    std::optional<SshConnection> connection;
    std::unique_ptr<SftpClient> client;
    try {
      // A ProxyCommand could ask its user for something a second time.
      if (proxy_command_applies(ssh_config_proxy_command(target_.host).proxy_command))
        throw util::Error("ProxyCommand");
      connection = ssh_connect(target_, false);
      client = SftpClient::open(*connection->session);
    } catch (...) {
      fail();
      return;
    }
    while (auto job = next()) {
      try {
        (*job)(*client);
      } catch (...) {
        fail();
        break;
      }
    }
    client.reset();
    connection->session->disconnect("sftp closed");
  }

  const SshConnectTarget target_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void(SftpClient&)>> jobs_;
  bool stop_ = false;
  bool failed_ = false;
  std::thread thread_;  // last: started once everything above is ready
};

// ---- the protocol -------------------------------------------------------------------------

std::unique_ptr<SftpClient> SftpClient::open(SshSession& session) {
  ssh_channel channel = ssh_channel_new(session.handle());
  if (!channel || ssh_channel_open_session(channel) != SSH_OK) {
    std::string text = ssh_get_error(session.handle());
    if (channel) ssh_channel_free(channel);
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
      throw util::Error(std::string("I/O: ") + ssh_get_error(session_.handle()));
    reply = read_packet();
  } catch (const util::Error& e) {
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

void SftpClient::read_exact(char* out, std::size_t size) {
  auto deadline = std::chrono::steady_clock::now() + kResponseLimit;
  std::size_t got = 0;
  while (got < size) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw util::Error("Timeout");
    int n = ssh_channel_read_timeout(channel_, out + got, static_cast<std::uint32_t>(size - got),
                                     0, static_cast<int>(std::min<long long>(left.count(), 500)));
    if (n == SSH_ERROR) throw util::Error(std::string("I/O: ") + ssh_get_error(session_.handle()));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_))
      throw util::Error("sender dropped");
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
  std::uint32_t id = next_id_++;
  store_u32(out_.data(), static_cast<std::uint32_t>(out_.size() - 4));
  out_[4] = static_cast<char>(type);
  store_u32(out_.data() + 5, id);
  std::size_t sent = 0;
  while (sent < out_.size()) {
    int n = ssh_channel_write(channel_, out_.data() + sent,
                              static_cast<std::uint32_t>(out_.size() - sent));
    if (n == SSH_ERROR) throw util::Error(std::string("I/O: ") + ssh_get_error(session_.handle()));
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

void SftpClient::expect_ok(std::uint32_t id) {
  Packet p = await(id);
  if (p.type != FXP_STATUS) unexpected();
  if (status_code(p) != FX_OK) fail_status(p);
}

SftpAttrs SftpClient::attrs_request(std::uint8_t type, const std::string& path) {
  Packet p = await(send(type, path_payload(path)));
  if (p.type == FXP_STATUS) fail_status(p);
  if (p.type != FXP_ATTRS) unexpected();
  Reader r{p.body};
  return r.attrs();
}

SftpAttrs SftpClient::stat(const std::string& path) { return attrs_request(FXP_STAT, path); }
SftpAttrs SftpClient::lstat(const std::string& path) { return attrs_request(FXP_LSTAT, path); }

std::string SftpClient::realpath(const std::string& path) {
  Packet p = await(send(FXP_REALPATH, path_payload(path)));
  if (p.type == FXP_STATUS) fail_status(p);
  if (p.type != FXP_NAME) unexpected();
  Reader r{p.body};
  if (r.u32() == 0) return "/";
  return r.str();
}

void SftpClient::mkdir(const std::string& path) {
  std::string payload = path_payload(path);
  put_u32(payload, 0);
  expect_ok(send(FXP_MKDIR, payload));
}
void SftpClient::rmdir(const std::string& path) { expect_ok(send(FXP_RMDIR, path_payload(path))); }
void SftpClient::remove(const std::string& path) {
  expect_ok(send(FXP_REMOVE, path_payload(path)));
}
void SftpClient::rename(const std::string& from, const std::string& to) {
  std::string payload = path_payload(from);
  put_str(payload, to);
  expect_ok(send(FXP_RENAME, payload));
}

std::string SftpClient::open_file(const std::string& path, std::uint32_t flags) {
  std::string payload = path_payload(path);
  put_u32(payload, flags);
  put_u32(payload, 0);
  Packet p = await(send(FXP_OPEN, payload));
  if (p.type == FXP_STATUS) fail_status(p);
  if (p.type != FXP_HANDLE) unexpected();
  Reader r{p.body};
  return r.str();
}

void SftpClient::close_handle(const std::string& handle) noexcept {
  try {
    await(send(FXP_CLOSE, path_payload(handle)));
  } catch (...) {
  }
}

std::vector<SftpEntry> SftpClient::list_dir(const std::string& dir) {
  Packet opened = await(send(FXP_OPENDIR, path_payload(dir)));
  if (opened.type == FXP_STATUS) fail_status(opened);
  if (opened.type != FXP_HANDLE) unexpected();
  std::string handle = Reader{opened.body}.str();
  std::vector<SftpEntry> entries;
  try {
    while (true) {
      Packet p = await(send(FXP_READDIR, path_payload(handle)));
      if (p.type == FXP_STATUS) {
        if (status_code(p) == FX_EOF) break;
        fail_status(p);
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

void SftpClient::offer_partner(std::function<std::unique_ptr<SftpPartner>()> make) {
  make_partner_ = std::move(make);
}

SftpPartner* SftpClient::partner() {
  if (!partner_ && make_partner_) {
    partner_ = make_partner_();
    make_partner_ = nullptr;
  }
  return partner_ && !partner_->failed() ? partner_.get() : nullptr;
}

// ---- pure helpers ---------------------------------------------------------------------------

std::string sftp_join_path(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  std::string base = dir;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

std::string sftp_mode_string(std::uint32_t permissions) {
  static const char letters[] = "rwxrwxrwx";
  std::string out(9, '-');
  for (int i = 0; i < 9; ++i)
    if (permissions & (0400u >> i)) out[static_cast<std::size_t>(i)] = letters[i];
  return out;
}

std::optional<std::optional<std::string>> sftp_parse_longname(const std::string& longname) {
  std::vector<std::string> fields;
  std::size_t i = 0;
  while (i < longname.size()) {
    while (i < longname.size() && std::isspace(static_cast<unsigned char>(longname[i]))) ++i;
    std::size_t start = i;
    while (i < longname.size() && !std::isspace(static_cast<unsigned char>(longname[i]))) ++i;
    if (i > start) fields.push_back(longname.substr(start, i - start));
  }
  if (fields.empty() || fields[0].size() < 10 ||
      std::string_view("-dlcbpsD").find(fields[0][0]) == std::string_view::npos)
    return std::nullopt;
  if (fields.size() < 2) return std::nullopt;
  std::string_view links = fields[1];
  if (!links.empty() && links[0] == '+') links.remove_prefix(1);
  if (links.empty() || links.size() > 20) return std::nullopt;
  unsigned __int128 value = 0;
  for (char c : links) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  if (fields.size() < 3) return std::optional<std::string>();
  return std::optional<std::string>(fields[2]);
}

bool sftp_entry_before(const SftpEntry& a, const SftpEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return util::unicode_lower(a.name) < util::unicode_lower(b.name);
}

std::string transfer_name(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  std::size_t cut = trimmed.find_last_of("/\\");
  std::string last = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  if (last.empty() || last == ".." || (last.size() == 2 && last[1] == ':')) return path;
  return last;
}

// ---- the work a worker serves ---------------------------------------------------------------

SftpListing sftp_list(SftpClient& sftp, const std::string& path) {
  SftpListing listing;
  listing.path = sftp.realpath(path.empty() || path == "." ? "." : path);
  listing.entries = sftp.list_dir(listing.path);
  std::stable_sort(listing.entries.begin(), listing.entries.end(), sftp_entry_before);
  return listing;
}

void sftp_remove_tree(SftpClient& sftp, const std::string& path) {
  if (!sftp.lstat(path).is_dir()) return sftp.remove(path);
  for (const SftpEntry& e : sftp.list_dir(path)) sftp_remove_tree(sftp, e.path);
  sftp.rmdir(path);
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One file's "ssh:transfer" events.
struct Progress {
  app::App& app;
  TransferEvent event;
  std::uint64_t last = 0;
  void update(std::uint64_t transferred) {
    event.transferred = transferred;
    if (transferred - last >= kProgressStep) {
      last = transferred;
      app.emit("ssh:transfer", json::encode(event));
    }
  }
  void finish(std::optional<std::string> error) {
    event.done = true;
    event.error = std::move(error);
    app.emit("ssh:transfer", json::encode(event));
  }
};

std::string local_error(int error) { return util::os_error_text(error); }

// The ranges of one download shared out between the sessions reading it: 4 MiB at a time up
// to the size the file had, then the rest to its end as one range; what a session that failed
// had claimed but not placed is handed out again first. A partner session joins while the
// download runs and leaves when it has no more ranges; the download's own session reads until
// the ranges are gone and every partner has left (settle), so the writer outlives them all.
class ReadShares {
 public:
  ReadShares(std::uint64_t size, util::ChunkWriter& writer, std::string remote)
      : size_(size), writer_(writer), remote_(std::move(remote)) {}

  std::optional<SftpRange> claim() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return std::nullopt;
    if (!unread_.empty()) {
      SftpRange r = unread_.back();
      unread_.pop_back();
      return r;
    }
    if (next_ < size_ && size_ - next_ > kShare) {
      SftpRange r{next_, next_ + kShare};
      next_ += kShare;
      return r;
    }
    if (tail_given_) return std::nullopt;
    tail_given_ = true;
    return SftpRange{next_, SftpRange::kToEnd};
  }
  void unread(SftpRange r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      unread_.push_back(r);
    }
    changed_.notify_all();
  }
  // For the download's own session once claim has run dry: waits until every partner has left
  // or handed ranges back; true when there are ranges to read again.
  bool settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return partners_ == 0 || (!unread_.empty() && !stopped_); });
    if (!unread_.empty() && !stopped_) return true;
    closed_ = true;
    return false;
  }
  // For a failed download: partners get no more ranges; waits until they have left.
  void stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    closed_ = true;
    changed_.wait(lock, [&] { return partners_ == 0; });
  }

  // Reads ranges on a partner session, when the download still runs. A failure is thrown
  // after the ranges it leaves unread are handed back.
  void help(SftpClient& sftp) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
      ++partners_;
    }
    struct Leave {
      ReadShares& shares;
      ~Leave() {
        {
          std::lock_guard<std::mutex> lock(shares.mutex_);
          --shares.partners_;
        }
        shares.changed_.notify_all();
      }
    } leave{*this};
    std::string handle = sftp.open_file(remote_, 0x01);
    std::vector<char> next;
    try {
      sftp.read_ranges(
          handle, [&] { return claim(); },
          [&](std::size_t size) {
            next = writer_.room(size);
            return next.data();
          },
          [&](std::uint64_t offset, std::size_t) { writer_.take(offset, std::move(next)); },
          [&](SftpRange r) { unread(r); });
    } catch (...) {
      sftp.close_handle(handle);
      throw;
    }
    sftp.close_handle(handle);
  }

 private:
  static constexpr std::uint64_t kShare = 4u << 20;
  const std::uint64_t size_;
  util::ChunkWriter& writer_;
  const std::string remote_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  bool tail_given_ = false;
  std::vector<SftpRange> unread_;
  int partners_ = 0;
  bool closed_ = false;  // no partner joins any more
  bool stopped_ = false;
};

void upload_path(app::App& app, SftpClient& sftp, const std::string& local,
                 const std::string& remote, std::set<std::pair<dev_t, ino_t>>& on_path) {
  struct stat info {};
  if (::stat(local.c_str(), &info) != 0) throw util::Error(local_error(errno));
  if (S_ISDIR(info.st_mode)) {
    // A link back to a folder already being uploaded would recurse without end.
    auto key = std::make_pair(info.st_dev, info.st_ino);
    if (on_path.count(key)) return;
    on_path.insert(key);
    try {
      sftp.mkdir(remote);
    } catch (const util::Error&) {
    }
    std::error_code ec;
    std::filesystem::directory_iterator it(local, ec), end;
    if (ec) throw util::Error(util::os_error_text(ec));
    for (; it != end; it.increment(ec)) {
      std::string name = util::to_valid_utf8(it->path().filename().string());
      if (name == ".DS_Store") continue;
      upload_path(app, sftp, it->path().string(), sftp_join_path(remote, name), on_path);
    }
    if (ec) throw util::Error(util::os_error_text(ec));
    on_path.erase(key);
    return;
  }
  Progress progress{app, {util::new_uuid_v4(), transfer_name(local), "upload", 0,
                          static_cast<std::uint64_t>(info.st_size), false, std::nullopt}};
  std::string handle = sftp.open_file(remote, 0x1A);
  Fd file(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    int error = errno;
    sftp.close_handle(handle);
    throw util::Error(local_error(error));
  }
  std::optional<std::string> failure;
  try {
    sftp.write_all(
        handle,
        [&](char* room, std::size_t size) {
          ssize_t n;
          do n = ::read(file.fd, room, size);
          while (n < 0 && errno == EINTR);
          if (n < 0) throw util::Error(local_error(errno));
          return static_cast<std::size_t>(n);
        },
        [&](std::uint64_t done) { progress.update(done); });
  } catch (const util::Error& e) {
    failure = e.what();
  }
  sftp.close_handle(handle);
  progress.finish(failure);
  if (failure) throw util::Error(*failure);
}

void download_path(app::App& app, SftpClient& sftp, const std::string& remote,
                   const std::string& local) {
  SftpAttrs kind = sftp.lstat(remote);
  if (kind.is_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(local, ec);
    if (ec) throw util::Error(util::os_error_text(ec));
    for (const SftpEntry& e : sftp.list_dir(remote)) {
      if (e.name.empty() || e.name == "." || e.name == ".." ||
          e.name.find_first_of("/\\:") != std::string::npos)
        throw util::Error("远程文件名不安全: " + e.name);
      std::string child = !local.empty() && local.back() == '/' ? local + e.name
                                                                : local + "/" + e.name;
      download_path(app, sftp, e.path, child);
    }
    return;
  }
  std::filesystem::path parent = std::filesystem::path(local).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw util::Error(util::os_error_text(ec));
  }
  Progress progress{app, {util::new_uuid_v4(), transfer_name(remote), "download", 0,
                          kind.size.value_or(0), false, std::nullopt}};
  std::string handle = sftp.open_file(remote, 0x01);
  Fd file(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) {
    int error = errno;
    sftp.close_handle(handle);
    throw util::Error(local_error(error));
  }
  std::optional<std::string> failure;
  {
    // Progress counts the bytes written to the file; the writer is gone (its last chunks
    // written) before the final event.
    util::ChunkWriter writer(file.fd, [&](std::uint64_t done) { progress.update(done); });
    auto shares = std::make_shared<ReadShares>(kind.size.value_or(0), writer, remote);
    // No partner touches the writer once the download is over, however it ends.
    struct Stop {
      ReadShares& shares;
      ~Stop() { shares.stop(); }
    } stop{*shares};
    // A large file is shared with a partner session when there is one: the one session's
    // thread, and the server's one process per connection, each spend about as long on every
    // byte as the transfer takes.
    if (kind.size.value_or(0) >= kShareFrom) {
      if (SftpPartner* partner = sftp.partner())
        partner->post([shares](SftpClient& other) { shares->help(other); });
    }
    std::vector<char> next;
    try {
      do {
        sftp.read_ranges(
            handle, [&] { return shares->claim(); },
            [&](std::size_t size) {
              next = writer.room(size);
              return next.data();
            },
            [&](std::uint64_t offset, std::size_t) { writer.take(offset, std::move(next)); },
            [](SftpRange) {});
      } while (shares->settle());
      writer.finish();
    } catch (const util::Error& e) {
      failure = e.what();
    }
  }
  sftp.close_handle(handle);
  progress.finish(failure);
  if (failure) throw util::Error(*failure);
}

}  // namespace

void sftp_upload(app::App& app, SftpClient& sftp, const std::string& local_path,
                 const std::string& remote_path) {
  std::set<std::pair<dev_t, ino_t>> on_path;
  upload_path(app, sftp, local_path, remote_path, on_path);
}

void sftp_download(app::App& app, SftpClient& sftp, const std::string& remote_path,
                   const std::string& local_path) {
  download_path(app, sftp, remote_path, local_path);
}

// ---- workers --------------------------------------------------------------------------------

using Job = std::function<void(SftpClient&)>;

struct SftpWorkers::Worker {
  std::uint64_t id = 0;
  std::string key;
  std::string fingerprint;  // of an own connection; empty for a terminal's
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool closed = false;
  bool stop = false;
  std::atomic<bool> done{false};  // the thread has left everything shared behind
  std::thread thread;

  bool send(Job job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return false;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  // The next job, or none after the idle limit or a stop.
  std::optional<Job> next() {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait_for(lock, kIdleLimit, [&] { return stop || !jobs.empty(); });
    if (stop || jobs.empty()) {
      closed = true;
      return std::nullopt;
    }
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
  void finish() {
    std::deque<Job> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      dropped.swap(jobs);
    }
  }
};

SftpWorkers& SftpWorkers::of(app::App& app) {
  bool fresh = !app.has_state<SftpWorkers>();
  SftpWorkers& workers = app.state_or_make<SftpWorkers>();
  if (fresh) app.on_shutdown([&workers] { workers.stop_all(); });
  return workers;
}

SftpWorkers::~SftpWorkers() { stop_all(); }

void SftpWorkers::stop_all() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all.swap(all_);
    workers_.clear();
  }
  for (auto& w : all) {
    {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->stop = true;
    }
    w->wake.notify_all();
    if (w->thread.joinable()) w->thread.join();
  }
}

std::shared_ptr<SftpWorkers::Worker> SftpWorkers::find(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = workers_.find(key);
  return it == workers_.end() ? nullptr : it->second;
}

void SftpWorkers::put(const std::string& key, std::shared_ptr<Worker> worker) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(all_, [](const std::shared_ptr<Worker>& w) {
    if (!w->done || !w->thread.joinable()) return false;
    w->thread.join();
    return true;
  });
  all_.push_back(worker);
  workers_[key] = std::move(worker);
}

void SftpWorkers::remove(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  workers_.erase(key);
}

void SftpWorkers::remove_if(const std::string& key, std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = workers_.find(key);
  if (it != workers_.end() && it->second->id == id) workers_.erase(it);
}

std::uint64_t SftpWorkers::next_id() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_++;
}

namespace {

// Runs work on the terminal's own thread (the one that owns its SSH session) and waits.
void on_shell(const std::shared_ptr<ShellQueue>& queue,
              std::function<void(SshSession&)> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  bool sent = queue->send(ShellOpenSftp{[work = std::move(work), done](SshSession& s) {
    try {
      work(s);
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }});
  if (!sent) throw util::Error("终端已断开");
  try {
    finished.get();
  } catch (const std::future_error&) {
    throw util::Error("终端已断开");
  }
}

std::shared_ptr<SftpWorkers::Worker> open_worker(app::App& app, const std::string& host_id,
                                                 bool trust_changed,
                                                 const std::optional<std::string>& shell_id) {
  SftpWorkers& workers = SftpWorkers::of(app);
  auto worker = std::make_shared<SftpWorkers::Worker>();
  if (shell_id) {
    auto queue = SshShellRegistry::of(app).find(*shell_id);
    if (!queue) throw util::Error("终端已断开");
    auto client = std::make_shared<std::unique_ptr<SftpClient>>();
    on_shell(queue, [client](SshSession& s) { *client = SftpClient::open(s); });
    worker->key = "shell:" + *shell_id;
    worker->id = workers.next_id();
    worker->thread = std::thread([worker, queue, client, &workers] {
      while (auto job = worker->next()) {
        try {
          on_shell(queue, [client, &job](SshSession&) { (*job)(**client); });
        } catch (...) {
          // The job answers its own caller; a gone terminal drops it unanswered.
        }
      }
      worker->finish();
      // The channel belongs to the terminal's session: let it go there, or with the session.
      try {
        on_shell(queue, [client](SshSession&) { client->reset(); });
      } catch (...) {
        // The terminal's session is gone, and the channel with it: only the client is freed.
        if (*client) (*client)->forget_channel();
        client->reset();
      }
      workers.remove_if(worker->key, worker->id);
      worker->done = true;
    });
    workers.put(worker->key, worker);
    return worker;
  }
  SshConnectTarget target =
      app::run_blocking(app, [&] { return HostBook::of(app).get_host(host_id); });
  SshConnection connection = ssh_connect(target, trust_changed);
  if (target.id) {
    try {
      app::run_blocking(
          app, [&] { HostBook::of(app).set_fingerprint(*target.id, connection.fingerprint); });
    } catch (...) {
    }
  }
  auto client = std::shared_ptr<SftpClient>(SftpClient::open(*connection.session));
  if (!connection.session->via_proxy()) {
    SshConnectTarget same = target;
    same.fingerprint = connection.fingerprint;
    client->offer_partner([same] { return std::make_unique<SftpPartner>(same); });
  }
  auto session = std::make_shared<SshConnection>(std::move(connection));
  worker->key = host_id;
  worker->fingerprint = session->fingerprint;
  worker->id = workers.next_id();
  worker->thread = std::thread([worker, session, client, &workers]() mutable {
    while (auto job = worker->next()) (*job)(*client);
    worker->finish();
    client.reset();
    session->session->disconnect("sftp closed");
    session.reset();
    workers.remove_if(worker->key, worker->id);
    worker->done = true;
  });
  workers.put(worker->key, worker);
  return worker;
}

// A reused connection passed its host-key check when it was made; the host's pinned key may
// have changed since (another connection accepted a new key), so it is compared again.
void check_reused_key(app::App& app, const std::string& host_id, bool trust_changed,
                      const SftpWorkers::Worker& worker) {
  SshConnectTarget target =
      app::run_blocking(app, [&] { return HostBook::of(app).get_host(host_id); });
  if (!target.fingerprint || target.fingerprint->empty() ||
      *target.fingerprint == worker.fingerprint)
    return;
  if (!trust_changed) throw util::Error("HOST_KEY_CHANGED:" + worker.fingerprint);
  app::run_blocking(app, [&] { HostBook::of(app).set_fingerprint(host_id, worker.fingerprint); });
}

}  // namespace

void sftp_request(app::App& app, const std::string& host_id, bool trust_changed,
                  const std::optional<std::string>& session_id, Job work) {
  std::optional<std::string> shell_id;
  if (session_id) {
    SshShellRegistry& shells = SshShellRegistry::of(app);
    for (int attempt = 0; attempt < 60; ++attempt) {
      if (shells.find(*session_id)) {
        shell_id = session_id;
        break;
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  std::string key = shell_id ? "shell:" + *shell_id : host_id;
  SftpWorkers& workers = SftpWorkers::of(app);
  auto worker = workers.find(key);
  if (worker && !worker->is_closed()) {
    if (!shell_id) check_reused_key(app, host_id, trust_changed, *worker);
  } else {
    worker = open_worker(app, host_id, trust_changed, shell_id);
  }
  auto reply = std::make_shared<std::promise<void>>();
  auto answer = reply->get_future();
  bool sent = worker->send([work = std::move(work), reply](SftpClient& sftp) {
    try {
      work(sftp);
      reply->set_value();
    } catch (...) {
      reply->set_exception(std::current_exception());
    }
  });
  if (!sent) {
    workers.remove(host_id);
    throw util::Error("SFTP 连接已断开");
  }
  try {
    answer.get();
  } catch (const std::future_error&) {
    throw util::Error("SFTP 没有返回结果");
  }
}

}  // namespace halcyra::ssh_client
