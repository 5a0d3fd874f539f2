#include "platform/system/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/files_beneath.hpp"
#include "util/text.hpp"
#include "util/files_scratch.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::platform {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

[[noreturn]] void fail_archive(struct archive* a, const std::string& fallback) {
  const char* text = a ? archive_error_string(a) : nullptr;
  throw util::Error("Zip error: " + std::string(text ? text : fallback.c_str()));
}

struct ReadHandle {
  struct archive* a = nullptr;
  ~ReadHandle() {
    if (a) archive_read_free(a);
  }
  struct archive* release() { return std::exchange(a, nullptr); }
};

std::string entry_name(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name ? name : "";
}

ArchiveEntry describe(struct archive_entry* entry) {
  ArchiveEntry e;
  e.name = entry_name(entry);
  e.size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
               ? static_cast<std::uint64_t>(archive_entry_size(entry))
               : 0;
  auto type = archive_entry_filetype(entry);
  e.is_directory = type == AE_IFDIR || (!e.name.empty() && e.name.back() == '/');
  e.is_regular = type == AE_IFREG && !e.is_directory;
  e.is_symlink = type == AE_IFLNK;
  e.permissions = static_cast<std::uint32_t>(archive_entry_perm(entry)) & 07777;
  if (archive_entry_mtime_is_set(entry))
    e.mtime = static_cast<std::int64_t>(archive_entry_mtime(entry));
  if (e.is_symlink) {
    const char* target = archive_entry_symlink(entry);
    e.link_target = target ? target : "";
  }
  return e;
}

