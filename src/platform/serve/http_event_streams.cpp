// The HTTP server's event streams: frames queued per stream under bounds of their own and of
// the whole process, written by the loop as the sockets take them.
#include "platform/serve/http_server.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <mutex>

#include "platform/serve/http_server_internal.hpp"
#include "platform/serve/send_all.hpp"

namespace halcyra::platform {

namespace {

constexpr std::size_t kMaxQueuedEvents = 10000;
// The bytes of frames one stream may hold waiting for its client. A client that falls this
// far behind loses its stream (its page reconnects and starts afresh) rather than making the
// back end hold every event for it.
constexpr std::size_t kMaxQueuedEventBytes = 32u << 20;
// The bytes of frames all streams of the process may hold together (each stream counts the
// frames it waits for, though streams share one copy of a frame). Past it, the streams that
// hold the most are closed until the rest fit: many stalled readers cost what one may, and a
// reader that keeps up, even one a little behind on a busy machine, is never the one that
// holds the most.
constexpr std::size_t kMaxAllQueuedEventBytes = 64u << 20;
std::atomic<std::size_t> g_queued_event_bytes{0};
constexpr auto kKeepAliveComment = std::chrono::seconds(15);

// A piece of the stream: a chunk, or (to an HTTP/1.0 reader, which knows no chunks and reads up
// to the close) the bytes as they are.
void append_chunk(std::string& out, std::string_view data, bool chunked) {
  if (!chunked) {
    out.append(data);
    return;
  }
  char size[20];
  auto [end, error] = std::to_chars(size, size + sizeof size, data.size(), 16);
  out.append(size, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

// Takes the bytes of a stream's frames off the process's count.
void forget_queued(std::size_t& queued_bytes) {
  g_queued_event_bytes.fetch_sub(queued_bytes, std::memory_order_relaxed);
  queued_bytes = 0;
}

}  // namespace

// One open event stream: the frames waiting for it, and what the loop still has to write of
// the frames it took.
struct EventStream {
  util::UniqueFd fd;
  std::shared_ptr<void> budget;  // the connection's place in the process's descriptor budget
  std::string label;
  std::mutex mutex;
  // Under mutex; a frame published to several streams is one text they share.
  std::deque<std::shared_ptr<const std::string>> queue;
  std::size_t queued_bytes = 0;   // under mutex: the bytes of the frames in queue
  // Under mutex: the bytes of frames taken into `out` and not yet written; they count
  // against the bounds as the queued ones do.
  std::size_t out_bytes = 0;
  bool flush_asked = false;       // under mutex
  bool closed = false;            // under mutex
  bool dropped = false;           // under mutex: fell too far behind, to be closed
  // The loop's own.
  std::string out;
  bool waiting_for_room = false;
  bool chunked = true;  // false for an HTTP/1.0 reader: the stream ends with its connection
  Clock::time_point last_write;
};

void HttpServer::Impl::detach(std::unique_ptr<Connection> c) {
  auto stream = std::make_shared<EventStream>();
  stream->label = std::move(state_of(*c).stream_label);
  stream->chunked = state_of(*c).request.minor_version >= 1;
  stream->fd = std::move(c->fd);
  stream->budget = std::move(c->budget);
  {
    // Registered before the head goes out: once a client sees the head, events reach it.
    std::lock_guard<std::mutex> lock(streams_mutex);
    streams.push_back(stream);
  }
  open_streams.emplace(stream.get(), stream);
  EventStream* key = stream.get();
  loop.watch(stream->fd.get(), EPOLLIN | EPOLLRDHUP,
             [this, key](std::uint32_t events) { on_stream_event(key, events); });
  stream->out =
      stream->chunked
          ? "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n"
          : "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n";
  flush_stream(stream);
  // The head went out (or waits for room) now: its keep-alive is due a while from now.
  const Clock::time_point at = Clock::now() + kKeepAliveComment;
  if (!keep_alive_due || at < *keep_alive_due) keep_alive_due = at;
}

void HttpServer::Impl::close_stream(EventStream* stream) {
  auto it = open_streams.find(stream);
  if (it == open_streams.end()) return;
  std::shared_ptr<EventStream> owned = it->second;
  open_streams.erase(it);
  {
    std::lock_guard<std::mutex> lock(streams_mutex);
    std::erase(streams, owned);
  }
  {
    std::lock_guard<std::mutex> lock(owned->mutex);
    owned->closed = true;
    owned->queue.clear();
    forget_queued(owned->queued_bytes);
    forget_queued(owned->out_bytes);
  }
  owned->out = std::string();
  loop.unwatch(owned->fd.get());
}

// Writes what the stream holds; what the socket does not take waits for room.
void HttpServer::Impl::flush_stream(const std::shared_ptr<EventStream>& stream) {
  bool dropped;
  {
    std::lock_guard<std::mutex> lock(stream->mutex);
    dropped = stream->dropped;
  }
  // A stream that fell too far behind goes at once, with what it still had to write.
  if (dropped) return close_stream(stream.get());
  while (true) {
    if (stream->out.empty()) {
      // Frames wait in the (bounded) queue while the socket has no room, and are taken
      // only once what was taken before is out.
      std::deque<std::shared_ptr<const std::string>> frames;
      {
        std::lock_guard<std::mutex> lock(stream->mutex);
        stream->flush_asked = false;
        frames.swap(stream->queue);
        stream->out_bytes += stream->queued_bytes;
        stream->queued_bytes = 0;
      }
      std::string data;
      for (auto& frame : frames) data += *frame;
      frames.clear();
      if (data.empty()) break;
      append_chunk(stream->out, data, stream->chunked);
    }
    std::optional<std::size_t> n = send_now(stream->fd.get(), stream->out);
    if (!n) return close_stream(stream.get());
    if (*n == 0) break;
    stream->out.erase(0, *n);
    stream->last_write = Clock::now();
    {
      std::lock_guard<std::mutex> lock(stream->mutex);
      std::size_t written = std::min(stream->out_bytes, *n);
      if (stream->out.empty()) written = stream->out_bytes;
      stream->out_bytes -= written;
      g_queued_event_bytes.fetch_sub(written, std::memory_order_relaxed);
    }
  }
  bool want_room = !stream->out.empty();
  if (want_room != stream->waiting_for_room) {
    stream->waiting_for_room = want_room;
    std::uint32_t events = EPOLLIN | EPOLLRDHUP;
    if (want_room) events |= EPOLLOUT;
    loop.rewatch(stream->fd.get(), events);
  }
}

void HttpServer::Impl::on_stream_event(EventStream* key, std::uint32_t events) {
  auto it = open_streams.find(key);
  if (it == open_streams.end()) return;
  std::shared_ptr<EventStream> stream = it->second;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // A stream's client sends nothing more: data or the end means it is going.
    char sink[1024];
    ssize_t n = ::recv(stream->fd.get(), sink, sizeof sink, 0);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR)) return close_stream(stream.get());
  }
  if (events & EPOLLOUT) flush_stream(stream);
}

