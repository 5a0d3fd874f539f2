// Blocking reads of a stream connection shared by the video and audio readers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace halcyra::scrcpy_stream {

// Clears O_NONBLOCK (sets it with blocking false).
bool set_blocking(int fd, bool blocking = true);
// A limit of 0 removes the time-out.
bool set_read_timeout(int fd, std::chrono::milliseconds limit);

enum class ReadEnd { Done, Closed, Failed };
// Reads exactly n bytes. Closed: the stream ended first; Failed: errno holds the reason.
ReadEnd read_exact(int fd, char* out, std::size_t n);

// The text of the current errno.
std::string errno_text();

}  // namespace halcyra::scrcpy_stream
