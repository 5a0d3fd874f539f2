// Uploads and downloads of files and folders, with their "ssh:transfer" progress events; a
// large download shares its ranges out with the worker's partner session.
#include "features/ssh_client/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "features/ssh_client/older_copies.hpp"
#include "features/ssh_client/remote_temporaries.hpp"
#include "features/ssh_client/sftp_internal.hpp"
#include "util/shown_name.hpp"
#include "util/chunk_writer.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/files_open.hpp"
#include "util/files_scratch.hpp"
#include "util/hash.hpp"

namespace halcyra::ssh_client {

std::string transfer_name(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  std::size_t cut = trimmed.find_last_of("/\\");
  std::string last = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
  if (last.empty() || last == ".." || (last.size() == 2 && last[1] == ':')) return path;
  return last;
}

namespace {

constexpr std::uint64_t kProgressStep = 262144;
// Files from this size on are read through a partner session as well as the worker's own.
constexpr std::uint64_t kShareFrom = 64u << 20;
constexpr const char* kRemoteChanged = "远程文件在传输中被修改";
constexpr const char* kLocalChanged = "本地文件在传输中被修改";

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

  // Hands bytes read at offset to the writer and notes them as read.
  void place(std::uint64_t offset, std::vector<char> bytes) {
    const std::uint64_t end = offset + bytes.size();
    writer_.take(offset, std::move(bytes));
    std::lock_guard<std::mutex> lock(mutex_);
    auto after = read_.upper_bound(offset);
    if (after != read_.begin() && std::prev(after)->second >= offset) {
      auto before = std::prev(after);
      before->second = std::max(before->second, end);
      after = before;
    } else {
      after = read_.emplace(offset, end).first;
    }
    // Later parts the grown one now reaches are merged into it.
    for (auto next = std::next(after); next != read_.end() && next->first <= after->second;) {
      after->second = std::max(after->second, next->second);
      next = read_.erase(next);
    }
  }
  // The length of what was read when it is one run from the file's start, with no gap (an
  // end seen part-way would leave one before the bytes read ahead of it); none otherwise.
  std::optional<std::uint64_t> read_from_start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_.empty()) return 0;
    if (read_.size() != 1 || read_.begin()->first != 0) return std::nullopt;
    return read_.begin()->second;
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
          [&](std::uint64_t offset, std::size_t) { place(offset, std::move(next)); },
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
  std::map<std::uint64_t, std::uint64_t> read_;  // the parts placed: start to end, merged
  int partners_ = 0;
  bool closed_ = false;  // no partner joins any more
  bool stopped_ = false;
};

// The file an upload writes: the remote path, or the file a link there names (the server's
// realpath), so the link stays and the file the user meant gets the bytes; the older file's
// attributes, none for a new file. A dangling link, or one to something that is not a regular
// file, is refused.
struct UploadTarget {
  std::string path;
  std::optional<SftpAttrs> old;
};

// Why a link's file cannot be reached: the chain of links followed (READLINK) until it
// names nothing, or comes back to a link it passed (or goes on past 40 links), a loop.
std::string unreachable_link(SftpClient& sftp, const std::string& remote) {
  const std::string dangling = "远程链接指向的文件不存在: " + util::shown_name(remote);
  std::set<std::string> passed;
  std::string at = remote;
  for (int hop = 0; hop < 40; ++hop) {
    if (!passed.insert(at).second) break;
    try {
      if (!sftp.lstat(at).is_link()) return dangling;
      const std::string to = sftp.readlink(at);
      if (to.empty()) return dangling;
      const std::size_t cut = at.find_last_of('/');
      const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : at.substr(0, cut);
      at = to[0] == '/' ? to : sftp_join_path(folder, to);
    } catch (const SftpStatusError&) {
      return dangling;
    }
  }
  return "远程链接成环，指不到任何文件: " + util::shown_name(remote);
}

// A status the server gives for anything it cannot do ("Failure": OpenSSH's for a full disk)
// said as a full disk where the server's statvfs says the folder has no room left.
std::string failure_text(SftpClient& sftp, const util::Error& e, const std::string& path) {
  const auto* status = dynamic_cast<const SftpStatusError*>(&e);
  if (!status || status->code() != SftpStatusError::kFailure) return e.what();
  std::optional<std::uint64_t> free;
  try {
    const std::size_t cut = path.find_last_of('/');
    free = sftp.free_bytes(cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut));
  } catch (const util::Error&) {
  }
  if (!free || *free >= (1u << 20)) return e.what();
  return "远程磁盘已满（剩余 " + std::to_string(*free) + " 字节）: " + util::shown_name(path) + ": " +
         e.what();
}

