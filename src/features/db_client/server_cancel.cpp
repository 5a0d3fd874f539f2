// A statement ended at its server: PostgreSQL's cancel request and MySQL's KILL QUERY, each
// within kServerCancelLimit whatever the server does, and the cut of a caller's connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <exception>
#include <utility>

#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sqlite3.h>

#include "features/db_client/connect_wait.hpp"
#include "features/db_client/servers.hpp"
#include "features/db_client/streamed_result.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::db_client {

namespace {

// The head of libpq's cancel object (struct pg_cancel in libpq-int.h, so from libpq 10 through
// 17): the server's address as libpq reached it, then the backend's process id and secret key,
// which libpq gives no call to read. Taken only from a libpq of those versions, and only when
// the process id there is the connection's own and the address is its socket's peer, so a
// libpq laid out otherwise (18's keys of any length) is never misread: its cancel is given up
// instead, and the connection closed as without one. libpq's own PQcancel is not used: it
// connects with a blocking connect() that no time-out of ours bounds (a server gone from the
// network holds it for minutes, on whatever thread runs it), where this request is written on
// a socket of ours under kServerCancelLimit and the back end's end.
constexpr int kFirstKnownLibpq = 100000, kLastKnownLibpq = 179999;
struct LibpqAddress {  // libpq's SockAddr, padded to its alignment as there
  sockaddr_storage address;
  socklen_t length;
};
struct LibpqCancelHead {
  LibpqAddress peer;
  int process_id;
  int key;
};

bool same_peer(const sockaddr_storage& a, socklen_t a_length, const sockaddr_storage& b,
               socklen_t b_length) {
  if (a.ss_family != b.ss_family) return false;
  switch (a.ss_family) {
    case AF_INET: {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    case AF_INET6: {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
      return x.sin6_port == y.sin6_port &&
             std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    case AF_UNIX: {
      const auto& x = reinterpret_cast<const sockaddr_un&>(a);
      const auto& y = reinterpret_cast<const sockaddr_un&>(b);
      return a_length > offsetof(sockaddr_un, sun_path) &&
             b_length > offsetof(sockaddr_un, sun_path) &&
             ::strncmp(x.sun_path, y.sun_path, sizeof x.sun_path) == 0;
    }
    default:
      return false;
  }
}

// The PostgreSQL protocol's CancelRequest: its length, the request code 1234/5678, the
// backend's process id and its key, each a 32-bit integer in network order.
std::string cancel_request(std::uint32_t process_id, std::uint32_t key) {
  std::string out;
  for (std::uint32_t v : {16u, (1234u << 16) | 5678u, process_id, key}) {
    const std::uint32_t n = htonl(v);
    out.append(reinterpret_cast<const char*>(&n), 4);
  }
  return out;
}

// Sends the request on a connection of its own and waits for the server to close it, which it
// does once it has read the request (as libpq's own cancel waits), all under `waits`.
bool send_postgres_cancel(const sockaddr_storage& to, socklen_t length, const std::string& request,
                          ConnectWait& waits) {
  util::UniqueFd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    if (errno != EINPROGRESS) return false;
    std::optional<short> happened = waits.wait(fd.get(), POLLOUT, -1);
    if (!happened || *happened == 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
      return false;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::optional<short> happened = waits.wait(fd.get(), POLLOUT, -1);
      if (!happened || *happened == 0) return false;
      continue;
    }
    return false;
  }
  // The server answers nothing; its close says the request was read. Whatever it sends
  // instead is read and dropped, a buffer at a time, until the deadline.
  char drop[512];
  for (;;) {
    std::optional<short> happened = waits.wait(fd.get(), POLLIN, -1);
    if (!happened || *happened == 0) return false;
    ssize_t n = ::recv(fd.get(), drop, sizeof drop, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return errno == ECONNRESET;  // a close with data unread: read all the same
  }
}

// "KILL QUERY id" (or "KILL CONNECTION id") over a connection of its own, its login and its
// answer within the limit.
bool send_mysql_kill(const MysqlConnectParams& params, unsigned long id, const ConnectLimit& limit,
                     bool whole_connection = false) {
  MysqlConnection killer;
  try {
    killer = mysql_connect(params, std::nullopt, limit);
  } catch (const util::Error&) {
    return false;  // the server is gone, refuses or is too slow: nothing more to end
  }
  ConnectWait waits(limit);
  const std::string statement =
      (whole_connection ? "KILL CONNECTION " : "KILL QUERY ") + std::to_string(id);
  int failed = 1;
  int status = mysql_real_query_start(&failed, killer.get(), statement.data(),
                                      static_cast<unsigned long>(statement.size()));
  while (status != 0) {
    std::optional<int> occurred = mysql_wait(waits, killer.get(), status);
    if (!occurred) return false;
    status = mysql_real_query_cont(&failed, killer.get(), *occurred);
  }
  // A connection the server no longer has (it saw ours close and ended what it ran, as a wait
  // for a table's lock does): nothing of it runs any more, which is what the kill is for.
  return failed == 0 || mysql_errno(killer.get()) == ER_NO_SUCH_THREAD;
}

}  // namespace

std::optional<std::uint32_t> libpq_cancel_key(const void* cancel, int library_version,
                                              int process_id, const sockaddr_storage& peer,
                                              socklen_t peer_length) {
  // Another layout may be shorter than the head: nothing of it is read.
  if (!cancel || library_version < kFirstKnownLibpq || library_version > kLastKnownLibpq)
    return std::nullopt;
  LibpqCancelHead head;
  std::memcpy(&head, cancel, sizeof head);
  if (process_id == 0 || head.process_id != process_id ||
      head.peer.length > sizeof head.peer.address ||
      !same_peer(head.peer.address, head.peer.length, peer, peer_length))
    return std::nullopt;
  return static_cast<std::uint32_t>(head.key);
}

ServerCancel ServerCancel::of(pg_conn* connection) {
  ServerCancel out;
  if (!connection) return out;
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  const int fd = PQsocket(connection);
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0)
    return out;
  PGcancel* cancel = PQgetCancel(connection);
  if (!cancel) return out;
  std::optional<std::uint32_t> key =
      libpq_cancel_key(cancel, PQlibVersion(), PQbackendPID(connection), peer, peer_length);
  PQfreeCancel(cancel);
  if (!key) return out;
  out.postgres_connection_ = connection;
  Postgres p;
  p.address = peer;
  p.address_length = peer_length;
  p.process_id = static_cast<std::uint32_t>(PQbackendPID(connection));
  p.key = *key;
  out.postgres_ = p;
  return out;
}

namespace {

// The kill's settings: the connection's own, to the address its socket is connected to (the
// name it was reached by may no longer resolve, or resolve elsewhere), unless its TLS
// certificate was checked against that name, which an address would fail.
MysqlConnectParams kill_settings(st_mysql* connection, const MysqlConnectParams& params) {
  MysqlConnectParams out = params;
  const bool name_checked = params.ssl_mode == "verify-identity" ||
                            (params.ssl_mode == "preferred" && mysql_get_ssl_cipher(connection));
  if (name_checked) return out;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = static_cast<int>(mysql_get_socket(connection));
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return out;
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    if (!::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return out;
    out.port = ntohs(a.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    if (!::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text)) return out;
    out.port = ntohs(a.sin6_port);
  } else {
    return out;
  }
  out.host = text;
  return out;
}

}  // namespace

ServerCancel ServerCancel::of(st_mysql* connection, const MysqlConnectParams& params) {
  ServerCancel out;
  if (!connection) return out;
  const unsigned long id = mysql_thread_id(connection);
  if (id == 0) return out;
  out.mysql_ = Mysql{kill_settings(connection, params), id};
  out.mysql_connection_ = connection;
  return out;
}

bool ServerCancel::statement_left_running() const {
  if (postgres_connection_)
    // A command under way whose end was never read (the read stopped waiting, or the rest of
    // the reply was refused).
    return PQtransactionStatus(postgres_connection_) == PQTRANS_ACTIVE;
  if (mysql_connection_) {
    // The library's own failures mid-statement (its read time-out, a connection lost or cut,
    // a packet past the budget): the server was never heard to end it. A server's error is an
    // answer.
    const unsigned int code = mysql_errno(mysql_connection_);
    return code == CR_SERVER_LOST || code == CR_NET_PACKET_TOO_LARGE;
  }
  return false;
}

bool ServerCancel::cancel() const {
  if (!possible()) return false;
  // Bounded by its own limit and ended at once by the back end's end.
  const ExitJoinedLimit joined(ConnectLimit{{}, Clock::now() + kServerCancelLimit});
  if (postgres_) {
    if (postgres_->terminate_login && terminate_postgres(joined.get())) return true;
    ConnectWait waits(joined.get());
    return send_postgres_cancel(postgres_->address, postgres_->address_length,
                                cancel_request(postgres_->process_id, postgres_->key), waits);
  }
  MysqlConnectParams params = mysql_->params;
  // The login of the kill fits the cancel's limit, whatever the record's own time-out.
  params.connection_timeout =
      std::min<std::uint64_t>(params.connection_timeout, kServerCancelLimit.count());
  return send_mysql_kill(params, mysql_->connection_id, joined.get(), mysql_->whole_connection);
}

void ServerCancel::end_whole_session() {
  if (mysql_) mysql_->whole_connection = true;
}

void ServerCancel::end_whole_session(const PostgresConnectParams& params,
                                     const std::optional<std::string>& database) {
  if (!postgres_) return;
  postgres_->terminate_login = params;
  postgres_->terminate_database = database;
}

bool ServerCancel::terminate_postgres(const ConnectLimit& limit) const {
  PostgresConnectParams params = *postgres_->terminate_login;
  params.connection_timeout =
      std::min<std::uint64_t>(params.connection_timeout, kServerCancelLimit.count());
  try {
    PostgresConnection ender = postgres_connect(params, postgres_->terminate_database, limit);
    RowSet answer = postgres_rows_to_json(
        ender.get(), "SELECT CASE WHEN pg_catalog.pg_terminate_backend(" +
                         std::to_string(postgres_->process_id) + ") THEN 'ended' END",
        std::chrono::duration_cast<std::chrono::milliseconds>(kServerCancelLimit));
    return answer.rows_text.joined().find("ended") != std::string::npos;
  } catch (const util::Error&) {
    return false;  // refused, or too slow: the cancel request instead
  }
}

CallerGoneCut::CallerGoneCut(std::stop_token gone, std::function<void()> cut, ServerCancel cancel)
    : gone_(gone), cancel_(std::move(cancel)), cut_(std::move(gone), std::move(cut)) {}

CallerGoneCut::~CallerGoneCut() {
  try {
    // Once the caller is gone, its cancel; a statement left running by a failure nobody looked
    // at (a catalogue read, a dump, a workflow node given up at a limit) is ended at the server
    // all the same. A connection whose work went well runs nothing and is left as it is.
    (void)after_failure({});
  } catch (const std::exception&) {
    // Memory ran short for the cancel: the connection is closed as it would be without one.
  }
}

bool CallerGoneCut::end_if_gone() {
  if (!gone_.stop_requested()) return false;
  if (!ended_) {
    ended_ = true;
    cancel_.cancel();
  }
  return true;
}

FailedStatement CallerGoneCut::after_failure(std::string text) {
  if (end_if_gone()) return {std::string(kCallerGone), true};
  if (ended_ || !cancel_.statement_left_running()) return {std::move(text), false};
  ended_ = true;
  // A reply whose reader left (its way out failed before the leaving was told): the caller's
  // leaving all the same.
  if (text == kCallerGone) {
    cancel_.cancel();
    return {std::move(text), true};
  }
  // Given up here, the statement would run on at its server and commit what it changes once
  // whatever holds it lets go: it is ended there as a caller's leaving ends it.
  if (cancel_.cancel()) return {text + "; the statement was cancelled at the server", true};
  return {text + "; the statement could not be cancelled at the server and may still run there",
          true};
}

CallerGoneCut cut_when_caller_gone(std::stop_token gone, st_mysql* mysql,
                                   const MysqlConnectParams* mysql_params, pg_conn* postgres,
                                   redisContext* redis, sqlite3* sqlite) {
  // Made for every connection: a statement given up at a limit is cancelled as one whose
  // caller left.
  ServerCancel cancel;
  if (mysql && mysql_params) cancel = ServerCancel::of(mysql, *mysql_params);
  if (postgres) cancel = ServerCancel::of(postgres);
  return CallerGoneCut(
      std::move(gone),
      [=] {
        if (mysql) mysql_interrupt(mysql);
        if (postgres) postgres_interrupt(postgres);
        if (redis) redis_interrupt(redis);
        if (sqlite) sqlite3_interrupt(sqlite);
      },
      std::move(cancel));
}

}  // namespace halcyra::db_client
