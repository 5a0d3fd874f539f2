#include "features/office/sessions.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/errors.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/files_open.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

using app::CommandError;
using Table = std::unordered_map<std::string, OfficeSessionEntry>;

// The canonical absolute path of an existing file, links and relative parts resolved, in the
// file system's own bytes; st, what it is.
std::string canonical_regular_file(const std::string& path, struct stat& st) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw CommandError(util::FileError(errno, "无法打开 Office 文件: ").what());
  if (stat(resolved.get(), &st) != 0)
    throw CommandError(util::FileError(errno, "无法打开 Office 文件: ").what());
  if (!S_ISREG(st.st_mode)) throw CommandError("Office 路径不是文件");
  return resolved.get();
}

util::FileSeen seen_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          {static_cast<std::int64_t>(st.st_size),
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
           static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec}};
}

// The folder a file's path names, as a path to stat (its text up to the last separator).
std::string folder_of(const std::string& file) {
  const std::size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// The folder of a file's path held open and the file's name in it. The folder of a file opened
// (a canonical path) is opened without following a link in its last component, which could
// only be one swapped in since; a folder the user names for a save elsewhere is opened as
// named. prefix starts the failure's text.
OfficeSessionFile hold_folder(const std::string& file, const char* prefix, bool as_named) {
  OfficeSessionFile held;
  const std::size_t slash = file.find_last_of('/');
  held.name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (held.name.empty() || held.name == "." || held.name == "..")
    throw CommandError(std::string(prefix) + "不是文件名: " + util::to_valid_utf8(file));
  const std::string folder = folder_of(file);
  util::UniqueFd fd(-1);
  if (as_named) {
    try {
      fd = util::open_folder(folder);
    } catch (const util::Error& e) {
      throw CommandError(std::string(prefix) + e.what());
    }
  } else {
    fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) throw CommandError(util::FileError(errno, prefix).what());
  }
  held.folder = std::make_shared<util::UniqueFd>(std::move(fd));
  return held;
}