void HttpServer::Impl::take_flushes() {
  std::vector<std::shared_ptr<EventStream>> flush;
  {
    std::lock_guard<std::mutex> lock(flush_mutex);
    flush.swap(to_flush);
  }
  for (auto& stream : flush)
    if (open_streams.count(stream.get())) flush_stream(stream);
}

// Sends a keep-alive comment to each stream quiet for kKeepAliveComment, and sets when the next
// one is due: the quietest stream's time (a stream writing meanwhile only moves it later, so
// the loop may wake early, never late).
void HttpServer::Impl::due(Clock::time_point now) {
  std::vector<std::shared_ptr<EventStream>> quiet;
  for (auto& [key, stream] : open_streams)
    if (stream->out.empty() && now - stream->last_write >= kKeepAliveComment)
      quiet.push_back(stream);
  for (auto& stream : quiet) {
    // A comment line keeps the connection alive and notices a gone client.
    append_chunk(stream->out, ": keep-alive\n\n", stream->chunked);
    flush_stream(stream);
  }
  keep_alive_due.reset();
  for (auto& [key, stream] : open_streams) {
    // One waiting for room writes once it has some: its comment is looked at then.
    Clock::time_point at = stream->last_write + kKeepAliveComment;
    if (!stream->out.empty()) at = std::max(at, now + kKeepAliveComment);
    if (!keep_alive_due || at < *keep_alive_due) keep_alive_due = at;
  }
}

