// The one way the back end accepts and holds connections of a listening socket.
//
// One thread (the loop) accepts, and reads every connection's first message (a request head,
// a handshake, a hello) with epoll, so a connection that sends nothing holds no thread. Only a
// connection whose first message is complete goes to a worker. The loop:
//   - gives every connection a deadline for its first complete message (from its accept, or
//     from the moment a worker handed it back for its next message); bytes arriving slowly
//     do not move it, so dripping a byte at a time gains nothing;
//   - caps the connections it holds in total and per peer address: past a cap the one whose
//     peer has sent nothing for longest goes (of that peer, else of all; bytes that arrived
//     and wait for the loop to read them are not the peer's silence), so a new peer's
//     complete message is always read, and a peer in the middle of its message (a viewer
//     completing a handshake) is not shed for silent connections from its own address;
//   - backs off when the process is short of descriptors (EMFILE, ENFILE, ENOBUFS, ENOMEM):
//     it first sheds a connection that has been silent a while, else stops accepting for a
//     short pause; it never spins and never stops for good;
//   - fails only the connection whose memory could not be had (an allocation that fails while
//     its bytes are read or judged: ConnectionProtocol::out_of_memory answers it), letting go
//     of what it held, and goes on with the others;
//   - keeps within the process's one descriptor budget (DescriptorBudget below), shared by
//     every loop: past its share a new connection takes a silent one's place, else it is
//     refused at its accept;
//   - answers a complete message no worker takes (ConnectionProtocol::unserved), and drains a
//     connection before it closes, so that a peer still sending reads the last answer;
//   - writes what a worker's answer leaves once the socket is full (ConnectionLoop::send), as
//     the peer takes it, reading no more of that connection meanwhile: a peer that does not
//     read holds no worker, a bounded amount of memory (past the bounds the answer waits in an
//     unlinked temporary file), and its connection only until it has taken nothing for a while.
//
// Two ways to use it:
//
// Raw form (framed protocols): a RawServer with a judge and a serve function.
//
//     platform::RawServer server(
//         [](std::string_view bytes) {   // on the loop thread, over all bytes read so far
//           if (bytes.size() < 4) return platform::FirstMessage::Incomplete;
//           return looks_like_hello(bytes) ? platform::FirstMessage::Complete
//                                          : platform::FirstMessage::Invalid;  // closed
//         },
//         [](platform::RawConnection c) {  // on a worker: blocking socket, c.bytes read so far
//           speak_protocol(std::move(c.fd), std::move(c.bytes));
//         },
//         [pool](std::function<void()> job) { return pool->submit(std::move(job)); });
//     server.listen("127.0.0.1", 0);     // or server.adopt(listening_fd)
//     server.start();
//     ... server.port() ...
//     server.stop();                     // waits for the serve calls that are running
//
//   A judge that answers Complete for no bytes at all takes every connection at once (a plain
//   port forward, where the far side may speak first). The serve function owns the socket
//   (blocking, close-on-exec, TCP_NODELAY) and whatever deadlines its protocol needs after
//   the first message. stop() waits for running serve calls, so a serve function that can
//   wait long must be ended by its owner (shutdown of its socket) before stop().
//
// HTTP form: platform::HttpServer (platform/http_server.hpp) is a ConnectionProtocol over the
// same loop.
//
// ConnectionLoop itself is for such protocol layers: advance() decides on the loop thread,
// serve() runs on a worker, give_back() returns a kept-alive connection for its next message.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace halcyra::platform {

// Runs a job on a worker thread (an app::ThreadPool's submit, as a rule); false when no worker
// takes it (the job is dropped unrun): the loop then answers the connection as busy
// (ConnectionProtocol::unserved) instead of losing it.
using RunOnWorker = std::function<bool(std::function<void()>)>;
// Runs the job on the calling thread (a serve() that only queues or spawns).
bool run_in_place(std::function<void()> job);

// Where the servers' notes for the log go (the back end's log, once it is open); none: dropped.
using ServerWarningSink = void (*)(std::string_view text);
void set_server_warning_sink(ServerWarningSink sink);
void server_warning(std::string_view text);

// The descriptors every loop of the process holds, as one budget: the servers together keep
// a headroom of the descriptor limit for the process's own work (files, children, outgoing
// connections), each server takes at most its share of the rest (the rest divided by the
// servers running), and a peer address past a quarter of that gives way with its own silent
// connections first. Past the server's or the process's bound, an accepted connection takes the
// place of a silent one of its server, else it is refused at once
// (ConnectionProtocol::refusal_at_accept) and the log says so once per episode.
struct DescriptorBudget {
  std::size_t limit = 0;     // the process's descriptor limit
  std::size_t headroom = 0;  // kept for the process's own work
  std::size_t held = 0;      // connections every server holds
  std::size_t servers = 0;   // servers running
};
DescriptorBudget descriptor_budget();

