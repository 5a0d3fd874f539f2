#include "features/remote_desktop/service/host_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/app.hpp"
#include "features/cleanup/removal.hpp"
#include "features/remote_desktop/service/client_files.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::remote_desktop {
namespace {

namespace fs = std::filesystem;

std::string errno_text(int error) { return util::os_error_text(error); }

std::string display(const fs::path& p) { return util::to_valid_utf8(p.string()); }

bool same_path(const fs::path& a, const fs::path& b) {
  // Piece by piece, so a trailing separator or doubled ones do not matter.
  auto pieces = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& piece : p)
      if (!piece.empty() && piece != "/" && piece != ".") out.push_back(piece.string());
    return out;
  };
  return a.is_absolute() == b.is_absolute() && pieces(a) == pieces(b);
}

std::size_t piece_count(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& piece : p)
    if (!piece.empty() && piece != ".") ++n;
  return n;
}

}  // namespace

void rd_merge_range(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t start,
                    std::uint64_t end) {
  if (end <= start) return;
  auto next = ranges.upper_bound(start);
  if (next != ranges.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= start) {
      start = prev->first;
      end = std::max(end, prev->second);
      next = ranges.erase(prev);
    }
  }
  while (next != ranges.end() && next->first <= end) {
    end = std::max(end, next->second);
    next = ranges.erase(next);
  }
  ranges[start] = end;
}

fs::path rd_files_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    if (value && util::is_valid_utf8(value)) return fs::path(value);
  }
  return fs::path(".");
}

fs::path rd_files_resolve(std::string_view requested) {
  // The path as the viewer named it: "t.txt " is another file than "t.txt".
  const std::string given = util::name_as_given(requested);
  if (given.empty()) return rd_files_home();
  fs::path p{given};
  if (p.is_absolute()) return p;
  return rd_files_home() / p;
}

void rd_files_check_target(const fs::path& requested) {
  // ".." is applied first, so "/tmp/.." counts as the root it names.
  const fs::path path = requested.lexically_normal();
  const fs::path home = rd_files_home();
  const bool is_home = same_path(path, home) || same_path(path, home.lexically_normal());
  const fs::path trimmed = path.has_filename() ? path : path.parent_path();
  const bool root = trimmed == trimmed.root_path() || !trimmed.has_parent_path();
  // The root counts as a piece: "/" is one, "/tmp" two, "/tmp/x" three.
  if (is_home || root || piece_count(path) < 3) throw util::Error("不能操作这个目录");
}

std::string rd_files_valid_name(std::string_view name) {
  const std::string t = util::name_as_given(name);
  if (t.empty() || t == "." || t == ".." || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos)
    throw util::Error("名称无效");
  return std::string(t);
}

msg::DirList rd_files_list(const std::string& request_id, const std::string& requested) {
  const fs::path folder = rd_files_resolve(requested);
  msg::DirList answer{request_id, display(folder), {}, ""};
  std::vector<FileEntry> entries;
  const fs::path trimmed = folder.has_filename() ? folder : folder.parent_path();
  if (trimmed != trimmed.root_path() && trimmed.has_parent_path())
    entries.push_back(FileEntry{"..", display(trimmed.parent_path()), true, 0});
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    answer.error = "打开目录失败: " + errno_text(ec.value());
    return answer;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // An upload caught in its moment under a temporary name is not shown.
    if (util::hide_replacement_temporary(entry.path())) continue;
    std::error_code kind_ec;
    const auto status = entry.symlink_status(kind_ec);
    FileEntry e;
    e.name = display(entry.path().filename());
    e.path = display(entry.path());
    e.isDir = !kind_ec && fs::is_directory(status);
    if (!kind_ec && fs::is_regular_file(status)) {
      std::error_code size_ec;
      const auto size = entry.file_size(size_ec);
      e.size = size_ec ? 0 : size;
    }
    entries.push_back(std::move(e));
  }
  if (ec) {
    answer.error = "读取目录失败: " + errno_text(ec.value());
    return answer;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return a.name < b.name;
  });
  answer.entries = std::move(entries);
  return answer;
}

std::string rd_files_op(const std::string& op, const std::string& path, const std::string& name) {
  try {
    const fs::path resolved = rd_files_resolve(path);
    if (op == "mkdir") {
      fs::path target = resolved;
      if (!util::trim_unicode(name).empty()) target = resolved / rd_files_valid_name(name);
      rd_files_check_target(target);
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return "新建失败: " + errno_text(ec.value());
    } else if (op == "rename") {
      rd_files_check_target(resolved);
      const fs::path source = resolved.has_filename() ? resolved : resolved.parent_path();
      if (!source.has_parent_path() || source == source.root_path()) return "不能重命名这个路径";
      const fs::path target = source.parent_path() / rd_files_valid_name(name);
      rd_files_check_target(target);
      // Never over a file already at the new name: the viewer asked for a rename, not a
      // replacement, and the host's file there would be lost.
      try {
        util::rename_without_replacing(source, target);
      } catch (const util::FileError& e) {
        return "重命名失败: " + errno_text(e.error_number());
      }
    } else if (op == "delete") {
      rd_files_check_target(resolved);
      // A link is removed itself; nothing behind it is followed.
      const fs::path target = resolved.lexically_normal();
      const fs::path entry = target.has_filename() ? target : target.parent_path();
      try {
        cleanup::remove_permanently(entry.parent_path().string(), entry.string());
      } catch (const util::Error& e) {
        return std::string("删除失败: ") + e.what();
      }
    } else {
      return "不认识的文件操作";
    }
  } catch (const util::Error& e) {
    return e.what();
  }
  return {};
}

