// The office editor's table of open documents: one session per opened file and kind, held in
// memory for the life of the process. Every change is broadcast so each window can follow it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <memory>

#include "app/app.hpp"
#include "app/poison_mutex.hpp"
#include "json/record.hpp"
#include "util/files.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::office {

enum class OfficeSessionKind { kDocs, kSheets, kSlides, kMarkdown, kPdf };

struct OfficeSession {
  std::string id;
  OfficeSessionKind kind = OfficeSessionKind::kDocs;
  std::string path;  // the file's path as shown: a name that is not UTF-8 carries U+FFFD
  std::string name;
  bool dirty = false;
  // The file's path as the file system gave its bytes: what every save writes. Never sent,
  // since the answer's text could not carry it.
  std::string file;
};

// What a session holds of its file, so that a save writes the file it opened or nothing: the
// folder, open (its last component never followed), and the file's identity and version when
// opened or last saved (device, inode, size, modification and change times).
struct OfficeSessionFile {
  std::shared_ptr<util::UniqueFd> folder;
  std::string name;  // the file's name in that folder
  util::FileSeen seen;
};

struct OfficeSessionEntry {
  OfficeSession session;
  OfficeSessionFile held;
};

struct OfficeSessionOpenRequest {
  OfficeSessionKind kind = OfficeSessionKind::kDocs;
  std::string path;
};

struct OfficeSessionSaveRequest {
  std::string session_id;
  std::string base64;
  std::optional<std::string> path;
};

inline constexpr const char* kOfficeSessionLockText = "Office 会话状态锁定失败";

// The one session table of the application. Every operation takes the table's lock for its
// whole run, its event included, and rejects with kOfficeSessionLockText once a holder failed
// inside it. Failures are app::CommandError with the user-facing text.
class OfficeSessions {
 public:
  static OfficeSessions& of(app::App& app) { return app.state_or_make<OfficeSessions>(); }

  std::vector<OfficeSession> list();
  OfficeSession open(app::App& app, const OfficeSessionOpenRequest& request);
  // Without another path, writes the session's own file beneath its held folder, and refuses,
  // writing nothing, once the name no longer is that file ("Office 文件已被删除", "…已变成链接",
  // "…已被其他程序替换", "…所在的文件夹已被替换") or the file changed since it was opened or
  // saved ("…在打开后已被其他程序修改"); the session keeps its content for a save elsewhere.
  // Another path is written at its name (a link there refused, never written through) and
  // becomes the session's file.
  OfficeSession save(app::App& app, const OfficeSessionSaveRequest& request);
  void close(app::App& app, std::string_view session_id, bool force);
  OfficeSession set_dirty(app::App& app, std::string_view session_id, bool dirty);

  // Marks the table broken (what a failure inside it does); for tests of that state.
  void poison_for_test();

 private:
  app::PoisonMutex<std::unordered_map<std::string, OfficeSessionEntry>> table_;
};

// The final component of a path; the whole text when it has none.
std::string office_session_name(std::string_view path);

}  // namespace halcyra::office

template <>
struct halcyra::json::EnumTraits<halcyra::office::OfficeSessionKind> {
  using K = halcyra::office::OfficeSessionKind;
  static constexpr std::array<std::pair<std::string_view, K>, 5> variants{
      {{"docs", K::kDocs},
       {"sheets", K::kSheets},
       {"slides", K::kSlides},
       {"markdown", K::kMarkdown},
       {"pdf", K::kPdf}}};
};

HALCYRA_RECORD(halcyra::office::OfficeSession, "OfficeSession", field("id", &T::id),
               field("kind", &T::kind), field("path", &T::path), field("name", &T::name),
               field("dirty", &T::dirty));
HALCYRA_RECORD(halcyra::office::OfficeSessionOpenRequest, "OfficeSessionOpenRequest",
               field("kind", &T::kind), field("path", &T::path));
HALCYRA_RECORD(halcyra::office::OfficeSessionSaveRequest, "OfficeSessionSaveRequest",
               field("sessionId", &T::session_id), field("base64", &T::base64),
               field("path", &T::path, kDefault));