struct ConnectionLimits {
  // A connection's first message must be complete this long after it began waiting for it.
  std::chrono::milliseconds first_message{5000};
  // Connections the loop holds waiting for a first message; 0: from the descriptor limit.
  std::size_t max_waiting = 0;
  // Of those, from one peer address; 0: a quarter of max_waiting, at least 16.
  std::size_t max_waiting_per_peer = 0;
  // A first message longer than this is refused (the protocol's judge is asked no more).
  std::size_t max_first_message_bytes = 64 * 1024;
  // An answer the loop writes (ConnectionLoop::send) whose peer takes none of it for this long
  // ends its connection: a time without progress, however long the whole answer takes.
  std::chrono::milliseconds write_stall{10'000};
  // Bytes of such answers the loop holds in memory for one connection, and for all of its
  // connections together; an answer past either waits in an unlinked temporary file (in
  // $TMPDIR, else /var/tmp) and goes out from there as its peer takes it.
  std::size_t max_held_answer_bytes = std::size_t{1} << 20;
  std::size_t max_all_held_answer_bytes = std::size_t{32} << 20;
  // Bytes of answers waiting in such files, of every loop of the process together: while they
  // pass this, the protocol makes no new answer (ConnectionLoop::spool_full; HTTP answers 503).
  // 0: no bound.
  std::size_t max_all_spooled_answer_bytes = std::size_t{512} << 20;
  // Bytes of answers whose owner keeps them for the loop (send with an owner), of every loop of
  // the process together: sent from that memory as their peers take them, with no copy and no
  // file; an answer past this bound is copied or spooled as above, except that one answer of
  // any size is kept while no other is. 0: no bound.
  std::size_t max_all_kept_answer_bytes = std::size_t{32} << 20;
};

// A connection as the loop holds it and a worker gets it.
struct Connection {
  util::UniqueFd fd;
  std::string in;    // bytes read and not yet taken
  // What the message being read announced it holds (a body's declared length), 0 for none:
  // the buffer grows toward it as the bytes arrive (util::reserve_within), never reserving
  // much more than what came, so a body declared large and not sent holds only what was sent,
  // and a large one is not copied into twice its size on its way in.
  std::size_t in_announced = 0;
  std::string peer;  // the peer's address ("127.0.0.1", "::1")
  // When the connection began waiting for its message, and until when it may wait; a
  // protocol may move the deadline (a body that keeps arriving).
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point deadline;
  // Set by the protocol once the first message is complete and the connection goes on
  // reading on the loop (a body): such connections are shed last.
  bool message_complete = false;
  // A refusal to write before the connection is drained and closed (Verdict::Refuse).
  std::string refusal;
  // The peer ended its sending (what it sent is all there will be).
  bool ended = false;
  // The protocol's own per-connection state.
  std::shared_ptr<void> state;
  // The connection's place in the process's descriptor budget, given back when it goes.
  std::shared_ptr<void> budget;
};

enum class Verdict {
  NeedMore,  // keep reading on the loop
  Complete,  // hand the connection to a worker: serve()
  Refuse,    // write `refusal`, throw away what the peer still sends for a while, close
  Close,     // close at once
  Detach,    // the protocol takes the connection on the loop thread: detach()
};

class ConnectionLoop;

class ConnectionProtocol {
 public:
  virtual ~ConnectionProtocol() = default;
  // On the loop thread after new bytes arrived in c.in (and once right after the accept or a
  // hand-back, possibly with no bytes).
  virtual Verdict advance(Connection& c) = 0;
  // On a worker, for a connection advance() found Complete. The socket is non-blocking (the
  // raw form makes it blocking for its serve function).
  virtual void serve(std::unique_ptr<Connection> c) = 0;
  // On the loop thread, for Detach; the socket stays non-blocking.
  virtual void detach(std::unique_ptr<Connection> c) { (void)c; }
  // On the loop thread when the peer ended its sending before advance() found a message
  // complete: Complete still serves it (its answer can be written), anything else closes.
  virtual Verdict at_end(Connection& c) {
    (void)c;
    return Verdict::Close;
  }
  // On the loop thread for a connection advance() found Complete that no worker took (their
  // queue is full): Refuse (with c.refusal set) answers it, anything else closes it.
  virtual Verdict unserved(Connection& c) {
    (void)c;
    return Verdict::Close;
  }
  // On the loop thread when the memory for a connection's bytes could not be had (an
  // allocation failed while its message was read or judged): the loop has already let go of
  // what the connection held (c.in), and the protocol lets go of its own state. Refuse (with
  // c.refusal set) answers it, anything else closes it; the loop and every other connection go
  // on either way.
  virtual Verdict out_of_memory(Connection& c) {
    (void)c;
    return Verdict::Close;
  }
  // The bytes written as they are to a connection whose message was read but that the loop
  // cannot hold or hand on for want of memory, before it closes: made ahead, so that writing
  // them allocates nothing (HTTP: the handler's prepared out-of-memory answer); none by default.
  virtual std::string_view prepared_out_of_memory() const { return {}; }
  // The bytes written to a connection refused at its accept (the process's descriptors are
  // short) before it closes; none by default.
  virtual std::string refusal_at_accept() { return {}; }
  // On the loop thread when a new connection finds the server's share of descriptors full and
  // none of the loop's own connections silent: true when one of those the server handed on (and
  // that still hold their places) will be closed to make room; none by default.
  virtual bool reclaim() { return false; }
  // On the loop thread: when the protocol next has work of its own to do (none: nothing is
  // due), asked after every turn of the loop, which sleeps until then at the latest; `due()`
  // runs once that time has come. The loop keeps no clock of its own.
  virtual std::optional<std::chrono::steady_clock::time_point> next_due() { return {}; }
  virtual void due(std::chrono::steady_clock::time_point now) { (void)now; }
};

class ConnectionLoop {
 public:
  ConnectionLoop(ConnectionProtocol& protocol, RunOnWorker workers, ConnectionLimits limits = {});
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Binds and listens on host:port (IPv4 text or "localhost"; port 0: a free one). Throws
  // std::runtime_error ("cannot listen on HOST:PORT: why").
  void listen(const std::string& host, int port);
  // Takes a socket that already listens (bound by its owner, with its own address rules).
  void adopt(util::UniqueFd listening);
  void start();
  // Stops the loop and closes the listening socket and what the loop holds (answers it still
  // writes included); serve() calls that run go on, and what workers hand back afterwards is
  // closed.
  void close();
  // close(), then waits until every serve() the loop started returned.
  void stop();
  // Waits up to `limit` for the serve() calls that run; true when none runs.
  bool wait_for_workers(std::chrono::milliseconds limit);
  bool running() const;
  int port() const;
  const ConnectionLimits& limits() const;

