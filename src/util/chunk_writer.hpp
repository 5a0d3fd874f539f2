// Writes a file's chunks on a thread of its own, so that the thread bringing the bytes (from
// a network channel or a socket) goes on while the disk takes them: a file system that holds
// a writer back while it allocates or flushes would otherwise hold the whole transfer back.
// The producer gets a buffer for each chunk from room, fills it and hands it over with take;
// at most kWriteAhead bytes wait. The thread is woken once kWakeAt bytes wait (or at the end),
// not for every chunk, takes all that wait at once and writes each run of adjoining chunks
// with one call. written gets the running total after each chunk, on that thread. A failed
// write's text is thrown (util::Error) by the next room or by finish; chunks already taken are
// still written when the writer goes, as they would have been one by one. The write-back of
// what is written starts as it goes (util::WriteBack), so a flush at the end is short.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/files.hpp"

namespace halcyra::util {

class ChunkWriter {
 public:
  // Into a file that may replace one the user has: the chunks go to the replacement's
  // temporary, and only commit puts it in the target's place; a writer that is not
  // committed leaves the older file as it was (the replacement removes its temporary). The
  // replacement must outlive the writer.
  explicit ChunkWriter(AtomicReplacement& file, std::function<void(std::uint64_t)> written = {});
  // Into a file the caller has just made and that replaces nothing (a received file under a
  // free name). fd stays the caller's and must outlive the writer.
  explicit ChunkWriter(int fd, std::function<void(std::uint64_t)> written = {});
  // Writes what was taken, then ends the thread.
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // A buffer for the next chunk's size bytes, once the chunks waiting leave room for it.
  std::vector<char> room(std::size_t size);
  // The bytes belong at offset.
  void take(std::uint64_t offset, std::vector<char> bytes);
  // Waits until every chunk taken is written.
  void finish();
  // Waits for every chunk, then publishes the replacement whole (writer made from one).
  void commit();

 private:
  static constexpr std::size_t kWriteAhead = 16u << 20;
  static constexpr std::size_t kWakeAt = 1u << 20;
  static constexpr std::size_t kRunLimit = 64;  // chunks in one write
  struct Chunk {
    std::uint64_t offset = 0;
    std::vector<char> bytes;
  };
  std::optional<std::string> write_run(std::deque<Chunk>& batch, std::size_t from, std::size_t to);
  void run();

  AtomicReplacement* const replacement_ = nullptr;
  const int fd_;
  const std::function<void(std::uint64_t)> written_;
  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits for chunks
  std::condition_variable room_;  // room and finish wait for room, or for the end
  std::deque<Chunk> queue_;
  std::vector<std::vector<char>> spare_;
  std::size_t spare_bytes_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t total_ = 0;  // the writer thread's own
  WriteBack write_back_;     // the writer thread's own; for a writer without a replacement
  bool busy_ = false;
  bool writer_idle_ = false;
  bool woken_ = false;  // a wake is on its way to the idle writer
  int producers_waiting_ = 0;
  bool flushing_ = false;
  bool closing_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;  // last: started once everything above is ready
};

}  // namespace halcyra::util
