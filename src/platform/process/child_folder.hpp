// A child's private run folder: where a program the back end starts keeps its temporary files
// and, for a browser or desktop program, its settings, so that nothing of a run lands in the
// user's own folders and nothing outlives the run. The one way a child is given TMPDIR, TMP,
// TEMP, HOME or XDG_* (scripts/check-child-folders refuses any other).
//
// Programs make UNIX sockets below their TMPDIR (Chromium its single-instance socket
// "org.chromium.Chromium.XXXXXX/SingletonSocket"), and a socket's address holds at most 107
// bytes. So the run folder is made under the first of these places that leaves room for the
// longest name a child adds below its TMPDIR (kChildSocketMargin): the user's temporary folder
// (TMPDIR, else /tmp); the user's runtime folder (XDG_RUNTIME_DIR, when it is this user's own
// real folder, 0700); a short folder of this user's own under the machine's /tmp
// ("halcyra-runs", by util::own_temporary_folder's rules); the data folder's run folder (set at
// start-up). A shared place is never taken as it is: the run folder is always a fresh
// util::ScratchFolder (0700, held open and locked, recorded, removed with the object).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process/child_process.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::platform {

// The bytes a socket's address holds, its terminating NUL left out.
inline constexpr std::size_t kSocketPathLimit = 107;
// The longest name a child adds below its TMPDIR for a socket: Chromium's
// "/org.chromium.Chromium.XXXXXX/SingletonSocket" (45 bytes), and one spare. LibreOffice makes
// no socket there (its own pipe goes to the machine's /tmp) and puppeteer's profile is placed
// inside the run (ChildRunFolder::profile), so theirs are shorter.
inline constexpr std::size_t kChildSocketMargin = 46;
// The longest prefix a run folder's name takes (the name adds 8 hex digits).
inline constexpr std::size_t kChildFolderPrefixLimit = 3;

// The data folder's own run folder ("<data>/run"), the last place a run folder goes when every
// other is too long or not the user's own. Set once at start-up; unset, it is not tried.
void set_child_run_fallback(const std::filesystem::path& folder);

namespace detail {
// The machine's temporary folder the short folder of this user's own is made in, in place of
// /tmp (a test's own folder, where it plays another user who took the name first); an empty
// path puts /tmp back. The program never calls it.
void set_machine_temporary_for_tests(const std::filesystem::path& folder);
}  // namespace detail

// TMPDIR, TMP and TEMP of the child point at `temporary` (what the run folders below give; a
// test gives a child it starts itself one inside the test's own folder).
void give_temporary_folder(ChildOptions& options, const std::filesystem::path& temporary);

// Where run folders of this prefix are made now: the first place of the order above that is
// short enough and this user's own. Throws util::FileError ENAMETOOLONG, naming each place
// tried, when none is.
std::filesystem::path child_run_parent(std::string_view prefix);

// A child's private run folder, fresh for each run and removed with it (a util::ScratchFolder
// underneath: 0700, held open, recorded, never another user's or a link), under a parent short
// enough that every socket the child makes below it fits a sockaddr_un.
class ChildRunFolder {
 public:
  // The prefix is of at most kChildFolderPrefixLimit characters ("lo", "md"). Throws
  // util::FileError (ENAMETOOLONG when no place is short enough, EINVAL for a long prefix).
  explicit ChildRunFolder(std::string_view prefix);
  ChildRunFolder(const ChildRunFolder&) = delete;
  ChildRunFolder& operator=(const ChildRunFolder&) = delete;

  // The run folder.
  const std::filesystem::path& path() const { return folder_->path(); }
  int fd() const { return folder_->fd(); }
  // What the child's TMPDIR names: "t" inside path(), made with the folder.
  std::filesystem::path temporary() const { return path() / "t"; }
  // A folder for a browser's profile kept only for the run: "p" inside path(), made at first
  // call.
  std::filesystem::path profile() const;
  // TMPDIR, TMP and TEMP of the child point at temporary().
  void give_temporary(ChildOptions& options) const;
  // A browser or desktop program's settings stay inside the run: HOME, XDG_CONFIG_HOME,
  // XDG_CACHE_HOME, XDG_DATA_HOME and XDG_STATE_HOME point inside `home` (its ".config",
  // ".cache", ".local/share", ".local/state", made 0700 where missing), which defaults to "h"
  // inside path(); a browser whose profile is kept between runs passes a folder inside that
  // profile. XDG_RUNTIME_DIR is "r" inside path() (short, 0700, for the sockets programs make
  // there) and GSettings keeps its settings in memory (no dconf database of the user's is
  // read or written); a crash reporter's reports, where a program writes them, land inside
  // `home` (a browser's argv turns its reporter off as well). Also calls give_temporary.
  // Throws util::FileError when a folder cannot be made.
  void give_settings(ChildOptions& options) const;
  void give_settings(ChildOptions& options, const std::filesystem::path& home) const;
  // The same for a program shown on the user's desktop (a visible browser): its settings inside
  // `home` and GSettings in memory, but the session's runtime folder left as it is, since its
  // display (Wayland), bus and sound server are there.
  void give_desktop_settings(ChildOptions& options, const std::filesystem::path& home) const;

 private:
  std::optional<util::ScratchFolder> folder_;
};

// A child's folder kept between its runs, for a program that outlives the call that starts it
// (a visible browser left open for the user, whose profile is kept): a fixed name (at most
// kKeptChildFolderNameLimit characters) under the same short parent as the run folders, this
// user's own by util::own_temporary_folder's rules (0700, never another user's or a link; else
// "NAME-UID" beside it), left in place for the next run.
inline constexpr std::size_t kKeptChildFolderNameLimit = 16;
class KeptChildFolder {
 public:
  // Throws util::FileError (ENAMETOOLONG when no place is short enough, EINVAL for a long
  // name).
  explicit KeptChildFolder(std::string_view name);

  const std::filesystem::path& path() const { return folder_.path; }
  int fd() const { return folder_.fd.get(); }
  // What the child's TMPDIR names: "t" inside path().
  std::filesystem::path temporary() const { return path() / "t"; }
  // TMPDIR, TMP and TEMP of the child point at temporary().
  void give_temporary(ChildOptions& options) const;
  // HOME and the XDG settings folders point inside `home` (a folder in the kept profile) and
  // GSettings keeps its settings in memory, as ChildRunFolder::give_settings does; the session's
  // runtime folder stays as it is, since a visible program's display (Wayland), bus and sound
  // server are there. Also calls give_temporary. Throws util::FileError.
  void give_settings(ChildOptions& options, const std::filesystem::path& home) const;

 private:
  util::OwnTemporaryFolder folder_;
};

}  // namespace halcyra::platform