  // From a worker: the connection waits on the loop for its next message (a new deadline);
  // `next` is what its bytes already amount to (NeedMore: advance() is asked).
  void give_back(std::unique_ptr<Connection> c, Verdict next = Verdict::NeedMore);

  // From a worker: as give_back, once the peer has taken what the socket holds for it down to
  // `backlog` bytes not yet sent (ConnectionLoop::unsent; the loop learns it from the socket
  // itself, TCP_NOTSENT_LOWAT, at once); the connection is not read meanwhile, and closes once
  // its peer has taken nothing for write_stall.
  void give_back_once_taken(std::unique_ptr<Connection> c, std::size_t backlog, Verdict next);
  // The bytes written to a socket that have not gone out to its peer yet (a peer that does not
  // read has closed its window): what a peer pipelining requests has left untaken.
  static std::size_t unsent(int fd);
  // The answers spooled to files by every loop of the process pass this loop's bound
  // (limits().max_all_spooled_answer_bytes).
  bool spool_full() const;

  // How send() left a connection.
  enum class Sent {
    Here,    // every byte went out: the caller keeps the connection
    ToLoop,  // the loop writes the rest, then goes on with the connection
    Failed,  // the peer is gone, or took nothing for write_stall: closed
  };
  // From a worker: writes the bytes, in order, to the connection's peer. What the socket takes
  // at once is written here, and more while the peer goes on taking it within a moment; the
  // rest is copied (or spooled to a temporary file, past the bounds of held answers) for the
  // loop, which writes it as the peer takes it and reads no more of the connection meanwhile.
  // Once it is out the loop closes the connection (close_after: its sending shut first), or
  // lets it wait for its next message, starting with what `in` already holds. A small answer
  // to a peer that reads costs no hand-over. With an `owner` (what keeps the bytes alive) the
  // loop sends the rest from the bytes themselves, holding the owner until they are out, within
  // max_all_kept_answer_bytes. On ToLoop and Failed `c` is taken.
  Sent send(std::unique_ptr<Connection>& c, std::vector<std::string_view> bytes, bool close_after,
            std::shared_ptr<const void> owner = {});
  // Runs the job on the loop thread soon (dropped once the loop stopped).
  void post(std::function<void()> job);
  // On the loop thread: watches a descriptor the protocol owns (a detached connection);
  // on_event gets its epoll events until unwatch.
  void watch(int fd, std::uint32_t events, std::function<void(std::uint32_t)> on_event);
  void rewatch(int fd, std::uint32_t events);
  void unwatch(int fd);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes every byte of the parts, in order, to a socket, waiting for room; false once the peer
// is gone or has taken none of them for `stall` (a time without progress).
bool write_waiting(int fd, std::vector<std::string_view> parts, std::chrono::milliseconds stall);
// The same for one buffer, allocating nothing (an answer prepared ahead, sent when memory is
// short).
bool write_waiting(int fd, std::string_view bytes, std::chrono::milliseconds stall);

// Whether bytes the peer sent wait unread on the socket (the server has not taken them yet).
bool has_unread_bytes(int fd);

// Whose turn it is on a connection a worker is taking through a handshake, so that a cap on
// such connections sheds the one whose peer has been silent longest, counting, as nginx does,
// only the time the worker waits for the peer: not the time it takes for its own part (a TLS
// handshake's keys on a busy machine), nor bytes of the peer it has not read yet. The worker
// marks each wait; the holder of the cap asks silence() from any thread.
class PeerTurn {
 public:
  using Clock = std::chrono::steady_clock;
  // The worker waits for the peer's bytes on `fd` (the connection's socket, or the end where
  // a layer above it, a TLS session, hands them on) from now on.
  void waiting(int fd);
  // The worker has what it waited for and works on its part: the state a turn starts in.
  void working();
  // How long the peer of the connection on `socket` has been silent at `now`: since the worker
  // began waiting; none while the worker works or the peer's bytes wait unread on `socket` or
  // on the descriptor the worker waits on.
  std::optional<Clock::duration> silence(int socket, Clock::time_point now) const;
  // How far the handshake has come: 0 until the worker first waits (it has not yet answered
  // what the peer sent first), 1 from then on, and later stages as the worker names them
  // (reached(2): a TLS session stands). A cap sheds those behind before those ahead.
  int stage() const { return stage_.load(std::memory_order_acquire); }
  void reached(int stage);