// Why the session's file may not be saved into any more, or nothing when it is still the file
// opened, unchanged, in the folder its path names.
std::optional<std::string> save_refusal(const OfficeSession& session, const OfficeSessionFile& held) {
  struct stat folder {}, now {};
  if (::fstat(held.folder->get(), &folder) != 0) return "Office 文件所在的文件夹无法读取";
  struct stat named {};
  if (::stat(folder_of(session.file).c_str(), &named) != 0 || named.st_dev != folder.st_dev ||
      named.st_ino != folder.st_ino)
    return "Office 文件所在的文件夹已被替换: " + session.path;
  if (::fstatat(held.folder->get(), held.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "Office 文件已被删除: " + session.path
                           : util::FileError(errno, "无法读取 Office 文件: ").what();
  if (S_ISLNK(now.st_mode)) return "Office 文件已变成链接: " + session.path;
  const util::FileSeen seen = seen_of(now);
  if (!S_ISREG(now.st_mode) || seen.device != held.seen.device || seen.inode != held.seen.inode)
    return "Office 文件已被其他程序替换: " + session.path;
  if (seen.version != held.seen.version)
    return "Office 文件在打开后已被其他程序修改: " + session.path;
  return std::nullopt;
}

// Writes bytes at the name in the held folder through the file facility (a temporary file
// renamed over it, so a failed save leaves the old document; the name never followed, so a link
// there or a folder swapped meanwhile never leads the write elsewhere). With only_over, only over
// that file unchanged. The identity of the file written.
util::FileSeen write_at_name(const OfficeSessionFile& held, const std::string& bytes,
                             const std::optional<util::FileSeen>& only_over,
                             const std::string& shown) {
  try {
    util::UniqueFd written = util::write_file_beneath(held.folder->get(), held.name, bytes,
                                                      util::ReplaceOptions{.only_over = only_over});
    struct stat st {};
    if (written.valid() && ::fstat(written.get(), &st) == 0) return seen_of(st);
    if (::fstatat(held.folder->get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      return seen_of(st);
    return {};
  } catch (const util::ChangedSinceReadError&) {
    throw CommandError("Office 文件在打开后已被其他程序修改: " + shown);
  } catch (const util::LeftFolderError&) {
    throw CommandError("保存 Office 文件失败: 目标是链接: " + shown);
  } catch (const util::Error& e) {
    throw CommandError(std::string("保存 Office 文件失败: ") + e.what());
  }
}

// Runs fn on the table under its lock. The session rules' own rejections (and an allocation
// that failed) pass once the lock is released, so only a real fault breaks the table.
template <class Table, class F>
auto with_table(app::PoisonMutex<Table>& mutex, F&& fn) {
  return mutex.with_or_reject(kOfficeSessionLockText, std::forward<F>(fn));
}

void emit_session(app::App& app, const char* event, const OfficeSession& session) {
  app.emit(event, json::encode(session));  // a failed delivery does not fail the command
}

}  // namespace

std::string office_session_name(std::string_view path) {
  std::string name = util::last_component(path);
  return name.empty() ? std::string(path) : name;
}

std::vector<OfficeSession> OfficeSessions::list() {
  return with_table(table_, [](Table& table) {
    std::vector<OfficeSession> out;
    out.reserve(table.size());
    for (const auto& [id, entry] : table) out.push_back(entry.session);
    return out;
  });
}

OfficeSession OfficeSessions::open(app::App& app, const OfficeSessionOpenRequest& request) {
  // The name as given: "t.docx " is another file than "t.docx".
  if (util::trim_unicode(request.path).empty()) throw CommandError("Office 文件路径不能为空");
  struct stat resolved {};
  std::string canonical = canonical_regular_file(request.path, resolved);
  // Its folder held from now on, and the file found there the one the path led to (a name or
  // folder swapped in between would have the session save into another file).
  OfficeSessionFile held = hold_folder(canonical, "无法打开 Office 文件: ", false);
  struct stat st {};
  if (::fstatat(held.folder->get(), held.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw CommandError(util::FileError(errno, "无法打开 Office 文件: ").what());
  if (!S_ISREG(st.st_mode) || st.st_dev != resolved.st_dev || st.st_ino != resolved.st_ino)
    throw CommandError("无法打开 Office 文件: 文件在打开时被替换");
  held.seen = seen_of(st);

  return with_table(table_, [&](Table& table) {
    const OfficeSession* found = nullptr;
    for (const auto& [id, entry] : table) {
      if (entry.session.kind == request.kind && entry.session.file == canonical) {
        found = &entry.session;
        break;
      }
    }
    OfficeSession result;
    if (found) {
      result = *found;
    } else {
      const std::string shown = util::path_text(std::filesystem::path(canonical));
      result = {util::new_uuid_v4(),        request.kind, shown,
                office_session_name(shown), false,        canonical};
      table.emplace(result.id, OfficeSessionEntry{result, std::move(held)});
    }
    emit_session(app, "office-session-opened", result);
    return result;
  });
}

OfficeSession OfficeSessions::save(app::App& app, const OfficeSessionSaveRequest& request) {
  return with_table(table_, [&](Table& table) {
    auto it = table.find(std::string(util::trim_unicode(request.session_id)));
    if (it == table.end()) throw CommandError("Office 会话不存在");
    OfficeSession& session = it->second.session;
    // The session's own file unless another path is named (as given, never trimmed): its shown
    // path, which is what the front end holds, names the file opened too (a name that is not
    // UTF-8 is shown otherwise than it is, and would be another file).
    const bool elsewhere = request.path && !util::trim_unicode(*request.path).empty() &&
                           *request.path != session.path;

    std::string bytes;
    try {
      bytes = util::base64_decode(util::trim_unicode(request.base64));
    } catch (const util::Error& e) {
      throw CommandError(std::string("Office 文件数据无效: ") + e.what());
    }

    if (!elsewhere) {
      OfficeSessionFile& held = it->second.held;
      if (auto refusal = save_refusal(session, held)) throw CommandError(*refusal);
      held.seen = write_at_name(held, bytes, held.seen, session.path);
    } else {
      const std::string& target = *request.path;
      OfficeSessionFile held = hold_folder(target, "保存 Office 文件失败: ", true);
      held.seen = write_at_name(held, bytes, std::nullopt, util::to_valid_utf8(target));
      it->second.held = std::move(held);
      session.file = target;
      session.path = util::path_text(std::filesystem::path(target));
      session.name = office_session_name(session.path);
    }
    session.dirty = false;
    emit_session(app, "office-session-saved", session);
    return session;
  });
}

void OfficeSessions::close(app::App& app, std::string_view session_id, bool force) {
  with_table(table_, [&](Table& table) {
    auto it = table.find(std::string(util::trim_unicode(session_id)));
    if (it == table.end()) throw CommandError("Office 会话不存在");
    if (it->second.session.dirty && !force) throw CommandError("Office 文件尚未保存");
    OfficeSession removed = std::move(it->second.session);
    table.erase(it);
    emit_session(app, "office-session-closed", removed);
    return true;
  });
}

OfficeSession OfficeSessions::set_dirty(app::App& app, std::string_view session_id, bool dirty) {
  return with_table(table_, [&](Table& table) {
    auto it = table.find(std::string(util::trim_unicode(session_id)));
    if (it == table.end()) throw CommandError("Office 会话不存在");
    it->second.session.dirty = dirty;
    emit_session(app, "office-session-changed", it->second.session);
    return it->second.session;
  });
}

void OfficeSessions::poison_for_test() {
  try {
    auto guard = table_.lock();
    guard.poison();
  } catch (const app::Poisoned&) {
  }
}

}  // namespace halcyra::office
