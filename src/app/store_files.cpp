#include "app/store_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/log.hpp"
#include "util/error_texts.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace halcyra::app {

namespace fs = std::filesystem;

namespace {

// Moves from to to unless something is there already; false with EEXIST when it is.
bool move_without_replacing(const fs::path& from, const fs::path& to) {
  try {
    util::rename_without_replacing(from, to);
    return true;
  } catch (const util::FileError& e) {
    errno = e.error_number();
    return false;
  }
}

}  // namespace

fs::path set_aside_damaged_store(const fs::path& file,
                                 std::initializer_list<const char*> companions) {
  std::string stamp = util::format_rfc3339_millis_z(std::chrono::system_clock::now());
  for (char& c : stamp)
    if (c == ':') c = '-';  // not a separator anywhere the folder may be copied to
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) throw util::FileError(errno);
  for (int n = 1;; ++n) {
    fs::path copy = file;
    copy += ".damaged-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
    // The companions (a database's log) go first and the file last: a crash between the moves
    // leaves the file without its log, never a log beside a file it does not belong to (which
    // SQLite would apply to a new database made in the file's place).
    std::vector<std::pair<fs::path, fs::path>> moved;
    bool taken = false;
    for (const char* suffix : companions) {
      fs::path from = file, to = copy;
      from += suffix;
      to += suffix;
      if (move_without_replacing(from, to)) {
        moved.emplace_back(from, to);
      } else if (errno == EEXIST) {
        taken = true;
        break;
      } else if (errno != ENOENT) {
        const int error = errno;
        for (const auto& [back, aside] : moved) move_without_replacing(aside, back);
        log::warn("could not set " + util::path_text(from) + " aside: " +
                  util::os_error_text(error));
        throw util::FileError(error);
      }
    }
    if (!taken && move_without_replacing(file, copy)) {
      const std::string notice =
          "a store that could not be read is kept as " + util::path_text(copy);
      log::warn(notice);
      try {
        util::write_all(STDERR_FILENO, notice + "\n");
      } catch (const util::FileError&) {
        // a closed standard error: the log still says it
      }
      return copy;
    }
    const int error = taken ? EEXIST : errno;
    // This copy's name is taken: what moved goes back, and the next name is tried.
    for (const auto& [back, aside] : moved) move_without_replacing(aside, back);
    if (error != EEXIST || n == 1000) throw util::FileError(error);
  }
}

void set_aside_unless_gone(const fs::path& file) {
  try {
    set_aside_damaged_store(file);
  } catch (const util::FileError& e) {
    if (e.error_number() != ENOENT) throw;
  }
}

std::optional<std::string> read_store_text(const fs::path& file) {
  try {
    return util::read_file(file);
  } catch (const util::FileError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
}

std::size_t sweep_interrupted_replacements(const fs::path& folder, std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
    if (util::remove_interrupted_temporary(it->path(), min_age)) ++removed;
  if (removed > 0)
    log::info("removed " + std::to_string(removed) +
              " temporary files of interrupted writes under " + util::path_text(folder));
  return removed;
}

void recover_interrupted_writes() {
  for (const std::string& said : util::restore_interrupted_saves_in_place()) log::warn(said);
  for (const std::string& path : util::remove_recorded_temporaries())
    log::info("removed " + util::path_text(path) + ", left by an interrupted write");
  for (const std::string& said : util::cut_back_interrupted_appends()) log::warn(said);
}

}  // namespace halcyra::app