// Whether a stored name stays beneath the folder it is extracted to: relative, no ".."
// component, something left once "." components are dropped.
std::vector<std::string> safe_components(const std::string& name) {
  std::vector<std::string> parts;
  if (name.empty() || name.front() == '/') return {};
  for (std::string_view piece : util::split(name, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return {};
    parts.emplace_back(piece);
  }
  return parts;
}

util::UniqueFd open_folder_at(int parent, const std::string& name, bool create) {
  if (create && ::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
    util::throw_os_error(errno, "Zip error: cannot create folder " + name + ": ");
  // Entered without following a link, by the one walk beneath a held folder.
  try {
    return util::open_folder_beneath(parent, name);
  } catch (const util::FileError& e) {
    util::throw_os_error(e.error_number(), "Zip error: cannot open folder " + name + ": ");
  }
}


}  // namespace

bool looks_like_zip(std::string_view bytes) {
  if (bytes.size() < 4 || bytes[0] != 'P' || bytes[1] != 'K') return false;
  auto b2 = static_cast<unsigned char>(bytes[2]), b3 = static_cast<unsigned char>(bytes[3]);
  return (b2 == 3 && b3 == 4) || (b2 == 5 && b3 == 6) || (b2 == 7 && b3 == 8);
}

ZipReader::ZipReader(std::string_view memory, std::filesystem::path path, ArchiveLimits limits)
    : memory_(memory), path_(std::move(path)), limits_(limits) {}

ZipReader ZipReader::from_memory(std::string_view bytes, ArchiveLimits limits) {
  return ZipReader(bytes, {}, limits);
}

ZipReader ZipReader::from_file(std::filesystem::path path, ArchiveLimits limits) {
  return ZipReader({}, std::move(path), limits);
}

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

struct archive* ZipReader::open_archive() {
  ReadHandle h;
  h.a = archive_read_new();
  if (!h.a) throw util::Error("Zip error: libarchive could not be loaded");
  archive_read_support_format_zip(h.a);
  int status = path_.empty()
                   ? archive_read_open_memory(h.a, memory_.data(), memory_.size())
                   : archive_read_open_filename(h.a, path_.c_str(), kBlock);
  if (status != ARCHIVE_OK) fail_archive(h.a, "cannot open the archive");
  return h.release();
}

std::vector<ArchiveEntry> ZipReader::list() {
  ReadHandle h{open_archive()};
  std::vector<ArchiveEntry> entries;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(h.a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail_archive(h.a, "cannot read the archive");
    if (entries.size() >= limits_.max_entries)
      throw util::Error("Zip error: more than " + std::to_string(limits_.max_entries) +
                        " entries");
    entries.push_back(describe(entry));
  }
  // libarchive reads the directory the check read, so they agree on every entry.
  if (package_entries_ && entries.size() != *package_entries_)
    throw PackageError(PackageError::Kind::NotZip,
                       "not a zip package: its entries are not the ones its central directory names");
  return entries;
}

struct archive* ZipReader::seek_entry(std::string_view name) {
  ReadHandle h{open_archive()};
  struct archive_entry* entry = nullptr;
  for (std::size_t seen = 0;; ++seen) {
    int status = archive_read_next_header(h.a, &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    if (status < ARCHIVE_WARN) fail_archive(h.a, "cannot read the archive");
    if (seen >= limits_.max_entries)
      throw util::Error("Zip error: more than " + std::to_string(limits_.max_entries) +
                        " entries");
    ArchiveEntry e = describe(entry);
    // A folder entry of the name is told with the "/" the reader gives it.
    const bool named = e.name == name || (e.is_directory && e.name.size() == name.size() + 1 &&
                                          e.name.starts_with(name) && e.name.back() == '/');
    if (!named) continue;
    if (!e.is_regular)
      throw util::Error("Zip error: " + std::string(name) + " is not a regular file in the package");
    return h.release();
  }
}

void ZipReader::count(std::uint64_t bytes, const std::string& name, std::uint64_t entry_total) {
  total_ += bytes;
  if (entry_total > limits_.max_entry_bytes)
    throw util::Error("Zip error: entry " + name + " is larger than " +
                      std::to_string(limits_.max_entry_bytes) + " bytes");
  if (total_ > limits_.max_total_bytes)
    throw util::Error("Zip error: the archive holds more than " +
                      std::to_string(limits_.max_total_bytes) + " bytes");
}

bool ZipReader::contains(std::string_view name) {
  if (!name.empty() && name.back() == '/') return false;  // a folder's name, never a file's
  ReadHandle h{seek_entry(name)};
  return h.a != nullptr;
}

ZipReader::EntryStream::EntryStream(ZipReader& owner, struct archive* handle, std::string name)
    : owner_(owner), handle_(handle), name_(std::move(name)) {}

ZipReader::EntryStream::~EntryStream() {
  if (handle_) archive_read_free(handle_);
}

std::size_t ZipReader::EntryStream::read(char* buffer, std::size_t n) {
  la_ssize_t got = archive_read_data(handle_, buffer, n);
  if (got < 0) fail_archive(handle_, "cannot read entry " + name_);
  delivered_ += static_cast<std::uint64_t>(got);
  owner_.count(static_cast<std::uint64_t>(got), name_, delivered_);
  return static_cast<std::size_t>(got);
}

ZipReader::EntryStream& ZipReader::Part::stream() const {
  if (!stream_) throw util::Error("Zip error: " + name_ + " is not in the package");
  return *stream_;
}

ZipReader::Part ZipReader::open(std::string_view name) {
  struct archive* a = seek_entry(name);
  if (!a) return Part(nullptr, std::string(name));
  return Part(std::unique_ptr<EntryStream>(new EntryStream(*this, a, std::string(name))),
              std::string(name));
}

std::string ZipReader::read_part(std::string_view name) {
  std::string out;
  if (!read(name, out)) throw util::Error("Zip error: " + std::string(name) + " is not in the package");
  return out;
}

bool ZipReader::stream(std::string_view name, const std::function<bool(std::string_view)>& sink) {
  auto entry = open(name);
  if (!entry) return false;
  std::string buffer(kBlock, '\0');
  while (std::size_t got = entry->read(buffer.data(), buffer.size()))
    if (!sink(std::string_view(buffer.data(), got))) break;
  return true;
}

bool ZipReader::read(std::string_view name, std::string& out) {
  out.clear();
  return stream(name, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
}

void ZipReader::for_each(const EntryVisitor& visit) {
  ReadHandle h{open_archive()};
  struct archive_entry* entry = nullptr;
  for (std::size_t seen = 0;; ++seen) {
    int status = archive_read_next_header(h.a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail_archive(h.a, "cannot read the archive");
    if (seen >= limits_.max_entries)
      throw util::Error("Zip error: more than " + std::to_string(limits_.max_entries) +
                        " entries");
    ArchiveEntry e = describe(entry);
    std::uint64_t delivered = 0;
    std::function<std::size_t(char*, std::size_t)> read = [&](char* buffer, std::size_t n) {
      if (!e.is_regular) return std::size_t(0);
      la_ssize_t got = archive_read_data(h.a, buffer, n);
      if (got < 0) fail_archive(h.a, "cannot read entry " + e.name);
      delivered += static_cast<std::uint64_t>(got);
      count(static_cast<std::uint64_t>(got), e.name, delivered);
      return static_cast<std::size_t>(got);
    };
    visit(e, read);
  }
}

void ZipReader::extract_to(const std::filesystem::path& destination, ExistingFiles existing,
                           const StagedPlaceText& place_text) {
  // Every name is checked before anything is written.
  for (const ArchiveEntry& e : list()) {
    if (!e.is_directory && !e.is_regular)
      throw util::Error("Zip error: entry " + e.name + " is neither a file nor a folder");
    if (safe_components(e.name).empty())
      throw util::Error("Zip error: entry name " + e.name + " leaves the destination");
  }
  ReadHandle h{open_archive()};
  extract_staged(destination, existing,
                 [&](int root, const std::filesystem::path&) { write_entries(h.a, root); },
                 "Zip error: ", place_text);
}

void ZipReader::write_entries(struct archive* a, int root) {
  struct archive_entry* entry = nullptr;
  std::string buffer(kBlock, '\0');
  for (;;) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail_archive(a, "cannot read the archive");
    ArchiveEntry e = describe(entry);
    std::vector<std::string> parts = safe_components(e.name);
    if (parts.empty() || (!e.is_directory && !e.is_regular))
      throw util::Error("Zip error: entry name " + e.name + " leaves the destination");
    // Folders on the way, each opened without following a link.
    std::size_t folders = e.is_directory ? parts.size() : parts.size() - 1;
    util::UniqueFd dir(::dup(root));
    for (std::size_t i = 0; i < folders; ++i) dir = open_folder_at(dir.get(), parts[i], true);
    if (e.is_directory) continue;
    int fd = ::openat(dir.get(), parts.back().c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) util::throw_os_error(errno, "Zip error: cannot create " + e.name + ": ");
    util::UniqueFd file(fd);
    std::uint64_t written = 0;
    for (;;) {
      la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
      if (got < 0) fail_archive(a, "cannot read entry " + e.name);
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      count(static_cast<std::uint64_t>(got), e.name, written);
      util::write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
}

// ---- staged extraction -----------------------------------------------------------------

namespace {

struct StagedEntry {
  std::string name;
  bool is_directory = false;
};

// The entries of an open folder, without "." and "..", links seen as links.
std::vector<StagedEntry> folder_entries(int dir_fd, const std::string& prefix) {
  int fd = ::dup(dir_fd);
  if (fd < 0) util::throw_os_error(errno, prefix + "cannot read the unpacked entries: ");
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int error = errno;
    ::close(fd);
    util::throw_os_error(error, prefix + "cannot read the unpacked entries: ");
  }
  ::rewinddir(dir);
  std::vector<StagedEntry> out;
  errno = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      int error = errno;
      ::closedir(dir);
      util::throw_os_error(error, prefix + "cannot read the unpacked entries: ");
    }
    out.push_back({std::string(name), S_ISDIR(info.st_mode)});
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error != 0) util::throw_os_error(error, prefix + "cannot read the unpacked entries: ");
  return out;
}

// How an entry that cannot take its place is told: the caller's wording, or the prefix and
// what failed ("cannot create ", "cannot open folder ") with the system's text.
struct PlaceFailure {
  const std::string& prefix;
  const StagedPlaceText& text;

  [[noreturn]] void raise(int error, const char* what, const std::string& shown) const {
    if (text) throw util::Error(text(shown, std::error_code(error, std::system_category())));
    util::throw_os_error(error, prefix + what + shown + ": ");
  }
};

util::UniqueFd open_existing_folder(int parent, const std::string& name, const std::string& shown,
                                    const PlaceFailure& failure) {
  try {
    return util::open_folder_beneath(parent, name);
  } catch (const util::FileError& e) {
    failure.raise(e.error_number(), "cannot open folder ", shown);
  }
}

// Walks what was unpacked (from) against the destination (to). With place false it only
// checks that every entry can go where its name says; with place true it moves them: an entry
// whose name is free moves whole (a folder with everything in it), a folder meets a folder
// and is merged, a file or link replaces a file or link. Links are never followed.
void merge_unpacked(int from, int to, const std::string& shown_folder, ExistingFiles existing,
                    bool place, const PlaceFailure& failure) {
  for (const StagedEntry& entry : folder_entries(from, failure.prefix)) {
    std::string shown = shown_folder.empty() ? entry.name : shown_folder + "/" + entry.name;
    struct stat there {};
    if (::fstatat(to, entry.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failure.raise(errno, "cannot create ", shown);
      if (place && ::renameat2(from, entry.name.c_str(), to, entry.name.c_str(),
                               RENAME_NOREPLACE) != 0)
        failure.raise(errno, "cannot create ", shown);
      continue;
    }
    if (entry.is_directory) {
      if (!S_ISDIR(there.st_mode))
        failure.raise(S_ISLNK(there.st_mode) ? ELOOP : ENOTDIR, "cannot open folder ", shown);
      util::UniqueFd inner_from = open_existing_folder(from, entry.name, shown, failure);
      util::UniqueFd inner_to = open_existing_folder(to, entry.name, shown, failure);
      merge_unpacked(inner_from.get(), inner_to.get(), shown, existing, place, failure);
      continue;
    }
    if (S_ISDIR(there.st_mode)) failure.raise(EISDIR, "cannot create ", shown);
    if (existing == ExistingFiles::Refuse) failure.raise(EEXIST, "cannot create ", shown);
    if (place && ::renameat(from, entry.name.c_str(), to, entry.name.c_str()) != 0)
      failure.raise(errno, "cannot create ", shown);
  }
}

constexpr std::string_view kStagingPrefix = ".extracting-";

}  // namespace

void extract_staged(const std::filesystem::path& destination, ExistingFiles existing,
                    const StagedFill& fill, const std::string& error_prefix,
                    const StagedPlaceText& place_text) {
  int dest_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dest_fd < 0) util::throw_os_error(errno, error_prefix + "cannot open the destination: ");
  util::UniqueFd dest(dest_fd);
  // What killed extractions left goes by its record only (the one sweep of the program's
  // temporaries), never a folder of the user's by the form of its name.
  util::remove_recorded_temporaries();
  // Inside the destination: the same file system, so every move is a rename, and no other
  // folder needs to be writable. Held while the extraction runs, so a sweep never takes a slow
  // one's folder for litter, and recorded, so the next extraction or start removes what a kill
  // left.
  std::optional<util::ScratchFolder> folder;
  try {
    folder.emplace(destination, kStagingPrefix);
  } catch (const util::FileError& e) {
    util::throw_os_error(e.error_number(), error_prefix + "cannot create a temporary folder: ");
  }
  const std::filesystem::path staging = folder->path();
  auto remove_staging = [&] { folder.reset(); };
  try {
    util::UniqueFd stage(::openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!stage.valid())
      util::throw_os_error(errno, error_prefix + "cannot open a temporary folder: ");
    fill(stage.get(), staging);
    // The temporary folder's own name is not an entry of the archive.
    const std::string own = staging.filename().string();
    for (const StagedEntry& entry : folder_entries(stage.get(), error_prefix))
      if (entry.name == own)
        throw util::Error(error_prefix + "entry " + own + " has the temporary folder's name");
    const PlaceFailure failure{error_prefix, place_text};
    merge_unpacked(stage.get(), dest.get(), "", existing, false, failure);
    merge_unpacked(stage.get(), dest.get(), "", existing, true, failure);
  } catch (...) {
    remove_staging();
    throw;
  }
  remove_staging();
}

// ---- tar archives ------------------------------------------------------------------------

bool link_target_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/' || parts.empty()) return false;
  std::size_t climbs = 0;
  bool named = false;
  for (std::string_view piece : util::split(target, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (named) return false;  // "name/..": what name is on disk decides where this leads
      ++climbs;
    } else {
      named = true;
    }
  }
  return climbs <= parts.size() - 1;  // the folders the link sits in
}

namespace {

// Writes every entry of an open tar reader beneath the root (see extract_tar_file).
void extract_tar_entries(struct archive* a, int root, const ArchiveLimits& limits) {
  auto fail = [&](const std::string& fallback) {
    const char* text = archive_error_string(a);
    throw util::Error(text ? text : fallback);
  };
  struct archive_entry* entry = nullptr;
  std::string buffer(kBlock, '\0');
  std::uint64_t total = 0;
  for (std::size_t seen = 0;; ++seen) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail("cannot read the archive");
    if (seen >= limits.max_entries)
      throw util::Error("the archive holds more than " + std::to_string(limits.max_entries) +
                        " entries");
    ArchiveEntry e = describe(entry);
    std::vector<std::string> parts = safe_components(e.name);
    if (parts.empty()) {
      if (e.is_directory && !e.name.empty() && e.name.front() != '/' &&
          e.name.find("..") == std::string::npos)
        continue;  // "./": the destination itself
      throw util::Error("entry " + e.name + " leaves the destination folder");
    }
    const char* hardlink = archive_entry_hardlink(entry);
    std::vector<std::string> link_parts;
    if (hardlink && *hardlink) {
      link_parts = safe_components(hardlink);
      if (link_parts.empty())
        throw util::Error("entry " + e.name + " links to " + hardlink +
                          ", outside the destination folder");
    }
    if (!link_parts.empty()) {
      // A second name for a file unpacked before: linked beneath the folder, links not followed.
      util::UniqueFd from(::dup(root));
      for (std::size_t i = 0; i + 1 < link_parts.size(); ++i)
        from = open_folder_at(from.get(), link_parts[i], false);
      util::UniqueFd dir(::dup(root));
      for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        dir = open_folder_at(dir.get(), parts[i], true);
      // A second name for a link would read its target from another folder.
      struct stat source {};
      if (::fstatat(from.get(), link_parts.back().c_str(), &source, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(source.st_mode))
        throw util::Error("entry " + e.name + " links to " + hardlink +
                          ", a link, not a file");
      ::unlinkat(dir.get(), parts.back().c_str(), 0);
      if (::linkat(from.get(), link_parts.back().c_str(), dir.get(), parts.back().c_str(), 0) != 0)
        util::throw_os_error(errno, "cannot create " + e.name + ": ");
      continue;
    }
    if (!e.is_directory && !e.is_regular && !e.is_symlink)
      throw util::Error("entry " + e.name + " is neither a file, a folder nor a link");
    if (e.is_symlink && !link_target_stays_inside(parts, e.link_target))
      throw util::Error("entry " + e.name + " links to " + e.link_target +
                        ", outside the destination folder");
    std::size_t folders = e.is_directory ? parts.size() : parts.size() - 1;
    util::UniqueFd dir(::dup(root));
    for (std::size_t i = 0; i < folders; ++i) dir = open_folder_at(dir.get(), parts[i], true);
    if (e.is_directory) continue;
    if (e.is_symlink) {
      ::unlinkat(dir.get(), parts.back().c_str(), 0);
      if (::symlinkat(e.link_target.c_str(), dir.get(), parts.back().c_str()) != 0)
        util::throw_os_error(errno, "cannot create " + e.name + ": ");
      continue;
    }
    int fd = ::openat(dir.get(), parts.back().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) util::throw_os_error(errno, "cannot create " + e.name + ": ");
    util::UniqueFd file(fd);
    // Programs stay runnable: the stored execute bits are kept, nothing else of the mode.
    ::fchmod(file.get(), 0644 | (e.permissions & 0111));
    std::uint64_t written = 0;
    for (;;) {
      la_ssize_t got = archive_read_data(a, buffer.data(), buffer.size());
      if (got < 0) fail("cannot read entry " + e.name);
      if (got == 0) break;
      written += static_cast<std::uint64_t>(got);
      total += static_cast<std::uint64_t>(got);
      if (written > limits.max_entry_bytes)
        throw util::Error("entry " + e.name + " is larger than " +
                          std::to_string(limits.max_entry_bytes) + " bytes");
      if (total > limits.max_total_bytes)
        throw util::Error("the archive holds more than " +
                          std::to_string(limits.max_total_bytes) + " bytes");
      util::write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
  }
}

// The tar reader over the bytes of the entry an outer reader stands on (a package's data
// member), fed block by block.
struct InnerFeed {
  struct archive* outer;
  std::string buffer = std::string(kBlock, '\0');
};

la_ssize_t feed_inner(struct archive*, void* client, const void** block) {
  auto* feed = static_cast<InnerFeed*>(client);
  la_ssize_t got = archive_read_data(feed->outer, feed->buffer.data(), feed->buffer.size());
  if (got < 0) return ARCHIVE_FATAL;
  *block = feed->buffer.data();
  return got;
}

// A reader over the file: a tar archive under any compression, or (ar) a Debian package.
void open_file_reader(ReadHandle& h, const std::filesystem::path& path, bool ar) {
  h.a = archive_read_new();
  if (!h.a) throw util::Error("libarchive could not be loaded");
  if (ar) {
    archive_read_support_format_ar(h.a);
  } else {
    archive_read_support_filter_all(h.a);
    archive_read_support_format_tar(h.a);
  }
  if (archive_read_open_filename(h.a, path.c_str(), 8 * 1024) != ARCHIVE_OK) {
    const char* text = archive_error_string(h.a);
    throw util::Error(text ? text : "cannot open the archive");
  }
}

}  // namespace

void extract_tar_file(const std::filesystem::path& archive_path,
                      const std::filesystem::path& destination, const ArchiveLimits& limits) {
  ReadHandle h;
  open_file_reader(h, archive_path, false);
  extract_staged(destination, ExistingFiles::Replace, [&](int root, const std::filesystem::path&) {
    extract_tar_entries(h.a, root, limits);
  });
}

void extract_deb_data(const std::filesystem::path& package_path,
                      const std::filesystem::path& destination, const ArchiveLimits& limits) {
  ReadHandle outer;
  open_file_reader(outer, package_path, true);
  struct archive_entry* entry = nullptr;
  for (;;) {
    int status = archive_read_next_header(outer.a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) {
      const char* text = archive_error_string(outer.a);
      throw util::Error(text ? text : "cannot read the package");
    }
    if (!entry_name(entry).starts_with("data.tar")) continue;
    InnerFeed feed{outer.a};
    ReadHandle inner;
    inner.a = archive_read_new();
    if (!inner.a) throw util::Error("libarchive could not be loaded");
    archive_read_support_filter_all(inner.a);
    archive_read_support_format_tar(inner.a);
    if (archive_read_open(inner.a, &feed, nullptr, feed_inner, nullptr) != ARCHIVE_OK) {
      const char* text = archive_error_string(inner.a);
      throw util::Error(text ? text : "cannot open the package's data");
    }
    extract_staged(destination, ExistingFiles::Replace,
                   [&](int root, const std::filesystem::path&) {
                     extract_tar_entries(inner.a, root, limits);
                   });
    return;
  }
  throw util::Error("the package holds no data archive");
}

// ---- writing -------------------------------------------------------------------------

// The writer's output callback: the bytes go to the sink when there is one (what it throws is
// kept for the call that wrote, never thrown through libarchive), else to the writer's memory.
// Once the sink has failed, what follows is dropped and taken as written: a failed callback
// would leave libarchive's archive in its fatal state, whose free never ends the entry's deflate
// stream (its compressor's memory lost), where a taken one lets the close end it.
struct ZipOutput {
  static la_ssize_t write(struct archive*, void* client, const void* data, std::size_t n) {
    auto* writer = static_cast<ZipWriter*>(client);
    std::string_view bytes(static_cast<const char*>(data), n);
    if (!writer->sink_) {
      writer->out_.append(bytes);
      return static_cast<la_ssize_t>(n);
    }
    if (writer->sink_failed_) return static_cast<la_ssize_t>(n);
    try {
      writer->sink_(bytes);
    } catch (...) {
      writer->sink_failure_ = std::current_exception();
      writer->sink_failed_ = true;
    }
    return static_cast<la_ssize_t>(n);
  }
  // A failed call of the writer: the sink's own failure when it was the sink's.
  [[noreturn]] static void fail(ZipWriter& writer) {
    if (writer.sink_failure_) std::rethrow_exception(std::exchange(writer.sink_failure_, nullptr));
    fail_archive(writer.handle_, "write failed");
  }
  // After a call that went through libarchive: the sink's failure, if it failed meanwhile.
  static void check(ZipWriter& writer) {
    if (writer.sink_failure_) std::rethrow_exception(std::exchange(writer.sink_failure_, nullptr));
  }
};

namespace {

struct EntryHandle {
  struct archive_entry* e = archive_entry_new();
  ~EntryHandle() {
    if (e) archive_entry_free(e);
  }
};

}  // namespace

ZipWriter::ZipWriter(ZipOptions options) : ZipWriter(options, nullptr) {}

ZipWriter::ZipWriter(ZipOptions options, Sink sink)
    : handle_(archive_write_new()), options_(options), sink_(std::move(sink)) {
  if (!handle_) throw util::Error("Zip error: libarchive could not be loaded");
  if (archive_write_set_format_zip(handle_) != ARCHIVE_OK ||
      (options_.stored ? archive_write_zip_set_compression_store(handle_)
                       : archive_write_zip_set_compression_deflate(handle_)) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(handle_, 1) != ARCHIVE_OK ||
      archive_write_open2(handle_, this, nullptr, ZipOutput::write, nullptr, nullptr) != ARCHIVE_OK) {
    std::string text = archive_error_string(handle_) ? archive_error_string(handle_) : "";
    archive_write_free(handle_);
    throw util::Error("Zip error: " + text);
  }
}

// An archive left unfinished (a failure part-way, its sink's included) is closed first, so
// libarchive ends the open entry's deflate stream; what the close makes goes nowhere.
ZipWriter::~ZipWriter() {
  if (!handle_) return;
  if (!finished_) {
    out_.clear();
    sink_failed_ = true;
    archive_write_close(handle_);
  }
  archive_write_free(handle_);
}

std::int64_t ZipWriter::stamp() const {
  return options_.mtime ? *options_.mtime : static_cast<std::int64_t>(::time(nullptr));
}

void ZipWriter::add_file(std::string_view name, std::string_view bytes) {
  add_file(name, bytes, 0644);
}

void ZipWriter::add_symlink(std::string_view name, std::string_view target) {
  EntryHandle entry;
  if (!entry.e) throw util::Error("Zip error: out of memory");
  archive_entry_set_pathname(entry.e, std::string(name).c_str());
  archive_entry_set_filetype(entry.e, AE_IFLNK);
  archive_entry_set_perm(entry.e, 0777);
  archive_entry_set_symlink(entry.e, std::string(target).c_str());
  archive_entry_set_size(entry.e, 0);
  archive_entry_set_mtime(entry.e, static_cast<time_t>(stamp()), 0);
  if (archive_write_header(handle_, entry.e) != ARCHIVE_OK) ZipOutput::fail(*this);
  ZipOutput::check(*this);
}

void ZipWriter::add_file(std::string_view name, std::string_view bytes,
                         std::uint32_t permissions) {
  add_file(name, bytes, permissions, std::nullopt);
}

void ZipWriter::add_file(std::string_view name, std::string_view bytes, std::uint32_t permissions,
                         std::optional<std::int64_t> mtime) {
  begin_file(name, bytes.size(), permissions, mtime);
  add_file_data(bytes);
}

void ZipWriter::begin_file(std::string_view name, std::uint64_t size, std::uint32_t permissions,
                           std::optional<std::int64_t> mtime) {
  EntryHandle entry;
  if (!entry.e) throw util::Error("Zip error: out of memory");
  archive_entry_set_pathname(entry.e, std::string(name).c_str());
  archive_entry_set_filetype(entry.e, AE_IFREG);
  archive_entry_set_perm(entry.e, static_cast<mode_t>(permissions & 07777));
  archive_entry_set_size(entry.e, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry.e, static_cast<time_t>(mtime ? *mtime : stamp()), 0);
  if (archive_write_header(handle_, entry.e) != ARCHIVE_OK) ZipOutput::fail(*this);
  ZipOutput::check(*this);
}

void ZipWriter::add_file_data(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    la_ssize_t put = archive_write_data(handle_, bytes.data() + done, bytes.size() - done);
    if (put <= 0) ZipOutput::fail(*this);
    ZipOutput::check(*this);
    done += static_cast<std::size_t>(put);
  }
}

void ZipWriter::add_directory(std::string_view name) { add_directory(name, std::nullopt); }

void ZipWriter::add_directory(std::string_view name, std::optional<std::int64_t> mtime) {
  EntryHandle entry;
  if (!entry.e) throw util::Error("Zip error: out of memory");
  std::string path(name);
  if (path.empty() || path.back() != '/') path += '/';
  archive_entry_set_pathname(entry.e, path.c_str());
  archive_entry_set_filetype(entry.e, AE_IFDIR);
  archive_entry_set_perm(entry.e, 0755);
  archive_entry_set_size(entry.e, 0);
  archive_entry_set_mtime(entry.e, static_cast<time_t>(mtime ? *mtime : stamp()), 0);
  if (archive_write_header(handle_, entry.e) != ARCHIVE_OK) ZipOutput::fail(*this);
  ZipOutput::check(*this);
}

std::string ZipWriter::finish() {
  if (finished_) throw util::Error("Zip error: the archive is already finished");
  finished_ = true;
  if (archive_write_close(handle_) != ARCHIVE_OK) ZipOutput::fail(*this);
  ZipOutput::check(*this);
  return std::move(out_);
}

void write_zip_file(const std::filesystem::path& path,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  ZipWriter writer;
  for (const auto& [name, bytes] : files) writer.add_file(name, bytes);
  util::replace_file_atomically(path, writer.finish());
}

}  // namespace halcyra::platform