  // Marks a wait for the length of a scope: waiting on construction, working at its end.
  class Wait {
   public:
    Wait(PeerTurn* turn, int fd) : turn_(turn) {
      if (turn_) turn_->waiting(fd);
    }
    ~Wait() {
      if (turn_) turn_->working();
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    PeerTurn* turn_;
  };

 private:
  static constexpr Clock::rep kWorking = 0;
  std::atomic<Clock::rep> waiting_since_{kWorking};  // steady-clock ticks; kWorking meanwhile
  std::atomic<int> waiting_on_{-1};
  std::atomic<int> stage_{0};
};

// ---- the raw form ----

enum class FirstMessage { Incomplete, Complete, Invalid };

struct RawConnection {
  util::UniqueFd fd;
  std::string bytes;  // read so far: the first message and whatever followed it
  std::string peer;
  // The connection's place in the process's descriptor budget, given back when it goes: a
  // serve function that hands the socket on to live past its return hands this on with it, so
  // that the socket counts in the server's share until it is closed.
  std::shared_ptr<void> budget;
};

class RawServer {
 public:
  using Judge = std::function<FirstMessage(std::string_view bytes)>;
  using Serve = std::function<void(RawConnection)>;
  RawServer(Judge judge, Serve serve, RunOnWorker workers, ConnectionLimits limits = {});
  ~RawServer();
  // Judges what a peer sent before it ended its sending (by default it is closed unserved).
  void set_end_judge(Judge judge);
  // Asked, on the loop thread, when the server's share is full of connections handed on (their
  // places kept, see RawConnection::budget): true when the holder will close one of them that
  // loses nothing by it (ConnectionProtocol::reclaim). Set before start().
  void set_reclaim(std::function<bool()> reclaim);

  void listen(const std::string& host, int port);
  void adopt(util::UniqueFd listening);
  void start();
  void close();
  void stop();
  bool running() const;
  int port() const;

 private:
  struct Protocol;
  std::unique_ptr<Protocol> protocol_;
  std::unique_ptr<ConnectionLoop> loop_;
};

}  // namespace halcyra::platform