UploadTarget resolve_upload_target(SftpClient& sftp, const std::string& remote) {
  UploadTarget target{remote, std::nullopt};
  std::optional<SftpAttrs> seen;
  try {
    seen = sftp.lstat(remote);
  } catch (const util::Error&) {
    // No older file: the new one gets the server's default mode.
    return target;
  }
  if (seen->is_link()) {
    try {
      target.path = sftp.realpath(remote);
      seen = sftp.stat(target.path);
    } catch (const SftpStatusError&) {
      throw util::Error(unreachable_link(sftp, remote));
    }
    if (!seen->is_regular())
      throw util::Error("远程链接指向的不是普通文件: " + util::shown_name(remote));
  }
  if (seen->is_dir()) throw util::Error("Failure: Is a directory");
  target.old = seen;
  return target;
}

// An upload's file on the server under a temporary name beside its target (the same name
// form as local replacements), renamed over the target once whole; removed when never
// committed (an upload the back end's end stopped included, while its session is open). The
// older file's permission bits are set on it once it is made (whatever the server's umask),
// and its owner and group where the server lets the login give them (keeps_attributes). A
// folder that takes no new file leaves it unmade (made false). The temporary is recorded in
// the data folder before it is made and the record goes once it is renamed or removed, so one
// that a killed back end (or a cut connection) leaves is removed at the next session to the
// server.
struct RemoteReplacement {
  SftpClient& sftp;
  std::string target;
  std::string temporary;
  std::string handle;
  std::optional<RecordedTemporary> record;
  bool open = false;
  bool keeps_attributes = true;

  RemoteReplacement(app::App& app, SftpClient& client, const UploadTarget& to)
      : sftp(client), target(to.path) {
    std::optional<std::uint32_t> mode;
    if (to.old && to.old->permissions) mode = *to.old->permissions & 07777;
    const std::size_t cut = target.find_last_of('/');
    const std::string folder = cut == std::string::npos ? "" : target.substr(0, cut + 1);
    const std::string name = cut == std::string::npos ? target : target.substr(cut + 1);
    RemoteTemporaries& book = RemoteTemporaries::of(app);
    for (int attempt = 0;; ++attempt) {
      temporary = folder + "." + name.substr(0, 255 - 14) + ".tmp-" + util::new_uuid_v4().substr(0, 8);
      record.emplace(book, sftp.server(), temporary);
      try {
        handle = sftp.open_file(temporary, 0x2A, mode);  // write, create, exclusive
        open = true;
        break;
      } catch (const SftpStatusError& e) {
        // Refused, so not made (a file of that name may be someone else's): nothing to remove.
        record->done();
        record.reset();
        temporary.clear();
        // A folder the login may not add to: an older file is written in place, if at all;
        // a new one cannot be made there, which is said of the file asked for.
        if (e.code() == SftpStatusError::kPermissionDenied) {
          if (to.old) return;
          throw SftpStatusError(e.code(), "Permission denied: " + util::shown_name(target));
        }
        if (attempt == 3) throw;
      } catch (const util::Error&) {
        // No answer: it may have been made, so its record stays for the next session.
        record.reset();
        temporary.clear();
        if (attempt == 3) throw;
      }
    }
    if (!to.old) return;
    try {
      keep_attributes(*to.old, mode);
    } catch (...) {
      give_up();  // a constructor that throws has no destructor run
      throw;
    }
  }
  ~RemoteReplacement() { give_up(); }
  bool made() const { return !temporary.empty(); }
  // The temporary goes (unless renamed): its handle closed, the file removed.
  void give_up() {
    if (open) sftp.close_handle(handle);
    open = false;
    if (temporary.empty()) return;
    try {
      sftp.remove(temporary);
      record->done();
    } catch (const util::Error&) {
      // Still there, as far as is known: the record stays for the next session.
    }
    temporary.clear();
  }
  void commit() {
    open = false;
    sftp.close_checked(handle);
    sftp.replace(temporary, target);
    temporary.clear();
    record->done();
  }