// The loop closes a dropped stream on its next turn; what it held goes now. Under the
// stream's mutex.
void HttpServer::Impl::drop_stream(EventStream& stream) {
  stream.dropped = true;
  stream.queue.clear();
  forget_queued(stream.queued_bytes);
  forget_queued(stream.out_bytes);
}

// While all streams of the process together hold more than their bound, this server's
// stream that holds the most is dropped.
void HttpServer::Impl::shed_largest_streams(
    std::vector<std::pair<std::string, std::size_t>>& dropped_streams, bool& post) {
  std::lock_guard<std::mutex> lock(streams_mutex);
  while (g_queued_event_bytes.load(std::memory_order_relaxed) > kMaxAllQueuedEventBytes) {
    std::shared_ptr<EventStream> largest;
    std::size_t most = 0;
    for (auto& stream : streams) {
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      if (stream->closed || stream->dropped) continue;
      std::size_t holds = stream->queued_bytes + stream->out_bytes;
      if (holds > most) {
        most = holds;
        largest = stream;
      }
    }
    if (!largest) return;
    std::lock_guard<std::mutex> stream_lock(largest->mutex);
    drop_stream(*largest);
    dropped_streams.emplace_back(largest->label, most);
    // Its flush closes it: the loop learns of it at once, not at its next event.
    if (!largest->flush_asked) {
      largest->flush_asked = true;
      std::lock_guard<std::mutex> flush_lock(flush_mutex);
      if (to_flush.empty()) post = true;
      to_flush.push_back(largest);
    }
  }
}

void HttpServer::Impl::publish(const std::optional<std::string>& label, const std::string& text) {
  auto frame = std::make_shared<const std::string>(text);
  bool post = false;
  std::vector<std::pair<std::string, std::size_t>> dropped_streams;
  {
    std::lock_guard<std::mutex> lock(streams_mutex);
    for (auto& stream : streams) {
      if (label && *label != stream->label) continue;
      std::lock_guard<std::mutex> stream_lock(stream->mutex);
      if (stream->closed || stream->dropped) continue;
      if (stream->queue.size() >= kMaxQueuedEvents) {
        std::size_t oldest = stream->queue.front()->size();
        stream->queued_bytes -= oldest;
        g_queued_event_bytes.fetch_sub(oldest, std::memory_order_relaxed);
        stream->queue.pop_front();
      }
      std::size_t would_hold = stream->queued_bytes + stream->out_bytes + frame->size();
      if (would_hold > kMaxQueuedEventBytes) {
        drop_stream(*stream);
        dropped_streams.emplace_back(stream->label, kMaxQueuedEventBytes);
      } else {
        stream->queue.push_back(frame);
        stream->queued_bytes += frame->size();
        g_queued_event_bytes.fetch_add(frame->size(), std::memory_order_relaxed);
      }
      if (!stream->flush_asked) {
        stream->flush_asked = true;
        std::lock_guard<std::mutex> flush_lock(flush_mutex);
        if (to_flush.empty()) post = true;
        to_flush.push_back(stream);
      }
    }
  }
  shed_largest_streams(dropped_streams, post);
  if (post) loop.post([this] { take_flushes(); });
  for (const auto& [dropped, bound] : dropped_streams)
    handler.warn("event stream" + (dropped.empty() ? std::string() : " of window " + dropped) +
                 " closed: its client fell more than " +
                 (bound >= kMiB ? std::to_string(bound / kMiB) + " MB"
                                : std::to_string(bound >> 10) + " KB") +
                 " of events behind");
}

void HttpServer::Impl::close_streams() {
  while (!open_streams.empty()) close_stream(open_streams.begin()->first);
  std::lock_guard<std::mutex> lock(flush_mutex);
  to_flush.clear();
}

}  // namespace halcyra::platform
