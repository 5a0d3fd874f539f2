#include "features/lan_transfer/received_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/files_older_copies.hpp"
#include "util/ids.hpp"

namespace halcyra::lan_transfer {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// More free names than anyone sends of one name; past them the upload fails.
constexpr int kNameTries = 10000;
constexpr std::string_view kPartPrefix = ".receiving-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kUuidLength = 36;

// A name create() makes: a dot, the announced name, the prefix, a UUID's text, the suffix
// (".report.pdf.receiving-<uuid>.part"; earlier builds made it without the name).
bool is_part_name(std::string_view name) {
  if (!name.starts_with(".") || !name.ends_with(kPartSuffix)) return false;
  if (name.size() < kPartPrefix.size() + kUuidLength + kPartSuffix.size()) return false;
  std::string_view rest = name.substr(0, name.size() - kPartSuffix.size());
  std::string_view id = rest.substr(rest.size() - kUuidLength);
  if (!rest.substr(0, rest.size() - kUuidLength).ends_with(kPartPrefix)) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

// The announced name as the partial file's name carries it: at most 150 bytes, cut before a
// character, never inside one.
std::string name_in_part(const std::string& name) {
  std::size_t keep = std::min<std::size_t>(name.size(), 150);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
    --keep;
  return name.substr(0, keep);
}

}  // namespace

ReceivedFile::ReceivedFile(const std::filesystem::path& destination,
                           const std::filesystem::path& relative)
    : folder_(destination), name_(relative.filename().string()) {
  // The destination itself is the user's choice and may be a link.
  dir_ = util::UniqueFd(::open(destination.c_str(), kFolderFlags));
  if (!dir_.valid()) util::throw_os_error(errno);
  for (const auto& part : relative.parent_path()) {
    std::string component = part.string();
    if (::mkdirat(dir_.get(), component.c_str(), 0777) == 0) {
      made_.made.emplace_back(util::UniqueFd(::dup(dir_.get())), component);
    } else if (errno != EEXIST) {
      util::throw_os_error(errno);
    }
    // Entered beneath the folder before it, never through a link (one swapped in meanwhile
    // included), by the one walk of util.
    try {
      dir_ = util::open_folder_beneath(dir_.get(), component);
    } catch (const util::FileError& e) {
      util::throw_os_error(e.error_number());
    }
    folder_ /= component;
  }
}

ReceivedFile::MadeFolders::~MadeFolders() {
  if (kept) return;
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    if (it->first.valid()) ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
}

ReceivedFile::~ReceivedFile() {
  behind_.reset();  // before the file it writes to closes
  file_ = util::UniqueFd();
  if (!temporary_.empty()) {
    ::unlinkat(dir_.get(), temporary_.c_str(), 0);
    util::forget_temporary((folder_ / temporary_).string());
  }
  held_.reset();
}

void ReceivedFile::create() {
  for (int attempt = 0;; ++attempt) {
    std::string name = "." + name_in_part(name_) + std::string(kPartPrefix) +
                       util::new_uuid_v4() + std::string(kPartSuffix);
    int fd = ::openat(dir_.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file_ = util::UniqueFd(fd);
      temporary_ = name;
      // Held while it is written, and recorded: what a kill leaves goes at the next start
      // (remove_recorded_temporaries), wherever it is, and no sweep takes a running upload's.
      char self[64];
      std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
      held_ = util::UniqueFd(::open(self, O_RDONLY | O_CLOEXEC));
      if (held_.valid()) ::flock(held_.get(), LOCK_EX | LOCK_NB);
      util::record_temporary((folder_ / name).string(), fd);
      return;
    }
    if (errno != EEXIST || attempt >= 16) util::throw_os_error(errno);
  }
}

void ReceivedFile::write(const char* data, std::size_t size) {
  // A file of one block (most of a folder's files) needs no thread.
  if (written_ == 0) {
    util::write_all(file_.get(), std::string_view(data, size));
    written_ = size;
    return;
  }
  if (!behind_) behind_ = std::make_unique<util::ChunkWriter>(file_.get());
  std::vector<char> bytes = behind_->room(size);
  std::memcpy(bytes.data(), data, size);
  behind_->take(written_, std::move(bytes));
  written_ += size;
}

std::filesystem::path ReceivedFile::keep() {
  if (behind_) {
    behind_->finish();
    behind_.reset();
  }
  // A full disk or a failing network file system may only tell at the close.
  if (!file_.close()) util::throw_os_error(errno);
  std::filesystem::path announced(name_);
  std::string stem = announced.stem().string(), extension = announced.extension().string();
  for (int n = 0; n < kNameTries; ++n) {
    std::string candidate =
        n == 0 ? name_ : stem + " (" + std::to_string(n) + ")" + extension;
    int moved = ::renameat2(dir_.get(), temporary_.c_str(), dir_.get(), candidate.c_str(),
                            RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // A file system without the no-replace move: a hard link fails the same way on a taken name.
      moved = ::linkat(dir_.get(), temporary_.c_str(), dir_.get(), candidate.c_str(), 0);
      if (moved == 0) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
    }
    if (moved == 0) {
      util::forget_temporary((folder_ / temporary_).string());
      held_.reset();
      temporary_.clear();
      made_.kept = true;
      return folder_ / candidate;
    }
    if (errno != EEXIST) util::throw_os_error(errno);
  }
  util::throw_os_error(EEXIST);
}

std::size_t sweep_abandoned_parts(const std::filesystem::path& folder,
                                  std::chrono::seconds min_age) {
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  std::error_code ec;
  // Links to folders are not entered: what the destination's own tree holds, nothing else.
  for (std::filesystem::recursive_directory_iterator
           it(folder, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() > 64) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!is_part_name(name)) continue;
    util::UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtime < min_age.count()) continue;
    // Only a partial file a record of the program's own names, as this very file: one that only
    // has the name's form (another program's, a user's) stays.
    if (!util::is_recorded_temporary(it->path().string(), info)) continue;
    // Held: an upload writing it now, in this process or another.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) {
      util::forget_temporary(it->path().string());
      ++removed;
    }
  }
  return removed;
}

}  // namespace halcyra::lan_transfer