 private:
  // The owner and group first (a change of them clears the set-id bits), then the mode; each
  // only where the temporary was not made so (the mode given with OPEN, under the server's
  // umask), FSETSTAT or else SETSTAT, so a server refusing both still keeps what OPEN gave.
  void keep_attributes(const SftpAttrs& old, std::optional<std::uint32_t> mode) {
    auto made_as = [&]() -> std::optional<SftpAttrs> {
      try {
        return sftp.fstat(handle);
      } catch (const SftpStatusError&) {
        return std::nullopt;
      }
    };
    std::optional<SftpAttrs> made = made_as();
    if (old.uid && old.gid && (!made || made->uid != old.uid || made->gid != old.gid)) {
      try {
        sftp.set_attributes(handle, SftpSetAttrs{std::nullopt, std::pair{*old.uid, *old.gid}, {}});
        made = made_as();
      } catch (const SftpStatusError&) {
        lost.push_back("属主和属组");
      }
    }
    if (mode && (!made || !made->permissions || (*made->permissions & 07777) != *mode)) {
      try {
        sftp.set_attributes(handle, SftpSetAttrs{std::nullopt, std::nullopt, mode});
      } catch (const SftpStatusError&) {
        lost.push_back("权限");
      }
    }
    keeps_attributes = lost.empty();
  }

 public:
  // What of the older file the temporary could not be given ("属主和属组", "权限").
  std::vector<std::string> lost;
};

// Reads up to size bytes at the file's offset, as many as there are: short only at its end,
// so every WRITE of an upload but its last covers one whole chunk of the file.
std::size_t read_up_to(int fd, char* room, std::size_t size, off_t at) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, room + got, size - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw util::Error(local_error(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Writes the first size bytes of the local file into the remote handle from its start.
void write_whole(SftpClient& sftp, const std::string& handle, int fd, std::uint64_t size) {
  std::uint64_t at = 0;
  sftp.write_all(
      handle,
      [&](char* room, std::size_t want) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - at));
        const std::size_t got = read_up_to(fd, room, n, static_cast<off_t>(at));
        at += got;
        return got;
      },
      [](std::uint64_t) {});
}

// An upload written into the older file itself (opened for reading and writing, never
// truncated before the new bytes are there), where no temporary can take its place with the
// file's owner, group and mode: a folder that takes no new file, an owner the login may not
// give. What it overwrites is kept first in a local copy, so a failure part-way writes the
// older content back. The copy is made in a scratch folder (a kill while it is made leaves
// nothing after the next start) and, once whole and flushed, named for the server and the
// remote path among the kept copies, its record beside it (KeptOlderCopies: the sizes and the
// digests of the new content's chunks, which let the next session tell the mix a kill left
// from a file someone changed since), before the first byte of the file is overwritten; both
// go once the file is whole again, and whatever ends the upload before that leaves them for
// the next session to that server, which puts the older content back. No step needs FSETSTAT
// or SETSTAT: a cut the server refuses is made by writing the whole content again into the
// file opened with TRUNC.
class InPlaceUpload {
 public:
  // Opens the file; a refusal is thrown (the file may not be written by the login).
  InPlaceUpload(KeptOlderCopies& book, SftpClient& sftp, const std::string& path)
      : book_(book), sftp_(sftp), path_(path), handle_(sftp.open_file(path, 0x03)) {}
  ~InPlaceUpload() {
    if (open_) sftp_.close_handle(handle_);
    if (copy_fd_ >= 0) ::close(copy_fd_);
    book_.release(kept_);
  }
  const std::string& handle() const { return handle_; }

