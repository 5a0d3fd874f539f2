// The shared-string table of an Office Open XML workbook, for the workbook readers: the items
// of the part read one by one, and a compact table of them that can let go of items a sheet
// no longer needs. Not part of the table library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/archive.hpp"
#include "platform/system/xml_stream.hpp"

namespace halcyra::tables {

// The table, bounded by kMaxSharedStrings items and kMaxSharedStringBytes (each item's text
// and its 8 bytes of bookkeeping): past either, add throws util::Error ("the shared strings
// hold more than …"). The texts are packed into large blocks with an 8-byte start per item
// (block and offset) instead of a string object and a heap buffer each, which for a short
// text cost about four times the text.
class SharedStrings {
 public:
  // The next item. An item added with kept false holds no text (nothing will ask for it) but
  // counts for the bounds all the same.
  void add(std::string_view text, bool kept = true);
  std::size_t size() const { return first_ + items_.size(); }
  // A kept item's text, valid until the item is dropped.
  std::string_view operator[](std::size_t index) const;
  // The item is needed no more: once every kept item of a full block is dropped, the block
  // is freed, and the bookkeeping of the dropped items at the front goes too.
  void drop(std::size_t index);
  // Dropped, or added without its text.
  bool dropped(std::size_t index) const { return index < first_ || (item(index) & kDropped) != 0; }

 private:
  static constexpr std::uint64_t kDropped = 1ull << 63;
  std::uint64_t item(std::size_t index) const { return items_[index - first_]; }
  std::uint64_t block_of(std::size_t index) const { return (item(index) & ~kDropped) >> 32; }
  std::uint32_t start_of(std::size_t index) const {
    return static_cast<std::uint32_t>(item(index));
  }
  void free_if_done(std::uint64_t block);
  void forget_dropped_front();

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::uint32_t> used_;  // bytes filled in each block
  std::vector<std::uint32_t> live_;  // kept items of each block not yet dropped
  std::size_t capacity_ = 0;         // of the last block
  std::deque<std::uint64_t> items_;  // from item first_ on: block, start, dropped
  std::size_t first_ = 0;
  std::size_t bytes_ = 0;
};

// A workbook text as stored and as meant: the format writes a character XML cannot hold (a
// control character) as "_xHHHH_" (its UTF-16 unit in hex), and an underscore that would
// begin such a form as "_x005F_". Decoding turns every such form back (a surrogate pair into
// its character; a lone surrogate stays as written); encoding makes them.
std::string decode_workbook_text(std::string text);
std::string encode_workbook_text(std::string_view text);

// The items of a shared-string part in order ("si" elements: the text of their "t" elements,
// phonetic runs left out, the escapes above decoded), pulled one at a time from the entry.
class SharedStringReader {
 public:
  explicit SharedStringReader(platform::ZipReader::EntryStream& entry);
  // The next item's text; false at the end of the part. Throws util::Error on damaged XML.
  bool next(std::string& text);

 private:
  platform::XmlStream xml_;
};

}  // namespace halcyra::tables
