// A request body read as it is sent: pieces of text and open files, one after another, so a
// body from a file of any size costs a buffer of the HTTP client's, never the file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/unique_fd.hpp"

namespace halcyra::net::http {

class StreamedBody {
 public:
  StreamedBody() = default;
  StreamedBody(const StreamedBody&) = delete;
  StreamedBody& operator=(const StreamedBody&) = delete;
  StreamedBody(StreamedBody&&) = default;
  StreamedBody& operator=(StreamedBody&&) = default;

  // Appends text to the last text piece (or starts one).
  void add_text(std::string_view text);
  // The file's first `size` bytes, read from the open file as they are sent.
  void add_file(util::UniqueFd fd, std::uint64_t size);

  // Every byte of the body, what its Content-Length says.
  std::uint64_t size() const { return size_; }

  // Copies the next bytes into buffer (at most capacity); 0 at the end. False when a file
  // cannot be read, or ends before the bytes it had when it was added (it shrank meanwhile):
  // the request must not go out with a body other than the one it declared.
  bool read(char* buffer, std::size_t capacity, std::size_t& got);
  // Goes back to the byte at offset, for a request sent again (a redirect that keeps its body).
  bool seek(std::uint64_t offset);
  // Why read answered false: "MESSAGE (os error N)" or a text of the file's shrinking.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct File {
    util::UniqueFd fd;
    std::uint64_t size = 0;
  };
  struct Piece {
    std::variant<std::string, File> content;
    std::uint64_t start = 0;  // where it begins in the body
    std::uint64_t size() const;
  };
  std::vector<Piece> pieces_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
  std::size_t piece_ = 0;  // the piece that holds position_ (pieces_.size() at the end)
  std::optional<std::string> failure_;
};

}  // namespace halcyra::net::http