  // Reads the older content into the local copy and keeps it, with the digests of the chunks
  // of the newer content (the local file's first newer_size bytes); nothing on the server has
  // changed yet.
  void keep_older(int newer_fd, std::uint64_t newer_size) {
    std::optional<util::ScratchFolder> scratch;
    try {
      scratch.emplace(book_.ready_folder(), ".sftp-older-");
    } catch (const std::exception& e) {
      throw util::Error(std::string("无法保存远程文件的原内容: ") + app::failure_text(e));
    }
    const std::filesystem::path made = scratch->path() / "copy";
    try {
      copy_fd_ = util::open_regular_file(made, O_RDWR | O_CREAT | O_EXCL, 0600).release();
    } catch (const util::FileError& e) {
      throw util::Error(local_error(e.error_number()));
    }
    std::vector<char> room;
    bool given = false;
    sftp_.read_ranges(
        handle_,
        [&]() -> std::optional<SftpRange> {
          if (given) return std::nullopt;
          given = true;
          return SftpRange{};
        },
        [&](std::size_t size) {
          room.resize(size);
          return room.data();
        },
        [&](std::uint64_t offset, std::size_t size) {
          if (::pwrite(copy_fd_, room.data(), size, static_cast<off_t>(offset)) !=
              static_cast<ssize_t>(size))
            throw util::Error(local_error(errno ? errno : EIO));
          older_size_ = std::max<std::uint64_t>(older_size_, offset + size);
        },
        [](SftpRange) {});
    std::vector<std::uint64_t> digests;
    std::vector<char> chunk(kKeptChunk);
    for (std::uint64_t at = 0; at < newer_size; at += kKeptChunk) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kKeptChunk, newer_size - at));
      const std::size_t got = read_up_to(newer_fd, chunk.data(), want, static_cast<off_t>(at));
      if (got != want) throw util::Error(kLocalChanged);
      digests.push_back(util::fnv1a_64(std::string_view(chunk.data(), got)));
    }
    // On the disk, named and recorded before any byte of the file is overwritten.
    if (::fsync(copy_fd_) != 0) throw util::Error(local_error(errno));
    kept_ = book_.keep(sftp_.server(), path_, made, older_size_, newer_size, digests);
  }

  // The new content is all there: the file is cut to its size (where it was longer) and
  // closed, checked.
  void finish(int newer_fd, std::uint64_t size) {
    if (size < older_size_) cut(newer_fd, size);
    open_ = false;
    sftp_.close_checked(handle_);
    book_.done(kept_);
  }

  // After a failure once writing began (confirmed: the bytes the server said it wrote): the
  // whole older content written back into the file opened anew with TRUNC. Answers the text
  // the upload fails with, which says what the remote file holds.
  std::string undo(const std::string& cause, std::uint64_t confirmed) {
    bool written_back = false;
    try {
      reopen_truncated();
      write_whole(sftp_, handle_, copy_fd_, older_size_);
      written_back = true;
      open_ = false;
      sftp_.close_checked(handle_);
      book_.done(kept_);
      return "上传中途失败，远程文件已恢复原内容: " + cause;
    } catch (const std::exception&) {
      // The copy and its record stay for the next session to the server, which puts it back
      // (again, where it is back already but its close was not confirmed).
      const std::string copy = kept_.copy.string();
      book_.release(kept_);
      if (written_back) return "上传中途失败，远程文件已恢复原内容: " + cause;
      return std::string("上传中途失败，远程文件") +
             (confirmed > 0 ? "只写入了一部分" : "可能已被部分改写") + "，原内容保存在 " + copy +
             "，下次连接该服务器时放回: " + cause;
    }
  }

 private:
  void reopen_truncated() {
    if (open_) sftp_.close_handle(handle_);
    open_ = false;
    handle_ = sftp_.open_file(path_, 0x12);  // write, truncate
    open_ = true;
  }
  // The file cut to size: by FSETSTAT or SETSTAT where the server allows one, else by the
  // whole new content written again into the file opened with TRUNC.
  void cut(int newer_fd, std::uint64_t size) {
    try {
      sftp_.set_attributes(handle_, SftpSetAttrs{size, std::nullopt, std::nullopt});
      return;
    } catch (const SftpStatusError&) {
    }
    reopen_truncated();
    write_whole(sftp_, handle_, newer_fd, size);
  }

  KeptOlderCopies& book_;
  SftpClient& sftp_;
  const std::string path_;
  std::string handle_;
  bool open_ = true;
  KeptOlderCopies::Kept kept_;
  int copy_fd_ = -1;
  std::uint64_t older_size_ = 0;
};

