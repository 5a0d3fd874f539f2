// A JSON text in pieces: a command's reply whose large parts stay in the blocks they were
// written into, and the pre-written value that holds such parts inside a reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::json {

// A raw text given in pieces (rows written a block at a time as they were read): the writers
// copy the pieces one after another, as one text; dump_pieces hands large ones over. Held as an
// array of bytes of a subtype of their own.
inline constexpr std::uint64_t kRawJsonPieceSubtype = 0x4a534f50;  // "JSOP"
Json raw_json_pieces(std::vector<std::vector<std::uint8_t>>&& pieces);
bool is_raw_json_pieces(const Json& value);

// A JSON text held in pieces, written out one after another and never joined: a command's
// reply whose large parts (rows written as they were read) keep the blocks they were written
// into, so that the reply costs its own size once.
class TextPieces {
 public:
  TextPieces() = default;
  explicit TextPieces(std::string text) { append(std::move(text)); }

  void append(std::string text);
  void append(std::vector<std::uint8_t>&& bytes);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t piece_count() const { return pieces_.size(); }
  std::string_view piece(std::size_t i) const {
    const Piece& p = pieces_[i];
    if (p.is_bytes) return {reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size()};
    return p.text;
  }
  // Frees a piece once it is written out: it reads empty after, and size() counts it no more.
  void release_piece(std::size_t i);
  // The whole text in one block: for small replies and readers that parse them.
  std::string join() const;

 private:
  struct Piece {
    bool is_bytes = false;
    std::string text;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

// The compact text of a value the caller gives up, in pieces: raw texts of 64 KiB or more
// (and the pieces of raw_json_pieces) are taken over as pieces of their own, not copied.
TextPieces dump_pieces(Json&& value);

}  // namespace halcyra::json
