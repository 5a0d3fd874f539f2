#include "features/ssh_client/older_copies.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/ssh_client/sftp.hpp"
#include "json/record.hpp"
#include "util/shown_name.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/hash.hpp"

namespace halcyra::ssh_client {

// A kept copy's record: whose file it is and how large the two contents are.
struct KeptCopyRecord {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string path;
  std::uint64_t older_size = 0;
  std::uint64_t newer_size = 0;
  // The digests of the new content's chunks (16 hex digits each); none in a record an earlier
  // build wrote, whose file cannot be told from a changed one.
  std::optional<std::string> newer_digests;
};

}  // namespace halcyra::ssh_client

HALCYRA_RECORD(halcyra::ssh_client::KeptCopyRecord, "KeptCopyRecord", field("host", &T::host),
               field("port", &T::port), field("username", &T::username), field("path", &T::path),
               field("olderSize", &T::older_size), field("newerSize", &T::newer_size),
               field("newerDigests", &T::newer_digests));

namespace halcyra::ssh_client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopySuffix = ".older";
constexpr const char* kRecordSuffix = ".json";
constexpr const char* kAsideSuffix = ".aside";

void remove_quietly(const fs::path& file) noexcept {
  std::error_code ignored;
  fs::remove(file, ignored);
}

void flush_folder(const fs::path& folder) {
  util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::string kept_copy_name(const SshServer& server, const std::string& path) {
  std::string name = server.username + "@" + server.host + "-" + std::to_string(server.port) + "-";
  for (char c : path) {
    if (c == '/') name += "%2F";
    else if (c == '%') name += "%25";
    else if (static_cast<unsigned char>(c) < 0x20) name += "%" + std::to_string(c);
    else name += c;
  }
  // Within a file name's 255 bytes with its suffix; a longer one keeps its head and a hash.
  if (name.size() > 200) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "~%016llx",
                  static_cast<unsigned long long>(util::fnv1a_64(name)));
    name = name.substr(0, 180) + hash;
  }
  return name;
}

KeptOlderCopies& KeptOlderCopies::of(app::App& app) {
  return app.state_or_make<KeptOlderCopies>(app.paths().data_dir() / "ssh" / "older-copies");
}

fs::path KeptOlderCopies::ready_folder() {
  app::create_private_folder(folder_.parent_path());
  app::create_private_folder(folder_);
  return folder_;
}

bool KeptOlderCopies::take_live(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.insert(name).second;
}

void KeptOlderCopies::drop_live(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(name);
}

KeptOlderCopies::Kept KeptOlderCopies::keep(const SshServer& server, const std::string& path,
                                            const fs::path& made, std::uint64_t older_size,
                                            std::uint64_t newer_size,
                                            const std::vector<std::uint64_t>& newer_digests) {
  Kept kept;
  kept.name = kept_copy_name(server, path);
  if (!take_live(kept.name)) throw util::Error("另一个上传正在原位写入此远程文件: " + path);
  kept.copy = folder_ / (kept.name + kCopySuffix);
  const fs::path record = folder_ / (kept.name + kRecordSuffix);
  try {
    // A copy and record an earlier upload left are put back before any upload opens the file
    // (each session's first work), so what stands here now is no longer needed.
    if (::rename(made.c_str(), kept.copy.c_str()) != 0) throw util::FileError(errno);
    flush_folder(folder_);
    std::string digests;
    digests.reserve(newer_digests.size() * 16);
    for (std::uint64_t d : newer_digests) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d));
      digests += hex;
    }
    // The path in its display form: JSON holds text, and the server's bytes come back whole.
    const KeptCopyRecord entry{server.host,  server.port, server.username, util::shown_name(path),
                               older_size,   newer_size,  std::move(digests)};
    // A record an earlier upload set aside is of an older content no longer wanted.
    remove_quietly(folder_ / (kept.name + kAsideSuffix));
    util::replace_file_atomically(record, json::dump(json::encode(entry)),
                                  util::ReplaceOptions{.owner_only = true});
    kept.record = util::open_regular_file(record, O_RDONLY);
    ::flock(kept.record.get(), LOCK_EX | LOCK_NB);
  } catch (const std::exception& e) {
    remove_quietly(kept.copy);
    remove_quietly(record);
    drop_live(kept.name);
    throw util::Error(std::string("无法保存远程文件的原内容: ") + app::failure_text(e));
  }
  return kept;
}