// notes gets a line for each file replaced without the mode, owner or group it had.
void upload_path(app::App& app, SftpClient& sftp, const std::string& local,
                 const std::string& remote, std::set<std::pair<dev_t, ino_t>>& on_path,
                 const std::stop_token& caller_gone, std::vector<std::string>& notes) {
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
      // The name's own bytes, whatever they are: the remote file is named as the local one.
      const std::string name = it->path().filename().string();
      if (name == ".DS_Store") continue;
      upload_path(app, sftp, it->path().string(), sftp_join_path(remote, name), on_path,
                  caller_gone, notes);
    }
    if (ec) throw util::Error(util::os_error_text(ec));
    on_path.erase(key);
    return;
  }
  Progress progress{app, {util::new_uuid_v4(), transfer_name(local), "upload", 0,
                          static_cast<std::uint64_t>(info.st_size), false, std::nullopt}};
  // The local file is opened first, and the bytes go to a temporary name beside the remote
  // file that takes its place only once every byte is there: a source that cannot be read, a
  // cut connection or a kill leaves the remote older file as it was.
  // A named pipe or a device is refused at once, never waited on.
  Fd file(util::open_regular_file(local, O_RDONLY).release());
  // Only the version the file had when opened is sent: no byte past its size then, and the
  // remote file replaced only when the local one is still that version at the end.
  const util::FileVersion opened = util::file_version(file.fd);
  // The back end's end stops the upload at its next chunk, and its temporary is removed on the
  // session while that is still open: the stops wait for this cleanup (within their bound)
  // before they shut the session.
  SessionStops& stops = *SftpWorkers::of(app).stops();
  SessionStops::Cleanup cleaning(stops);
  const UploadTarget target = resolve_upload_target(sftp, remote);
  RemoteReplacement replacement(app, sftp, target);
  // Where the temporary cannot be the file as it was (made in a folder that takes no new
  // file, or without the file's owner, group or mode), the older file is written in place;
  // one the login may not write in place, or not read (no copy of it can be kept), gets the
  // temporary as it is, where the folder lets the login replace it (as uploads always did).
  std::optional<InPlaceUpload> in_place;
  if (!replacement.made() || !replacement.keeps_attributes) {
    try {
      in_place.emplace(KeptOlderCopies::of(app), sftp, target.path);
    } catch (const SftpStatusError&) {
      if (!replacement.made()) throw;
    }
  }
  if (in_place) replacement.give_up();
  const std::string& handle = in_place ? in_place->handle() : replacement.handle;
  std::optional<std::string> failure;
  bool writing = false;
  std::uint64_t sent = 0, confirmed = 0;
  try {
    if (in_place) in_place->keep_older(file.fd, static_cast<std::uint64_t>(opened.size));
    writing = true;
    // A file of no size (a pseudo-file) is read to its end.
    std::uint64_t left = opened.size > 0 ? static_cast<std::uint64_t>(opened.size)
                                         : ~std::uint64_t{0};
    sftp.write_all(
        handle,
        [&](char* room, std::size_t size) {
          if (left == 0) return std::size_t{0};
          if (stops.ending()) throw util::Error(kSessionStoppedText);
          if (caller_gone.stop_requested()) throw util::Error(kCallerGoneText);
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
          const std::size_t n = read_up_to(file.fd, room, want, static_cast<off_t>(sent));
          left = n < want ? 0 : left - n;
          sent += n;
          return n;
        },
        [&](std::uint64_t done) {
          confirmed = done;
          progress.update(done);
        });
    if (util::file_version(file.fd) != opened) throw util::Error(kLocalChanged);
    if (in_place) in_place->finish(file.fd, sent);
  } catch (const util::Error& e) {
    const std::string said = failure_text(sftp, e, target.path);
    failure = in_place && writing ? in_place->undo(said, confirmed) : said;
  }
  if (!failure && !in_place) {
    try {
      replacement.commit();
      if (!replacement.keeps_attributes) {
        std::string lost;
        for (const std::string& what : replacement.lost) lost += (lost.empty() ? "" : "和") + what;
        notes.push_back("已通过临时文件替换 " + util::shown_name(target.path) +
                        "，服务器拒绝 FSETSTAT 和 SETSTAT，原文件的" + lost + "未能保留");
      }
    } catch (const util::Error& e) {
      failure = failure_text(sftp, e, target.path);
    }
  }
  progress.finish(failure);
  if (failure) throw util::Error(*failure);
}

