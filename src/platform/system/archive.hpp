// Zip archives through libarchive (loaded on first use, lazy_archive.cpp): listing, reading one
// entry by name (whole or as a stream), extracting beneath a folder and writing new archives.
//
// Archives come from outside, so every read is bounded: an entry may give at most
// `max_entry_bytes` once decompressed and one reader at most `max_total_bytes` over all the
// entries it reads (a small archive that inflates to gigabytes is refused as it inflates, not
// after), and a listing stops at `max_entries`. Extraction refuses names that would leave the
// destination (absolute names, ".." components) and entries that are links or devices, and
// creates every folder and file beneath the destination without following links.
//
// Failures throw util::Error: "Zip error: " + libarchive's text (a file that is no zip archive
// gives "Zip error: ... Could not find EOCD ..." or libarchive's own words), or a text naming
// the limit that was passed. A lookup by name whose entry is a link, a folder or anything but a
// regular file is refused by name ("Zip error: NAME is not a regular file in the package"), so
// no caller reads a part that is none. Office packages are opened with package_from_file /
// package_from_memory, which refuse what is no package at once (PackageError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/error.hpp"

struct archive;

namespace halcyra::platform {

struct ArchiveLimits {
  std::uint64_t max_entry_bytes = 512ull << 20;  // one entry, decompressed
  std::uint64_t max_total_bytes = 2ull << 30;    // all entries one reader decompresses
  std::size_t max_entries = 100000;              // entries listed or extracted
};

struct ArchiveEntry {
  std::string name;         // as stored: "xl/worksheets/sheet1.xml", folders end in "/"
  std::uint64_t size = 0;   // the size the archive declares (0 when it declares none)
  bool is_directory = false;
  bool is_regular = false;  // a plain file (not a folder, link or device)
  bool is_symlink = false;
  std::uint32_t permissions = 0;  // the stored Unix permission bits (0 when none were stored)
  std::string link_target;        // a symbolic link's stored target
  std::optional<std::int64_t> mtime;  // the stored modification time, seconds since 1970 (UTC)
};

// What an extraction does where an entry's name is already taken by a file or a link.
enum class ExistingFiles { Replace, Refuse };

// Words an entry that cannot take its place in the destination: its name beneath the
// destination ("sub/a.txt") and the system's cause. Callers with texts of their own give one;
// without it the texts of extract_staged are used.
using StagedPlaceText =
    std::function<std::string(const std::string& name, const std::error_code& cause)>;

struct ZipChanges;

// Why bytes offered as an Office package (a document, a workbook) are none. Callers that word
// the refusal in their own texts tell the kinds apart.
class PackageError : public util::Error {
 public:
  enum class Kind {
    NotZip,         // no zip archive from the file's first byte to its end record
    CompoundFile,   // an OLE compound file that is not an encrypted package (.doc, .xls, ...)
    Encrypted,      // a password-protected package: in a compound file, or entries flagged so
    DuplicateName,  // two entries of one name
  };
  PackageError(Kind kind, const std::string& text) : util::Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An archive held in memory or named by path; each operation reads it from its start, so one
// reader may look up several entries one after the other. Not shared between threads.
class ZipReader {
 public:
  // The bytes must outlive the reader.
  static ZipReader from_memory(std::string_view bytes, ArchiveLimits limits = {});
  static ZipReader from_file(std::filesystem::path path, ArchiveLimits limits = {});
  // An Office package, checked at once: its first local header at offset 0, its central
  // directory where the end record says, ending there, every entry's local header where the
  // directory puts it without overlapping another, no two entries of one name, no entry
  // flagged encrypted. Anything else throws PackageError: "not a zip package: " + what is
  // wrong; an OLE compound file as CompoundFile, or as Encrypted ("the document is encrypted
  // (password-protected)") when it holds an encrypted package. Throws util::Error when the file
  // cannot be read.
  static ZipReader package_from_memory(std::string_view bytes, ArchiveLimits limits = {});
  static ZipReader package_from_file(std::filesystem::path path, ArchiveLimits limits = {});

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Every entry in archive order. Throws when the archive cannot be read.
  std::vector<ArchiveEntry> list();
  // Whether a regular file of that exact name is in the archive: false when there is no
  // entry of that name; an entry of that name that is a link, a folder or a device is refused
  // by name (util::Error "Zip error: NAME is not a regular file in the package"), as by every
  // lookup below. A name ending in "/" names no file.
  bool contains(std::string_view name);
  // The whole entry, or false when there is no entry of that name.
  bool read(std::string_view name, std::string& out);
  // The whole entry; "Zip error: NAME is not in the package" when there is none.
  std::string read_part(std::string_view name);
  // The entry in pieces as it is decompressed; the sink's return value false stops the read
  // early. Answers false when there is no entry of that name.
  bool stream(std::string_view name, const std::function<bool(std::string_view)>& sink);

