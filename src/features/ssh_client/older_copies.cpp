#include "features/ssh_client/older_copies.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/log.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/ssh_client/sftp.hpp"
#include "json/record.hpp"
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
};

}  // namespace halcyra::ssh_client

HALCYRA_RECORD(halcyra::ssh_client::KeptCopyRecord, "KeptCopyRecord", field("host", &T::host),
               field("port", &T::port), field("username", &T::username), field("path", &T::path),
               field("olderSize", &T::older_size), field("newerSize", &T::newer_size));

namespace halcyra::ssh_client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCopySuffix = ".older";
constexpr const char* kRecordSuffix = ".json";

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
                                            std::uint64_t newer_size) {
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
    const KeptCopyRecord entry{server.host, server.port, server.username, path, older_size,
                               newer_size};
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

// Writes the copy over the remote file and cuts the file to the copy's size, checked.
void write_back(SftpClient& sftp, const std::string& path, const fs::path& copy,
                std::uint64_t size) {
  util::UniqueFd fd = util::open_regular_file(copy, O_RDONLY);
  const std::string handle = sftp.open_file(path, 0x02);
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
    sftp.fsetstat(handle, SftpSetAttrs{size, std::nullopt, std::nullopt});
  } catch (...) {
    sftp.close_handle(handle);
    throw;
  }
  sftp.close_checked(handle);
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
      entry = json::decode_text<KeptCopyRecord>(util::read_all(held.get(), 1 << 16));
    } catch (const std::exception&) {
      continue;
    }
    if (SshServer{entry.host, entry.port, entry.username} != server) continue;
    const fs::path copy = folder_ / (name + kCopySuffix);
    std::error_code size_ec;
    const auto copy_size = fs::file_size(copy, size_ec);
    if (size_ec || copy_size != entry.older_size) {
      // No whole copy beside it: nothing to put back (the record alone says nothing).
      remove_quietly(record_path);
      continue;
    }
    try {
      SftpAttrs now = sftp.lstat(entry.path);
      if (!now.is_regular() ||
          now.size.value_or(0) > std::max(entry.older_size, entry.newer_size)) {
        app::log::warn("ssh 远程文件 " + entry.path + " 已不是中断的上传留下的样子，原内容仍保存在 " +
                       copy.string());
        continue;
      }
      write_back(sftp, entry.path, copy, entry.older_size);
    } catch (const SftpStatusError& e) {
      app::log::warn("ssh 无法放回 " + entry.path + " 的原内容（保存在 " + copy.string() +
                     "）: " + e.what());
      continue;
    }
    // A failure of the connection itself goes on up: the next session tries again.
    remove_quietly(copy);
    remove_quietly(record_path);
    app::log::info("ssh 已放回 " + entry.path + " 上传前的原内容（上次原位上传被中断）");
    restored.push_back(entry.path);
  }
  // A copy named but never recorded (a kill between the two) was never needed.
  for (const fs::path& copy : copies) {
    const std::string name = copy.stem().string();
    if (fs::exists(folder_ / (name + kRecordSuffix), ec) || !take_live(name)) continue;
    remove_quietly(copy);
    drop_live(name);
  }
  return restored;
}

}  // namespace halcyra::ssh_client