HostFiles& HostFiles::of(app::App& app) { return app.state_or_make<HostFiles>(); }

HostFiles::~HostFiles() { workers_.stop(); }

void HostFiles::send_file(const std::string& request_id, const std::string& path,
                          std::shared_ptr<OutgoingQueue> session) {
  if (!session) return;
  workers_.spawn([request_id, path, session] {
    const fs::path resolved = rd_files_resolve(path);
    // Opened without waiting: a named pipe or a device is refused at once, never read.
    util::UniqueFd file;
    std::string error;
    try {
      file = util::open_regular_file(resolved, O_RDONLY);
    } catch (const util::FileError& e) {
      error = std::string("打开文件失败: ") + e.what();
    }
    if (file.valid()) {
      std::uint64_t total = 0;
      std::string buffer(kFileChunkBytes, '\0');
      while (true) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          error = "读取文件失败: " + errno_text(errno);
          break;
        }
        if (n == 0) {
          session->push(msg::FileChunk{request_id, total, "", true});
          return;
        }
        total += static_cast<std::uint64_t>(n);
        if (!session->push(msg::FileChunk{
                request_id, total,
                util::base64_encode(std::string_view(buffer.data(), static_cast<std::size_t>(n))),
                false})) {
          error = "会话已断开";
          break;
        }
      }
    }
    session->push(msg::FileAck{request_id, error});
  });
}

void HostFiles::run_op(const msg::FileOp& request, std::shared_ptr<OutgoingQueue> session) {
  if (!session) return;
  workers_.spawn([request, session] {
    session->push(msg::FileOpResult{request.request_id,
                                    rd_files_op(request.op, request.path, request.name)});
  });
}

std::string HostFiles::upload_start(const std::string& request_id, const std::string& path) {
  {
    // Each open upload holds a descriptor: a viewer opening ever more would take them all.
    std::lock_guard lock(mutex_);
    if (uploads_.size() >= kMaxOpenUploads && !uploads_.contains(request_id))
      return kTooManyUploads;
  }
  const fs::path target = rd_files_resolve(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "创建目录失败: " + errno_text(ec.value());
  }
  std::unique_ptr<util::AtomicReplacement> file;
  try {
    file = std::make_unique<util::AtomicReplacement>(target);
  } catch (const util::NotRegularFileError& e) {
    return std::string("创建文件失败: ") + e.what();  // a named pipe or a device, kept as it is
  } catch (const util::FileError& e) {
    return "创建文件失败: " + errno_text(e.error_number());
  }
  std::lock_guard lock(mutex_);
  Upload upload;
  upload.file = std::move(file);
  uploads_[request_id] = std::move(upload);  // an earlier one under this id is closed
  return {};
}

void HostFiles::upload_chunk(const msg::FileChunk& chunk, OutgoingQueue& session) {
  std::string data;
  try {
    data = util::base64_decode(chunk.data_base64);
  } catch (const util::Error& e) {
    session.push(msg::FileAck{chunk.request_id, std::string("文件块无法解码: ") + e.what()});
    return;
  }
  std::string error;
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(chunk.request_id);
    if (it == uploads_.end()) {
      error = "没有对应的上传";
    } else {
      Upload& u = it->second;
      // An upload's offset is where the chunk starts.
      std::size_t done = 0;
      while (done < data.size()) {
        const ssize_t n = ::pwrite(u.file->fd(), data.data() + done, data.size() - done,
                                   static_cast<off_t>(chunk.offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = "写入文件失败: " + errno_text(n < 0 ? errno : EIO);
          break;
        }
        done += static_cast<std::size_t>(n);
      }
      if (error.empty()) {
        rd_merge_range(u.written, chunk.offset, chunk.offset + data.size());
        if (chunk.eof) {
          u.eof_seen = true;
          u.total = chunk.offset + data.size();
        }
        const bool whole = u.eof_seen &&
                           (u.total == 0 || (!u.written.empty() && u.written.begin()->first == 0 &&
                                             u.written.begin()->second >= u.total));
        if (whole) {
          try {
            u.file->commit();
          } catch (const util::FileError& e) {
            error = "写入文件失败: " + errno_text(e.error_number());
          }
          uploads_.erase(it);
          finished = true;
        }
      }
    }
  }
  if (!error.empty() || finished) session.push(msg::FileAck{chunk.request_id, error});
}

void HostFiles::close_uploads() {
  std::map<std::string, Upload> closing;
  {
    std::lock_guard lock(mutex_);
    closing.swap(uploads_);
  }
}

}  // namespace halcyra::remote_desktop
