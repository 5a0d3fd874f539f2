#include "net/http/streamed_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/error_texts.hpp"

namespace halcyra::net::http {

std::uint64_t StreamedBody::Piece::size() const {
  if (const auto* text = std::get_if<std::string>(&content)) return text->size();
  return std::get<File>(content).size;
}

void StreamedBody::add_text(std::string_view text) {
  if (text.empty()) return;
  if (!pieces_.empty())
    if (auto* last = std::get_if<std::string>(&pieces_.back().content)) {
      last->append(text);
      size_ += text.size();
      return;
    }
  pieces_.push_back(Piece{std::string(text), size_});
  size_ += text.size();
}

void StreamedBody::add_file(util::UniqueFd fd, std::uint64_t size) {
  if (size == 0) return;
  pieces_.push_back(Piece{File{std::move(fd), size}, size_});
  size_ += size;
}

bool StreamedBody::read(char* buffer, std::size_t capacity, std::size_t& got) {
  got = 0;
  while (got < capacity && piece_ < pieces_.size()) {
    Piece& piece = pieces_[piece_];
    const std::uint64_t within = position_ - piece.start;
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity - got, piece.size() - within));
    std::size_t n = room;
    if (const auto* text = std::get_if<std::string>(&piece.content)) {
      std::memcpy(buffer + got, text->data() + within, room);
    } else {
      // Read at its place in the file: a seek back needs no file position of its own.
      const ssize_t r = ::pread(std::get<File>(piece.content).fd.get(), buffer + got, room,
                                static_cast<off_t>(within));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failure_ = util::os_error_text(errno);
        return false;
      }
      if (r == 0) {
        failure_ = "the file ended " + std::to_string(piece.size() - within) +
                   " bytes before its size when the request began";
        return false;
      }
      n = static_cast<std::size_t>(r);
    }
    got += n;
    position_ += n;
    if (position_ - piece.start == piece.size()) ++piece_;
  }
  return true;
}

bool StreamedBody::seek(std::uint64_t offset) {
  if (offset > size_) return false;
  position_ = offset;
  piece_ = 0;
  while (piece_ < pieces_.size() && pieces_[piece_].start + pieces_[piece_].size() <= offset)
    ++piece_;
  return true;
}

}  // namespace halcyra::net::http
