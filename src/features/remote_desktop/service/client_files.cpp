#include "features/remote_desktop/service/client_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/app.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/host_files.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/files_open.hpp"

namespace halcyra::remote_desktop {
namespace {

constexpr const char* kSessionGone = "会话已断开";

template <class T>
T wait_for(const std::shared_ptr<FileWaiters::Completion<T>>& done,
           std::chrono::milliseconds timeout, const char* timeout_text) {
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, timeout, [&] { return done->outcome.has_value(); });
  if (!done->outcome) throw util::Error(timeout_text);
  if (auto* error = std::get_if<std::string>(&*done->outcome)) throw util::Error(*error);
  return std::get<T>(std::move(*done->outcome));
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The last piece of a path split at "/" and "\", trailing separators ignored; empty for a
// root or a path ending in "..".
std::string last_piece(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  std::size_t start = path.size();
  while (start > 0 && !is_separator(path[start - 1])) --start;
  std::string_view piece = path.substr(start);
  if (piece == ".." || piece == ".") return {};
  // A bare drive ("C:") names no file.
  if (start == 0 && piece.size() == 2 && piece[1] == ':') return {};
  return std::string(piece);
}

}  // namespace

std::string rd_download_file_name(std::string_view host_path) {
  std::string name = last_piece(host_path);
  if (name.empty() || !util::is_valid_utf8(name)) return "download.bin";
  for (char& c : name)
    if (is_separator(c)) c = '_';
  return name;
}

std::string rd_upload_remote_path(std::string_view directory, std::string_view name) {
  if (util::trim_unicode(directory).empty()) return std::string(name);
  while (!directory.empty() && is_separator(directory.back())) directory.remove_suffix(1);
  return std::string(directory) + "/" + std::string(name);
}

FileWaiters& FileWaiters::of(app::App& app) { return app.state_or_make<FileWaiters>(app); }

FileWaiters::FileWaiters(app::App& app) : app_(app) {
  // Commands still waiting end at once when the application goes.
  app.on_shutdown([this] { fail_all(); });
}

DirListing FileWaiters::list_dir(const std::string& path) {
  rd_require_controller(app_);
  const std::string id = util::new_uuid_v4();
  auto done = std::make_shared<Completion<DirListing>>();
  {
    std::lock_guard lock(dir_mutex_);
    dir_waiters_[id] = done;
  }
  RemoteDesktopService::of(app_).send_to_active_session_checked(msg::ListDir{id, path});
  return wait_for(done, timings.list, "列出目录超时");
}

void FileWaiters::file_op(const std::string& op, const std::string& path,
                          const std::string& name) {
  rd_require_controller(app_);
  const std::string id = util::new_uuid_v4();
  auto done = std::make_shared<Completion<std::monostate>>();
  {
    std::lock_guard lock(op_mutex_);
    op_waiters_[id] = done;
  }
  RemoteDesktopService::of(app_).send_to_active_session_checked(msg::FileOp{id, op, path, name});
  wait_for(done, timings.op, "文件操作超时");
}

std::string FileWaiters::download(const std::string& host_path) {
  rd_require_controller(app_);
  const std::string name = rd_download_file_name(host_path);
  const std::filesystem::path folder = app_.paths().data_dir() / "remote-desktop" / "downloads";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw util::Error("创建下载目录失败: " + ec.message());
  const std::filesystem::path target = folder / name;
  std::unique_ptr<util::AtomicReplacement> file;
  try {
    file = std::make_unique<util::AtomicReplacement>(target);
  } catch (const util::FileError& e) {
    throw util::Error(std::string("创建下载文件失败: ") + std::strerror(e.error_number()));
  }

  const std::string id = util::new_uuid_v4();
  auto done = std::make_shared<Completion<SavedFile>>();
  {
    std::lock_guard lock(download_mutex_);
    Download d;
    d.target = target.string();
    d.file = std::move(file);
    d.done = done;
    download_waiters_[id] = std::move(d);
  }
  try {
    RemoteDesktopService::of(app_).send_to_active_session_checked(msg::Download{id, host_path});
  } catch (const util::Error&) {
    abandon_download(id);
    throw;
  }
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, timings.download, [&] { return done->outcome.has_value(); });
  if (!done->outcome) {
    // At its time limit the download ends here: what the host still sends is dropped, and
    // the partial file goes. One that ended meanwhile has its outcome on the way.
    lock.unlock();
    if (abandon_download(id)) throw util::Error("下载超时");
    lock.lock();
    done->changed.wait(lock, [&] { return done->outcome.has_value(); });
  }
  if (auto* error = std::get_if<std::string>(&*done->outcome)) throw util::Error(*error);
  return std::get<SavedFile>(*done->outcome).path;
}

