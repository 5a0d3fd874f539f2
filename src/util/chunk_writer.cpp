#include "util/chunk_writer.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/error_texts.hpp"

namespace halcyra::util {

ChunkWriter::ChunkWriter(int fd, std::function<void(std::uint64_t)> written)
    : fd_(fd), written_(std::move(written)), thread_([this] { run(); }) {}

ChunkWriter::ChunkWriter(AtomicReplacement& file, std::function<void(std::uint64_t)> written)
    : replacement_(&file), fd_(file.fd()), written_(std::move(written)), thread_([this] { run(); }) {}

void ChunkWriter::commit() {
  finish();
  if (!replacement_) throw Error("chunk writer has no replacement to commit");
  replacement_->commit();
}

ChunkWriter::~ChunkWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  work_.notify_one();
  thread_.join();
}

std::vector<char> ChunkWriter::room(std::size_t size) {
  std::vector<char> bytes;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!failure_ && waiting_ >= kWriteAhead) {
      ++producers_waiting_;
      if (writer_idle_) work_.notify_one();
      room_.wait(lock, [&] { return failure_ || waiting_ < kWriteAhead; });
      --producers_waiting_;
    }
    if (failure_) throw Error(*failure_);
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
      spare_bytes_ -= bytes.size();
    }
  }
  bytes.resize(size);
  return bytes;
}

void ChunkWriter::take(std::uint64_t offset, std::vector<char> bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_ += bytes.size();
  queue_.push_back(Chunk{offset, std::move(bytes)});
  bool wake = writer_idle_ && !woken_ && waiting_ >= kWakeAt;
  if (wake) woken_ = true;
  lock.unlock();
  if (wake) work_.notify_one();
}

void ChunkWriter::finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  flushing_ = true;
  ++producers_waiting_;
  work_.notify_one();
  room_.wait(lock, [&] { return failure_ || (queue_.empty() && !busy_); });
  --producers_waiting_;
  if (failure_) throw Error(*failure_);
}

// Writes chunks [from, to), which adjoin; the error text, if any.
std::optional<std::string> ChunkWriter::write_run(std::deque<Chunk>& batch, std::size_t from,
                                                  std::size_t to) {
  iovec parts[kRunLimit];
  std::size_t count = 0;
  for (std::size_t i = from; i < to; ++i)
    parts[count++] = {batch[i].bytes.data(), batch[i].bytes.size()};
  const std::uint64_t start = batch[from].offset;
  std::uint64_t offset = start;
  std::size_t first = 0;
  while (first < count) {
    ssize_t n = ::pwritev(fd_, parts + first, static_cast<int>(count - first),
                          static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error_text(errno);
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
    if (left) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  // The disk starts on the run at once, so the flush at the end waits only for the tail.
  if (replacement_)
    replacement_->wrote(start, offset - start);
  else
    write_back_.wrote(fd_, start, offset - start);
  return std::nullopt;
}

void ChunkWriter::run() {
  std::deque<Chunk> batch;
  while (true) {
    bool skip;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      writer_idle_ = true;
      work_.wait(lock, [&] {
        return closing_ || (!queue_.empty() && (flushing_ || producers_waiting_ > 0 ||
                                                waiting_ >= kWakeAt));
      });
      writer_idle_ = false;
      if (queue_.empty()) return;
      woken_ = false;
      batch.swap(queue_);
      skip = failure_.has_value();
      busy_ = true;
    }
    std::optional<std::string> error;
    std::size_t from = 0;
    while (from < batch.size()) {
      std::size_t to = from + 1;
      while (to < batch.size() && to - from < kRunLimit &&
             batch[to].offset == batch[to - 1].offset + batch[to - 1].bytes.size())
        ++to;
      if (!skip && !error) {
        error = write_run(batch, from, to);
        for (std::size_t i = from; i < to && !error; ++i) {
          total_ += batch[i].bytes.size();
          if (written_) written_(total_);
        }
      }
      // The room of a written run goes back at once, so the producer can go on.
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = from; i < to; ++i) {
        waiting_ -= batch[i].bytes.size();
        // Spare buffers are kept up to what may wait at once.
        if (spare_bytes_ < kWriteAhead) {
          spare_bytes_ += batch[i].bytes.size();
          spare_.push_back(std::move(batch[i].bytes));
        }
      }
      if (error && !failure_) failure_ = error;
      if (to == batch.size()) busy_ = false;
      if (producers_waiting_ > 0) room_.notify_all();
      from = to;
    }
    batch.clear();
  }
}

}  // namespace halcyra::util
