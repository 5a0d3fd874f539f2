// The text of an edit snapshot: immutable, shared by every copy of a read state (a lookup
// copies the state, not tens of megabytes), held either as a string or as the bytes of a large
// file read straight into memory of their own (read_file_snapshot_bytes), which never pass
// through a string: filling a string zero-fills it first, a second pass over the whole file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::agent_tools {

class SnapshotText {
 public:
  SnapshotText() : SnapshotText(std::string()) {}
  SnapshotText(std::string text);  // NOLINT: a text is a snapshot
  // Bytes kept alive by owner.
  SnapshotText(std::shared_ptr<const void> owner, std::string_view bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  std::string_view view() const { return bytes_; }
  operator std::string_view() const { return bytes_; }  // NOLINT
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::string str() const { return std::string(bytes_); }

  // Exact forms, so that no comparison has two conversions to choose from.
  friend bool operator==(const SnapshotText& a, const SnapshotText& b) {
    return a.bytes_ == b.bytes_;
  }
  friend bool operator==(const SnapshotText& a, std::string_view b) { return a.bytes_ == b; }
  friend bool operator==(const SnapshotText& a, const std::string& b) { return a.bytes_ == b; }
  friend bool operator==(const SnapshotText& a, const char* b) { return a.bytes_ == b; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view bytes_;
};

// Line feeds in the bytes, and whether every byte is ASCII, in one vectorised pass.
std::size_t count_line_feeds(std::string_view bytes, bool& ascii);

// What a whole read of a large file found on its way: its line feeds and whether every byte is
// ASCII.
struct SnapshotScan {
  std::size_t line_feeds = 0;
  bool ascii = true;
};

// The file's bytes in memory of their own (huge pages asked for), read by up to four threads
// that take 2 MiB pieces in turn, each counting the line feeds and non-ASCII bytes of what it
// has just read. None when the
// file's size changed while it was read (the caller reads it the plain way then). Throws
// util::FileError for a file that cannot be opened or read.
std::optional<SnapshotText> read_file_snapshot_bytes(const std::filesystem::path& path,
                                                     SnapshotScan& scan);

}  // namespace halcyra::agent_tools
