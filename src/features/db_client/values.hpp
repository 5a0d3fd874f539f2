// Result rows as JSON: the RowSet every SQL runner answers and the bytes-to-text rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "json/pieces.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

// The rows' compact JSON text in the blocks it was written into (pieces of up to 32 MiB, cut
// anywhere), held as the bytes a raw JSON value takes over without a copy.
struct RowsText {
  std::vector<std::vector<std::uint8_t>> pieces{{'[', ']'}};
  std::size_t size() const;
  // The text in one block, for readers that parse it.
  std::string joined() const;
};

struct RowSet {
  // Each name once: a name the server gave again is the writer's own (distinct_column_names).
  std::vector<std::string> columns;
  // The rows as compact JSON text: an array of objects keyed by column name.
  RowsText rows_text;
  std::size_t row_count = 0;
  // MySQL: for a statement without a result set.
  std::uint64_t affected_rows = 0;
  std::optional<std::uint64_t> last_insert_id;
  // PostgreSQL: the sum of the command completion counts.
  std::uint64_t completion_count = 0;

  json::Json columns_json() const;
  // The rows for a reply, written as they stand (a copy of the text).
  json::Json rows_value() const;
  // The same, the text handed over: the set keeps no rows.
  json::Json take_rows();
  // The rows read back as values, for callers that look into them.
  json::Json rows_json() const { return json::parse(rows_text.joined()); }
};

// Valid UTF-8 as it is, any other bytes as standard Base64.
json::Json bytes_to_json_text(std::string_view bytes);
// Text as a JSON string, each invalid UTF-8 sequence replaced by U+FFFD.
json::Json text_to_json(std::string_view text);
// Finite doubles as numbers, others as null.
json::Json double_to_json(double value);

// A result's column names with each repeated one named on its own, so that a row object keyed
// by them holds every column: the second "a" becomes "a (2)", the third "a (3)", the number
// going on past any name the result already holds ("a (2)" given by the query itself). Names
// given once stay as they are.
std::vector<std::string> distinct_column_names(std::vector<std::string> names);

// What a rows sink throws once the rows have nowhere to go (the caller is gone): the reading
// ends at once, the rest of the result left unread.
struct RowsUnwanted : util::Error {
  using util::Error::Error;
};

// Writes result rows straight from a driver's cells as the JSON text of an array of row
// objects, as the value writer would write the same objects: large results spend their time
// here, and a value per cell and an object per row cost more than the text itself.
//
// Cells come in column order, from 0, each at most once per row; a row may stop short of the
// last column. The rows are keyed by columns(), the names given with each repeated one named
// on its own (distinct_column_names), so every cell has its key; a runner answers those names
// as its RowSet's columns.
class RowsWriter {
 public:
  // Where the rows go while they are written, for a reply sent as it is made: the text a block
  // of whole rows at a time (kSentBlockBytes or a little more), the first from the array's '[',
  // in the pieces it was written into (more than one only past a row of a megabyte or more).
  // finish() then answers only the text written after the last block.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Throws to stop the reading (RowsUnwanted: the caller is gone).
    virtual void rows(const std::vector<std::string>& columns,
                      const std::vector<std::string_view>& pieces) = 0;
  };
  static constexpr std::size_t kSentBlockBytes = std::size_t{1} << 20;

  explicit RowsWriter(const std::vector<std::string>& columns, Sink* sink = nullptr);

  // The rows' keys, in column order.
  const std::vector<std::string>& columns() const { return columns_; }

  void begin_row();
  void end_row();

  void null(std::size_t column);
  // The bytes_to_json_text rule: valid UTF-8 as it is, other bytes as Base64.
  void bytes(std::size_t column, std::string_view value);
  // The text_to_json rule: invalid UTF-8 sequences replaced.
  void text(std::size_t column, std::string_view value);
  void integer(std::size_t column, std::int64_t value);
  // The double_to_json rule: non-finite values as null.
  void real(std::size_t column, double value);
  void value(std::size_t column, const json::Json& value);
  // A value's JSON text as it is written (an array a reader wrote as its elements came).
  void json_text(std::size_t column, std::string_view text);

  std::size_t row_count() const { return rows_; }
  // Closes the array; the writer is spent.
  RowsText finish();

 private:
  // A text grown ahead of its writes: ask for room, write through the pointer, commit the end.
  // A cutting buffer (the rows) never copies a large text to grow it: once a block is full,
  // what it holds becomes a finished piece and the text goes on in a fresh block.
  class Buffer {
   public:
    explicit Buffer(bool cuts = false) : cuts_(cuts) {}
    char* room(std::size_t n) {
      if (bytes_.size() - used_ < n) grow(n);
      return reinterpret_cast<char*>(bytes_.data()) + used_;
    }
    void commit(char* end) {
      used_ = static_cast<std::size_t>(end - reinterpret_cast<char*>(bytes_.data()));
    }
    void append(std::string_view text);
    void put(char c) {
      *room(1) = c;
      ++used_;
    }
    void clear() { used_ = 0; }
    std::size_t used() const { return used_; }
    // The text's pieces in order (the finished ones, then the one being written) to f; the
    // buffer is empty after and writes on into the memory it has.
    template <typename F>
    void drain(F&& f) {
      std::vector<std::string_view> pieces;
      for (const auto& piece : done_)
        pieces.emplace_back(reinterpret_cast<const char*>(piece.data()), piece.size());
      pieces.push_back(view());
      f(pieces);
      done_.clear();
      used_ = 0;
    }
    std::string_view view() const {
      return {reinterpret_cast<const char*>(bytes_.data()), used_};
    }
    // The finished pieces and the last one; the buffer is empty after.
    std::vector<std::vector<std::uint8_t>> take();

   private:
    void grow(std::size_t n);
    bool cuts_;
    std::vector<std::vector<std::uint8_t>> done_;  // finished pieces
    std::vector<std::uint8_t> bytes_;  // its size is the room made so far
    std::size_t used_ = 0;             // the text written
  };

  // Where the cell's text goes, with room for it: the rows, after the cell's key.
  struct Cell {
    Buffer& out;
    char* at;
  };
  Cell cell(std::size_t column, std::size_t room);
  // A JSON string literal of the text.
  void put_string(std::size_t column, std::string_view text);
  // The text in scratch_, as it stands.
  void put_written(std::size_t column);

  std::vector<std::string> columns_;  // each name once
  Sink* sink_;
  std::vector<std::string> keys_;  // `"name":` per column, with a leading comma after the first
  Buffer out_{true};
  std::size_t rows_ = 0;
  std::string scratch_;  // whole values, written by the value writer
};

}  // namespace halcyra::db_client