  // An entry opened for pulling its bytes, for parsers that read through a callback.
  class EntryStream {
   public:
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;
    // Up to n bytes; 0 at the end of the entry. Throws on a damaged entry or a passed limit.
    std::size_t read(char* buffer, std::size_t n);

   private:
    friend class ZipReader;
    EntryStream(ZipReader& owner, struct archive* handle, std::string name);
    ZipReader& owner_;
    struct archive* handle_;
    std::string name_;
    std::uint64_t delivered_ = 0;
  };
  // An entry opened by name, or the want of one: it tests false when there is no entry of that
  // name, and using it then (* or ->) throws "Zip error: NAME is not in the package", so an
  // unchecked use is a refusal, never a null.
  class Part {
   public:
    explicit operator bool() const { return stream_ != nullptr; }
    EntryStream& operator*() const { return stream(); }
    EntryStream* operator->() const { return &stream(); }
    EntryStream& stream() const;
    // Closes the entry early; the Part then tests false.
    void reset() { stream_.reset(); }

   private:
    friend class ZipReader;
    Part(std::unique_ptr<EntryStream> stream, std::string name)
        : stream_(std::move(stream)), name_(std::move(name)) {}
    std::unique_ptr<EntryStream> stream_;
    std::string name_;
  };
  // The entry positioned for reading (see Part); a link, a folder or a device of that name is
  // refused by name.
  Part open(std::string_view name);

  // Every entry in archive order, each with a reader of its bytes that is valid only during
  // the visit (a folder or link gives none). The reader answers 0 at the end and counts
  // against the limits. The archive is read once, front to back.
  using EntryVisitor = std::function<void(const ArchiveEntry&,
                                          const std::function<std::size_t(char*, std::size_t)>&)>;
  void for_each(const EntryVisitor& visit);

  // Writes every entry beneath the destination folder (which must exist); refuses the whole
  // archive when an entry's name would leave it or an entry is not a file or a folder.
  // Existing files are not overwritten unless `existing` says Replace: such an entry fails the
  // extraction. Staged as extract_staged says (place_text as there), so a refused or failed
  // archive leaves the destination as it was.
  void extract_to(const std::filesystem::path& destination,
                  ExistingFiles existing = ExistingFiles::Refuse,
                  const StagedPlaceText& place_text = {});

 private:
  ZipReader(std::string_view memory, std::filesystem::path path, ArchiveLimits limits);
  struct archive* open_archive();
  // Positions a fresh handle on the entry of that name; null when there is none, refused by
  // name when it is no regular file.
  struct archive* seek_entry(std::string_view name);
  void check_package();
  friend std::string rewrite_zip(ZipReader& source, const ZipChanges& changes);
  void count(std::uint64_t bytes, const std::string& name, std::uint64_t entry_total);
  void write_entries(struct archive* a, int root);