void download_path(app::App& app, SftpClient& sftp, const std::string& remote,
                   const std::string& local, const std::stop_token& caller_gone) {
  SftpAttrs kind = sftp.lstat(remote);
  if (kind.is_dir()) {
    std::error_code ec;
    std::filesystem::create_directories(local, ec);
    if (ec) throw util::Error(util::os_error_text(ec));
    for (const SftpEntry& e : sftp.list_dir(remote, caller_gone)) {
      if (e.name.empty() || e.name == "." || e.name == ".." ||
          e.name.find_first_of("/\\:") != std::string::npos)
        throw util::Error("远程文件名不安全: " + util::shown_name(e.name));
      std::string child = !local.empty() && local.back() == '/' ? local + e.name
                                                                : local + "/" + e.name;
      download_path(app, sftp, e.path, child, caller_gone);
    }
    return;
  }
  std::filesystem::path parent = std::filesystem::path(local).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw util::Error(util::os_error_text(ec));
  }
  Progress progress{app, {util::new_uuid_v4(), transfer_name(util::shown_name(remote)), "download", 0,
                          kind.size.value_or(0), false, std::nullopt}};
  std::string handle = sftp.open_file(remote, 0x01);
  // The version being read: a link's is that of the file it leads to, as the open follows it.
  SftpAttrs opened = kind;
  if (kind.is_link()) {
    try {
      opened = sftp.stat(remote);
    } catch (const util::Error&) {
      sftp.close_handle(handle);
      throw;
    }
  }
  // The bytes go to a temporary beside the local file, which takes its place only once the
  // download is whole: a failure, a cancel or a kill leaves the older file as it was.
  std::optional<util::AtomicReplacement> file;
  try {
    file.emplace(local);
  } catch (const util::Error&) {
    sftp.close_handle(handle);
    throw;
  }
  std::optional<std::string> failure;
  {
    // Progress counts the bytes written to the file; the writer is gone (its last chunks
    // written) before the final event.
    util::ChunkWriter writer(*file, [&](std::uint64_t done) { progress.update(done); });
    auto shares = std::make_shared<ReadShares>(opened.size.value_or(0), writer, remote);
    // No partner touches the writer once the download is over, however it ends.
    struct Stop {
      ReadShares& shares;
      ~Stop() { shares.stop(); }
    } stop{*shares};
    // A large file is shared with a partner session when there is one: the one session's
    // thread, and the server's one process per connection, each spend about as long on every
    // byte as the transfer takes.
    if (opened.size.value_or(0) >= kShareFrom) {
      if (SftpPartner* partner = sftp.partner())
        partner->post([shares](SftpClient& other) { shares->help(other); });
    }
    std::vector<char> next;
    try {
      do {
        sftp.read_ranges(
            handle,
            [&] {
              // A caller that left: no more is asked for, and the older file stays.
              if (caller_gone.stop_requested()) throw util::Error(kCallerGoneText);
              return shares->claim();
            },
            [&](std::size_t size) {
              next = writer.room(size);
              return next.data();
            },
            [&](std::uint64_t offset, std::size_t) { shares->place(offset, std::move(next)); },
            [](SftpRange) {});
      } while (shares->settle());
      // Only the version the file had at the start is published: every byte of it, read
      // from its start without a gap, and the file still that size and that age at the end.
      std::optional<SftpAttrs> now;
      try {
        now = sftp.stat(remote);
      } catch (const util::Error&) {
        // Gone or out of reach: not the file the download began with.
      }
      std::optional<std::uint64_t> read = shares->read_from_start();
      // A file that reports no size (a pseudo-file such as /proc/version) is read to its end.
      if (!now || now->size != opened.size || now->mtime != opened.mtime || !read ||
          (opened.size.value_or(0) > 0 && *read != *opened.size))
        throw util::Error(kRemoteChanged);
      writer.commit();
    } catch (const util::Error& e) {
      failure = e.what();
    }
  }
  sftp.close_handle(handle);
  progress.finish(failure);
  if (failure) throw util::Error(*failure);
}

}  // namespace

std::optional<std::string> sftp_upload(app::App& app, SftpClient& sftp,
                                       const std::string& local_path,
                                       const std::string& remote_path,
                                       std::stop_token caller_gone) {
  std::set<std::pair<dev_t, ino_t>> on_path;
  std::vector<std::string> notes;
  upload_path(app, sftp, local_path, remote_path, on_path, caller_gone, notes);
  if (notes.empty()) return std::nullopt;
  std::string said;
  for (std::size_t i = 0; i < notes.size() && i < 5; ++i) said += (i ? "\n" : "") + notes[i];
  if (notes.size() > 5) said += "\n…（共 " + std::to_string(notes.size()) + " 个文件）";
  return said;
}

void sftp_download(app::App& app, SftpClient& sftp, const std::string& remote_path,
                   const std::string& local_path, std::stop_token caller_gone) {
  download_path(app, sftp, remote_path, local_path, caller_gone);
}

}  // namespace halcyra::ssh_client