void KeptOlderCopies::done(Kept& kept) noexcept {
  if (kept.name.empty()) return;
  remove_quietly(kept.copy);
  remove_quietly(folder_ / (kept.name + kRecordSuffix));
  kept.record.reset();
  drop_live(kept.name);
  kept.name.clear();
}

void KeptOlderCopies::release(Kept& kept) noexcept {
  if (kept.name.empty()) return;
  kept.record.reset();
  drop_live(kept.name);
  kept.name.clear();
}

namespace {

// Writes the whole copy into the remote file opened with TRUNC, checked: no SETSTAT needed.
void write_back(SftpClient& sftp, const std::string& path, const fs::path& copy) {
  util::UniqueFd fd = util::open_regular_file(copy, O_RDONLY);
  const std::string handle = sftp.open_file(path, 0x12);
  try {
    off_t at = 0;
    sftp.write_all(
        handle,
        [&](char* room, std::size_t want) {
          ssize_t n;
          do n = ::pread(fd.get(), room, want, at);
          while (n < 0 && errno == EINTR);
          if (n < 0) throw util::Error(util::os_error_text(errno));
          at += n;
          return static_cast<std::size_t>(n);
        },
        [](std::uint64_t) {});
  } catch (...) {
    sftp.close_handle(handle);
    throw;
  }
  sftp.close_checked(handle);
}

// Whether the remote file (of size) is still what the interrupted upload can have left: its
// first chunks the new content's (their digests), the rest the older content's bytes, up to
// the older size; or the new content's first chunks alone (a cut, or a rewrite with TRUNC); or
// the older content's first bytes alone (an undo cut short). Reads the whole file once.
bool still_as_left(SftpClient& sftp, const std::string& path, std::uint64_t size,
                   const KeptCopyRecord& entry, int copy_fd) {
  if (!entry.newer_digests || entry.newer_digests->size() % 16 != 0) return false;
  const std::string& hex = *entry.newer_digests;
  const std::uint64_t chunks = (size + kKeptChunk - 1) / kKeptChunk;
  // Per chunk of the remote file: 1 the new content's, 2 the older's, 3 both.
  std::vector<std::uint8_t> match(static_cast<std::size_t>(chunks), 0);
  std::map<std::uint64_t, std::pair<std::string, std::uint64_t>> filling;  // chunk: bytes, got
  auto length_of = [&](std::uint64_t index) {
    return std::min<std::uint64_t>(kKeptChunk, size - index * kKeptChunk);
  };
  auto judge = [&](std::uint64_t index, const std::string& bytes) {
    std::uint8_t m = 0;
    const std::uint64_t at = index * kKeptChunk;
    if (index < hex.size() / 16 &&
        bytes.size() == std::min<std::uint64_t>(kKeptChunk, entry.newer_size - at)) {
      char digest[17];
      std::snprintf(digest, sizeof digest, "%016llx",
                    static_cast<unsigned long long>(util::fnv1a_64(bytes)));
      if (hex.compare(static_cast<std::size_t>(index * 16), 16, digest) == 0) m |= 1;
    }
    if (at + bytes.size() <= entry.older_size) {
      std::string older(bytes.size(), '\0');
      if (::pread(copy_fd, older.data(), older.size(), static_cast<off_t>(at)) ==
              static_cast<ssize_t>(older.size()) &&
          older == bytes)
        m |= 2;
    }
    match[static_cast<std::size_t>(index)] = m;
  };
  if (size > 0) {
    const std::string handle = sftp.open_file(path, 0x01);
    std::uint64_t next = 0;
    std::vector<char> room;
    try {
      sftp.read_ranges(
          handle,
          [&]() -> std::optional<SftpRange> {
            if (next >= chunks) return std::nullopt;
            const SftpRange r{next * kKeptChunk, next * kKeptChunk + length_of(next)};
            ++next;
            return r;
          },
          [&](std::size_t want) {
            room.resize(want);
            return room.data();
          },
          [&](std::uint64_t offset, std::size_t got) {
            const std::uint64_t index = offset / kKeptChunk;
            auto& [bytes, filled] = filling[index];
            if (bytes.empty()) bytes.assign(static_cast<std::size_t>(length_of(index)), '\0');
            std::memcpy(bytes.data() + (offset - index * kKeptChunk), room.data(), got);
            filled += got;
            if (filled >= bytes.size()) {
              judge(index, bytes);
              filling.erase(index);
            }
          },
          [](SftpRange) {});
    } catch (...) {
      sftp.close_handle(handle);
      throw;
    }
    sftp.close_handle(handle);
    // A file that ended before its size (changed while read) is not the one judged.
    if (!filling.empty()) return false;
  }
  std::uint64_t newer_run = 0;
  while (newer_run < chunks && (match[static_cast<std::size_t>(newer_run)] & 1)) ++newer_run;
  bool older_rest = true, older_all = true;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const bool older = match[static_cast<std::size_t>(i)] & 2;
    if (i >= newer_run) older_rest = older_rest && older;
    older_all = older_all && older;
  }
  if (older_all) return size <= entry.older_size;  // the older content, or its first bytes
  if (!older_rest) return false;
  // The new content's first chunks alone, or followed by the older content to its end.
  return newer_run == chunks || size == entry.older_size;
}

}  // namespace