bool FileWaiters::abandon_download(const std::string& request_id) {
  std::optional<Download> abandoned;
  {
    std::lock_guard lock(download_mutex_);
    auto it = download_waiters_.find(request_id);
    if (it == download_waiters_.end()) return false;
    abandoned = std::move(it->second);
    download_waiters_.erase(it);
  }
  abandoned->file.reset();  // the partial download goes; an older file stays
  return true;
}

std::string FileWaiters::upload(const std::filesystem::path& local, const std::string& directory) {
  rd_current_session(app_);
  std::string name = local.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) name = "upload.bin";
  const std::string remote = rd_upload_remote_path(directory, name);

  // A named pipe or a device is refused at once, never waited on.
  util::UniqueFd file;
  try {
    file = util::open_regular_file(local, O_RDONLY);
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取本地文件失败: ") + e.what());
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0)
    throw util::Error(std::string("读取本地文件失败: ") + std::strerror(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxUploadBytes) throw util::Error("文件超过 200MB");
  const auto size = static_cast<std::uint64_t>(st.st_size);

  const std::string id = util::new_uuid_v4();
  auto done = std::make_shared<Completion<std::monostate>>();
  {
    std::lock_guard lock(op_mutex_);
    op_waiters_[id] = done;
  }
  auto& service = RemoteDesktopService::of(app_);
  service.send_to_active_session_checked(msg::UploadStart{id, remote, size});
  // One chunk in memory at a time: the session's bounded queue makes this wait while the
  // connection is behind, so a large file never piles up here.
  std::string buffer(kFileChunkBytes, '\0');
  std::uint64_t offset = 0;
  while (true) {
    std::size_t filled = 0;
    while (filled < buffer.size() && offset + filled < size) {
      const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw util::Error(std::string("读取本地文件失败: ") + std::strerror(errno));
      if (n == 0) break;  // the file shrank while it was sent
      filled += static_cast<std::size_t>(n);
    }
    const bool eof = offset + filled >= size || filled == 0;
    service.send_to_active_session_checked(msg::FileChunk{
        id, offset, util::base64_encode(std::string_view(buffer.data(), filled)), eof});
    offset += filled;
    if (eof) break;
  }
  wait_for(done, timings.upload, "上传超时");
  return remote;
}

void FileWaiters::deliver_dir_list(const msg::DirList& answer) {
  std::shared_ptr<Completion<DirListing>> done;
  {
    std::lock_guard lock(dir_mutex_);
    auto it = dir_waiters_.find(answer.request_id);
    if (it == dir_waiters_.end()) return;
    done = std::move(it->second);
    dir_waiters_.erase(it);
  }
  if (!answer.error.empty())
    done->finish(answer.error);
  else
    done->finish(DirListing{answer.path, answer.entries});
}

