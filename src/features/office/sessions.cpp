#include "features/office/sessions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/errors.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

using app::CommandError;
using Table = std::unordered_map<std::string, OfficeSession>;

// The canonical absolute path of an existing file, links and relative parts resolved, in the
// file system's own bytes.
std::string canonical_regular_file(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw CommandError(util::FileError(errno, "无法打开 Office 文件: ").what());
  struct stat st {};
  if (stat(resolved.get(), &st) != 0)
    throw CommandError(util::FileError(errno, "无法打开 Office 文件: ").what());
  if (!S_ISREG(st.st_mode)) throw CommandError("Office 路径不是文件");
  return resolved.get();
}

// Runs fn on the table under its lock. The session rules' own rejections are caught inside
// the lock and thrown after it is released, so only a real fault breaks the table.
template <class Table, class F>
auto with_table(app::PoisonMutex<Table>& mutex, F&& fn) {
  std::optional<std::string> rejection;
  std::optional<decltype(fn(std::declval<Table&>()))> result;
  {
    auto table = mutex.lock_or_reject(kOfficeSessionLockText);
    try {
      result.emplace(fn(*table));
    } catch (const CommandError& e) {
      rejection = e.what();
    }
  }
  if (rejection) throw CommandError(*rejection);
  return std::move(*result);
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
    for (const auto& [id, session] : table) out.push_back(session);
    return out;
  });
}

OfficeSession OfficeSessions::open(app::App& app, const OfficeSessionOpenRequest& request) {
  std::string path(util::trim_unicode(request.path));
  if (path.empty()) throw CommandError("Office 文件路径不能为空");
  std::string canonical = canonical_regular_file(path);

  return with_table(table_, [&](Table& table) {
    const OfficeSession* found = nullptr;
    for (const auto& [id, session] : table) {
      if (session.kind == request.kind && session.file == canonical) {
        found = &session;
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
      table.emplace(result.id, result);
    }
    emit_session(app, "office-session-opened", result);
    return result;
  });
}

OfficeSession OfficeSessions::save(app::App& app, const OfficeSessionSaveRequest& request) {
  return with_table(table_, [&](Table& table) {
    auto it = table.find(std::string(util::trim_unicode(request.session_id)));
    if (it == table.end()) throw CommandError("Office 会话不存在");
    // The session's own file unless another path is named: its shown path, which is what the
    // front end holds, names the file opened too (a name that is not UTF-8 is shown otherwise
    // than it is, and would be another file).
    std::string target;
    if (request.path) target = std::string(util::trim_unicode(*request.path));
    if (target.empty() || target == it->second.path) target = it->second.file;

    std::string bytes;
    try {
      bytes = util::base64_decode(util::trim_unicode(request.base64));
    } catch (const util::Error& e) {
      throw CommandError(std::string("Office 文件数据无效: ") + e.what());
    }
    // Written through a temporary file and renamed, so a failed save leaves the old document.
    try {
      util::replace_file_atomically(target, bytes);
    } catch (const util::Error& e) {
      throw CommandError(std::string("保存 Office 文件失败: ") + e.what());
    }

    OfficeSession& session = it->second;
    session.file = target;
    session.path = util::path_text(std::filesystem::path(target));
    session.name = office_session_name(session.path);
    session.dirty = false;
    emit_session(app, "office-session-saved", session);
    return session;
  });
}

void OfficeSessions::close(app::App& app, std::string_view session_id, bool force) {
  with_table(table_, [&](Table& table) {
    auto it = table.find(std::string(util::trim_unicode(session_id)));
    if (it == table.end()) throw CommandError("Office 会话不存在");
    if (it->second.dirty && !force) throw CommandError("Office 文件尚未保存");
    OfficeSession removed = std::move(it->second);
    table.erase(it);
    emit_session(app, "office-session-closed", removed);
    return true;
  });
}

OfficeSession OfficeSessions::set_dirty(app::App& app, std::string_view session_id, bool dirty) {
  return with_table(table_, [&](Table& table) {
    auto it = table.find(std::string(util::trim_unicode(session_id)));
    if (it == table.end()) throw CommandError("Office 会话不存在");
    it->second.dirty = dirty;
    emit_session(app, "office-session-changed", it->second);
    return it->second;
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