std::vector<std::string> KeptOlderCopies::put_back(SftpClient& sftp) {
  std::vector<std::string> restored;
  std::vector<fs::path> records, copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kRecordSuffix) records.push_back(it->path());
    if (it->path().extension() == kCopySuffix) copies.push_back(it->path());
  }
  const SshServer& server = sftp.server();
  for (const fs::path& record_path : records) {
    const std::string name = record_path.stem().string();
    if (!take_live(name)) continue;  // an upload of this process is writing it now
    struct Release {
      KeptOlderCopies& book;
      const std::string& name;
      ~Release() { book.drop_live(name); }
    } release{*this, name};
    util::UniqueFd held;
    KeptCopyRecord entry;
    try {
      held = util::open_regular_file(record_path, O_RDONLY);
      if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // another process's, live
      entry = json::decode_text<KeptCopyRecord>(util::read_all(held.get(), std::size_t{1} << 28));
      entry.path = util::name_from_shown(entry.path);
    } catch (const std::exception&) {
      continue;
    }
    if (SshServer{entry.host, entry.port, entry.username} != server) continue;
    const fs::path copy = folder_ / (name + kCopySuffix);
    const std::string shown = util::shown_name(entry.path);
    // A file that is no longer the mix the upload left: the user's since. It stays, and so does
    // the copy; the record is set aside, so no later session looks at the file again.
    auto set_aside = [&](const std::string& why) {
      const fs::path aside = folder_ / (name + kAsideSuffix);
      std::error_code ignored;
      fs::rename(record_path, aside, ignored);
      app::log::warn("ssh 远程文件 " + shown + " " + why + "，未放回原内容；原内容保存在 " +
                     copy.string() + "，记录已移到 " + aside.string());
    };
    std::error_code size_ec;
    const auto copy_size = fs::file_size(copy, size_ec);
    if (size_ec || copy_size != entry.older_size) {
      // No whole copy beside it: nothing to put back (the record alone says nothing).
      remove_quietly(record_path);
      continue;
    }
    try {
      SftpAttrs now = sftp.lstat(entry.path);
      if (!now.is_regular()) {
        set_aside("已不是普通文件");
        continue;
      }
      const std::uint64_t size = now.size.value_or(0);
      util::UniqueFd copy_fd = util::open_regular_file(copy, O_RDONLY);
      if (size > std::max(entry.older_size, entry.newer_size) ||
          !still_as_left(sftp, entry.path, size, entry, copy_fd.get())) {
        set_aside("已不是中断的上传留下的样子（上传后被改动过）");
        continue;
      }
      write_back(sftp, entry.path, copy);
    } catch (const SftpStatusError& e) {
      if (e.code() == SftpStatusError::kNoSuchFile) {
        set_aside("已不存在");
        continue;
      }
      app::log::warn("ssh 无法放回 " + shown + " 的原内容（保存在 " + copy.string() +
                     "）: " + e.what());
      continue;
    } catch (const util::FileError& e) {
      app::log::warn("ssh 无法读取 " + shown + " 的原内容副本 " + copy.string() + ": " + e.what());
      continue;
    }
    // A failure of the connection itself goes on up: the next session tries again.
    remove_quietly(copy);
    remove_quietly(record_path);
    app::log::info("ssh 已放回 " + shown + " 上传前的原内容（上次原位上传被中断）");
    restored.push_back(entry.path);
  }
  // A copy named but never recorded (a kill between the two) was never needed.
  for (const fs::path& copy : copies) {
    const std::string name = copy.stem().string();
    if (fs::exists(folder_ / (name + kRecordSuffix), ec) ||
        fs::exists(folder_ / (name + kAsideSuffix), ec) || !take_live(name))
      continue;
    remove_quietly(copy);
    drop_live(name);
  }
  return restored;
}

}  // namespace halcyra::ssh_client