void FileWaiters::deliver_file_result(const std::string& request_id, const std::string& error) {
  std::shared_ptr<Completion<std::monostate>> done;
  {
    std::lock_guard lock(op_mutex_);
    auto it = op_waiters_.find(request_id);
    if (it != op_waiters_.end()) {
      done = std::move(it->second);
      op_waiters_.erase(it);
    }
  }
  if (done) {
    if (error.empty())
      done->finish(std::monostate{});
    else
      done->finish(error);
  }
  if (error.empty()) return;
  // A host that cannot serve a download says so under the download's id.
  std::optional<Download> failed;
  {
    std::lock_guard lock(download_mutex_);
    auto it = download_waiters_.find(request_id);
    if (it == download_waiters_.end()) return;
    failed = std::move(it->second);
    download_waiters_.erase(it);
  }
  failed->file.reset();
  failed->done->finish(error);
}

bool FileWaiters::complete(const Download& d) {
  if (!d.total) return false;
  if (*d.total == 0) return true;
  return !d.written.empty() && d.written.begin()->first == 0 &&
         d.written.begin()->second >= *d.total;
}

void FileWaiters::deliver_file_chunk(const msg::FileChunk& chunk) {
  std::string data;
  try {
    data = util::base64_decode(chunk.data_base64);
  } catch (const util::Error&) {
    data.clear();  // undecodable data counts as none
  }
  std::optional<Download> finished;
  bool failed = false;
  bool too_long = false;
  {
    std::lock_guard lock(download_mutex_);
    auto it = download_waiters_.find(chunk.request_id);
    if (it == download_waiters_.end()) return;
    Download& d = it->second;
    // The host's offset is the position just past the chunk: the data goes right before it.
    bool ok = chunk.offset >= data.size();
    const std::uint64_t start = ok ? chunk.offset - data.size() : 0;
    // Nothing lies past the size the last chunk announced: a download that runs on past it
    // (or announces less than it sent already) is ended.
    const std::uint64_t end_written = d.written.empty() ? 0 : d.written.rbegin()->second;
    if (ok && ((d.total && chunk.offset > *d.total) || (chunk.eof && end_written > chunk.offset)))
      ok = false, too_long = true;
    if (ok && !data.empty()) {
      std::size_t done_bytes = 0;
      while (done_bytes < data.size()) {
        const ssize_t n = ::pwrite(d.file->fd(), data.data() + done_bytes, data.size() - done_bytes,
                                   static_cast<off_t>(start + done_bytes));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        done_bytes += static_cast<std::size_t>(n);
      }
      if (ok) {
        rd_merge_range(d.written, start, chunk.offset);
      }
    }
    if (!ok) {
      failed = true;
    } else if (chunk.eof) {
      d.total = chunk.offset;
    }
    if (failed || complete(d)) {
      finished = std::move(d);
      download_waiters_.erase(it);
    }
  }
  if (!finished) return;
  bool closed = !failed && !too_long;
  if (closed) {
    try {
      finished->file->commit();
    } catch (const util::Error&) {
      closed = false;
    }
  }
  finished->file.reset();  // an uncommitted one removes its temporary
  if (too_long) {
    finished->done->finish(std::string(kDownloadTooLong));
  } else if (failed || !closed) {
    finished->done->finish(std::string("写入下载文件失败"));
  } else {
    finished->done->finish(SavedFile{finished->target});
  }
}

void FileWaiters::fail_all() {
  std::map<std::string, std::shared_ptr<Completion<DirListing>>> dirs;
  {
    std::lock_guard lock(dir_mutex_);
    dirs.swap(dir_waiters_);
  }
  for (auto& [id, done] : dirs) done->finish(std::string(kSessionGone));
  std::map<std::string, Download> downloads;
  {
    std::lock_guard lock(download_mutex_);
    downloads.swap(download_waiters_);
  }
  for (auto& [id, d] : downloads) {
    d.file.reset();
    d.done->finish(std::string(kSessionGone));
  }
  std::map<std::string, std::shared_ptr<Completion<std::monostate>>> ops;
  {
    std::lock_guard lock(op_mutex_);
    ops.swap(op_waiters_);
  }
  for (auto& [id, done] : ops) done->finish(std::string(kSessionGone));
}

}  // namespace halcyra::remote_desktop