  std::string_view memory_;
  std::filesystem::path path_;
  ArchiveLimits limits_;
  std::uint64_t total_ = 0;  // bytes decompressed by this reader
  std::optional<std::size_t> package_entries_;  // a checked package: its directory's count
};

// Whether the bytes (a whole file) are an OLE compound file holding an encrypted Office package
// (its "EncryptionInfo" and "EncryptedPackage" streams), as a password-protected .docx or .xlsx
// is saved. The directory's entries are found by their form at the 128-byte steps where a
// compound file puts them.
bool is_encrypted_compound_file(std::string_view bytes);
bool is_encrypted_compound_file_at(const std::filesystem::path& file);

// Every extraction into a folder goes through here, so that an archive refused part-way leaves
// nothing of it behind. `fill` writes the entries beneath a fresh, empty temporary folder
// (".extracting-XXXXXXXX" inside the destination, so every move is a rename on one file system;
// a util::ScratchFolder, so the next extraction or start removes what a kill left by its
// record, never a folder by the form of its name),
// given as an open descriptor and as a path. Once it returns, every entry is checked against
// the destination before anything moves, then moved: a free name takes the entry whole, a
// folder meets a folder and is merged, a file or link replaces a file or link (Replace) or
// refuses the archive (Refuse). A folder where a file or link is, or a file where a folder is,
// refuses it too ("cannot open folder NAME: …", "cannot create NAME: …", after error_prefix).
// Links are followed on neither side. A failure of fill or of the check removes the temporary
// folder and passes through, the destination as it was. With place_text, a refused or failed
// placement throws its text instead of the two above.
using StagedFill = std::function<void(int folder_fd, const std::filesystem::path& folder)>;
void extract_staged(const std::filesystem::path& destination, ExistingFiles existing,
                    const StagedFill& fill, const std::string& error_prefix = "",
                    const StagedPlaceText& place_text = {});

// Unpacks a tar archive file, compressed or not (bzip2, gzip, xz: whatever libarchive
// recognises), beneath the destination folder (which must exist), reading it once as a stream.
// Names that would leave the folder (absolute, ".." components), devices, and hard or symbolic
// links whose target leaves the folder refuse the archive with a util::Error naming
// the entry; folders and files are made beneath the destination without following links, and
// an existing file of an entry's name is replaced. The limits bound each entry and the total.
// Other failures throw libarchive's text. Staged (extract_staged, Replace): a refused archive
// leaves the destination as it was.
void extract_tar_file(const std::filesystem::path& archive_path,
                      const std::filesystem::path& destination, const ArchiveLimits& limits);

// Whether a symbolic link stored at `parts` (its folders, then its own name; already checked to
// stay beneath the root) with that target can only lead beneath the root, whatever other
// entries make: a relative target whose ".." pieces all come first and climb no higher than the
// link's own folders. A ".." after a name is refused, since the name may be (or later become)
// a link, and ".." then leaves from where that link leads. Every extraction that makes links
// checks them here.
bool link_target_stays_inside(const std::vector<std::string>& parts, std::string_view target);

// Unpacks the data archive of a Debian package (the "data.tar.*" member of its ar archive)
// beneath the destination, with the same rules, limits and staging as extract_tar_file; files
// keep their stored execute bits there too. "the package holds no data archive" when it has none.
void extract_deb_data(const std::filesystem::path& package_path,
                      const std::filesystem::path& destination, const ArchiveLimits& limits);

// Whether the bytes begin like a zip archive ("PK" and a local header, an empty archive's
// end record or a spanned-archive marker).
bool looks_like_zip(std::string_view bytes);

// A zip archive built in memory, written out by the caller: deflated entries stamped with the
// time each is added, unless the options ask for stored entries or one fixed time. Given a sink,
// the archive's bytes go to it as they are made instead (finish() then answers nothing), and a
// file's bytes may come in pieces (begin_file, then add_file_data), so an archive of any size
// holds no more than a piece in memory.
struct ZipOptions {
  bool stored = false;
  std::optional<std::int64_t> mtime;  // seconds since 1970 (UTC) for every entry
};
class ZipWriter {
 public:
  ZipWriter() : ZipWriter(ZipOptions{}) {}
  explicit ZipWriter(ZipOptions options);
  // What the sink throws comes out of the call that made the bytes.
  using Sink = std::function<void(std::string_view bytes)>;
  ZipWriter(ZipOptions options, Sink sink);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  void add_file(std::string_view name, std::string_view bytes);
  void add_file(std::string_view name, std::string_view bytes, std::uint32_t permissions);
  // With a time of its own (none: the writer's stamp).
  void add_file(std::string_view name, std::string_view bytes, std::uint32_t permissions,
                std::optional<std::int64_t> mtime);
  // A file of `size` bytes whose content follows through add_file_data, all of it before the
  // next entry or finish().
  void begin_file(std::string_view name, std::uint64_t size, std::uint32_t permissions = 0644,
                  std::optional<std::int64_t> mtime = std::nullopt);
  void add_file_data(std::string_view bytes);
  void add_directory(std::string_view name);  // a trailing "/" is added when missing
  void add_directory(std::string_view name, std::optional<std::int64_t> mtime);
  void add_symlink(std::string_view name, std::string_view target);
  // The archive's bytes; the writer is spent.
  std::string finish();

 private:
  std::int64_t stamp() const;

  friend struct ZipOutput;
  struct archive* handle_;
  std::string out_;
  bool finished_ = false;
  ZipOptions options_;
  Sink sink_;
  std::exception_ptr sink_failure_;  // what the sink threw, for the call that wrote
  bool sink_failed_ = false;         // from then on the archive's bytes are dropped
};

// A package (an Office document, a workbook) written again as an editor saves it, with some of
// its entries changed: every other entry copied as it was, byte for byte, in its place in the
// central directory's order (its local header, compressed data and directory record: method,
// time, attributes, extra fields and comment; folders and links alike), a replaced entry's new
// bytes in that entry's place (its name, permission bits and time; stored when it was stored,
// else deflated), the dropped entries left out, and the added ones after the rest in the order
// given, then the replaced names the package lacks (an added name the package holds replaces
// that entry instead); the archive's comment kept. The source must be a package as
// package_from_* checks it (PackageError otherwise), so bytes that are none are never written
// out as one. Every Office package a node changes is written through here. Throws util::Error
// as the reader and the writer do.
struct ZipChanges {
  std::map<std::string, std::string> replaced;  // entry name -> new bytes
  std::set<std::string> dropped;
  std::vector<std::pair<std::string, std::string>> added;
};
std::string rewrite_zip(ZipReader& source, const ZipChanges& changes);

// Writes the archive to path through util::replace_file_atomically.
void write_zip_file(const std::filesystem::path& path,
                    const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace halcyra::platform
