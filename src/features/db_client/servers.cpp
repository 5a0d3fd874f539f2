#include "features/db_client/servers.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <hiredis/hiredis.h>
#include <libpq-fe.h>
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "features/db_client/connect_wait.hpp"
#include "features/db_client/connection_book.hpp"
#include "features/db_client/statements.hpp"
#include "platform/serve/client_sockets.hpp"
#include "util/error.hpp"
#include "util/quoted_head.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::db_client {

using platform::hold_client_socket;
using platform::release_client_socket;

namespace {

// The client library's text (behind "TLS/SSL error: ") when a server offers no TLS: the one
// failure after which a "preferred" connection may go on without TLS.
constexpr const char* kMysqlServerWithoutTls =
    "SSL is required, but the server does not support it";

std::string trimmed_text(const json::Json& record, const char* key) {
  return std::string(util::trim_unicode(json_text_member(record, key).value_or("")));
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// A port left out (or given as text, as older forms did) is the server's usual one; a number
// that is no 64-bit integer (9.3e18 as a float, 2^64) is refused like one out of range, never
// read as the usual port.
std::uint16_t read_port(const json::Json& record, std::int64_t fallback, const char* message) {
  std::optional<std::int64_t> given = json_int_member(record, "port");
  if (!given && record.is_object()) {
    auto it = record.find("port");
    if (it != record.end() && it->is_number()) throw util::Error(message);
  }
  std::int64_t port = given.value_or(fallback);
  if (port < 1 || port > 65535) throw util::Error(message);
  return static_cast<std::uint16_t>(port);
}

std::uint64_t clamped(const json::Json& record, const char* key, std::int64_t low,
                      std::int64_t high) {
  return static_cast<std::uint64_t>(
      std::clamp(json_int_member(record, key).value_or(30), low, high));
}

}  // namespace

std::optional<int> mysql_wait(ConnectWait& waits, st_mysql* m, int status) {
  const int fd = static_cast<int>(mysql_get_socket(m));
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  const int timeout =
      (status & MYSQL_WAIT_TIMEOUT) ? static_cast<int>(mysql_get_timeout_value_ms(m)) : -1;
  std::optional<short> happened = waits.wait(fd, events, timeout);
  if (!happened) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return std::nullopt;
  }
  int occurred = 0;
  if (*happened == 0) occurred = MYSQL_WAIT_TIMEOUT;
  if (*happened & (POLLIN | POLLHUP | POLLERR)) occurred |= MYSQL_WAIT_READ;
  if (*happened & (POLLOUT | POLLHUP | POLLERR)) occurred |= MYSQL_WAIT_WRITE;
  if (*happened & POLLPRI) occurred |= MYSQL_WAIT_EXCEPT;
  return occurred;
}

namespace {

struct MysqlAttempt {
  MysqlConnection connection;
  std::string error;
  bool ended = false;  // the limit ended it
  unsigned int code = 0;  // the library's error number
};

// The client library's non-blocking connect, waited for under the limit; false when the limit
// ended it (the socket is shut, so closing the handle waits for nothing).
bool mysql_connect_within(st_mysql* m, const ConnectLimit& limit, const MysqlConnectParams& p,
                          const std::optional<std::string>& database, bool& connected) {
  ConnectWait waits(limit);
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  MYSQL* answer = nullptr;
  int status = mysql_real_connect_start(
      &answer, m, p.host.c_str(), p.username.c_str(), p.password ? p.password->c_str() : nullptr,
      database ? database->c_str() : nullptr, p.port, nullptr, CLIENT_MULTI_RESULTS);
  while (status != 0) {
    std::optional<int> occurred = mysql_wait(waits, m, status);
    if (!occurred) return false;
    status = mysql_real_connect_cont(&answer, m, *occurred);
  }
  connected = answer != nullptr;
  return true;
}

// The TLS mode, its CA and the client's certificate and key, checked before anything is sent.
void check_tls_settings(const MysqlConnectParams& p) {
  const std::string& mode = p.ssl_mode;
  if (mode != "preferred" && mode != "required" && mode != "verify-ca" && mode != "verify-identity")
    throw util::Error("无效的 MySQL SSL 模式：" + mode);
  bool needs_ca = mode == "verify-ca" || mode == "verify-identity";
  if (needs_ca && !p.ssl_ca) throw util::Error("MySQL " + mode + " 模式必须选择 CA 证书");
  if (p.ssl_client_cert.has_value() != p.ssl_private_key.has_value())
    throw util::Error("MySQL 客户端证书和私钥必须同时配置");
}

MysqlAttempt mysql_try_connect(const MysqlConnectParams& p,
                               const std::optional<std::string>& database, bool use_tls,
                               const ConnectLimit& limit) {
  // mysql_init sets the library up on first use, which is not safe from two threads at once.
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
  MysqlConnection m(mysql_init(nullptr));
  if (!m) return {nullptr, "MySQL client initialisation failed"};
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  unsigned int connect_timeout = static_cast<unsigned int>(p.connection_timeout);
  unsigned int read_timeout = static_cast<unsigned int>(p.read_timeout);
  unsigned int write_timeout = static_cast<unsigned int>(p.write_timeout);
  mysql_options(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m.get(), MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  // A packet (a row) past its share of the reply budget fails on its header, before the
  // library grows its buffer toward what the packet claims.
  std::size_t max_packet = kRowHeldBytes;
  mysql_options(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &max_packet);
  if (p.charset) {
    std::string init = "SET NAMES " + quote_mysql_identifier(*p.charset);
    mysql_options(m.get(), MYSQL_INIT_COMMAND, init.c_str());
  }
  if (use_tls && p.ssl_mode != "disabled") {
    const std::string& mode = p.ssl_mode;
    check_tls_settings(p);
    // mysql_ssl_set turns TLS off when it is given no file, so the files come first and the
    // enforcement after them. The client library checks chain and host name together; with a
    // CA file and the check off it still checks the chain (verify-ca), and without a CA
    // nothing (required).
    const char* ca = mode == "required" || !p.ssl_ca ? nullptr : p.ssl_ca->c_str();
    mysql_ssl_set(m.get(), p.ssl_private_key ? p.ssl_private_key->c_str() : nullptr,
                  p.ssl_client_cert ? p.ssl_client_cert->c_str() : nullptr, ca, nullptr, nullptr);
    my_bool enforce = 1;
    my_bool verify = mode == "preferred" || mode == "verify-identity";
    mysql_options(m.get(), MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_options(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
  // The connect time-out bounds the whole login (the library's own bounds each step alone, so a
  // server that answers every reply with another authentication switch held the call without
  // end). It ends a little after the library's, whose texts tell an unreachable server better.
  ConnectLimit whole_login = limit;
  const auto login_end =
      Clock::now() + std::chrono::seconds(p.connection_timeout) + std::chrono::seconds(1);
  whole_login.deadline = std::min(limit.deadline.value_or(login_end), login_end);
  bool connected = false;
  if (!mysql_connect_within(m.get(), whole_login, p, database, connected))
    return {nullptr, kConnectEnded, true};
  if (!connected)
    return {nullptr, server_message_text(mysql_error(m.get())), false, mysql_errno(m.get())};
  // The client library lets a connection without certificate checks go on in the clear when
  // the server offers no TLS; only "preferred" may.
  if (use_tls && p.ssl_mode != "disabled" && p.ssl_mode != "preferred" &&
      mysql_get_ssl_cipher(m.get()) == nullptr)
    return {nullptr, std::string("TLS/SSL error: ") + kMysqlServerWithoutTls};
  if (p.keepalive_interval > 0) {
    int fd = static_cast<int>(mysql_get_socket(m.get()));
    int on = 1;
    int idle = static_cast<int>(p.keepalive_interval);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  }
  return {std::move(m), ""};
}

std::string server_error_text(std::string_view line) {
  static const std::pair<std::string_view, std::string_view> kCodes[] = {
      {"ERR", "ResponseError"},   {"EXECABORT", "ExecAbort"},
      {"LOADING", "BusyLoading"}, {"NOSCRIPT", "NoScript"},
      {"MOVED", "Moved"},         {"ASK", "Ask"},
      {"TRYAGAIN", "TryAgain"},   {"CLUSTERDOWN", "ClusterDown"},
      {"CROSSSLOT", "CrossSlot"}, {"MASTERDOWN", "MasterDown"},
      {"READONLY", "ReadOnly"},   {"NOTBUSY", "NotBusy"},
      {"NOSUB", "NoSub"},         {"NOPERM", "NoPerm"}};
  auto blank = line.find(' ');
  std::string_view code = line.substr(0, blank);
  std::string out(code);
  for (auto& [from, to] : kCodes)
    if (code == from) out = std::string(to);
  if (blank != std::string_view::npos) out += ": " + std::string(line.substr(blank + 1));
  return out;
}

}  // namespace

void MysqlClose::operator()(st_mysql* m) const {
  release_client_socket(static_cast<int>(mysql_get_socket(m)), m);
  mysql_close(m);
}
void PgClose::operator()(pg_conn* c) const {
  release_client_socket(PQsocket(c), c);
  PQfinish(c);
}
void RedisClose::operator()(redisContext* c) const {
  release_client_socket(c->fd, c);
  redisFree(c);
}

void ReplyFree::operator()(redisReply* r) const {
  freeReplyObject(r);
}

namespace {

// A waiting read fails at once, and the close to come resets the connection rather than
// ending it in order: a server blocked sending to us (a window closed by what we left unread)
// hears of it at once instead of when the closed socket's orphan times out.
void cut_socket(int fd) {
  if (fd < 0) return;
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void mysql_interrupt(st_mysql* connection) {
  cut_socket(static_cast<int>(mysql_get_socket(connection)));
}
void redis_interrupt(redisContext* connection) { cut_socket(connection->fd); }
void postgres_interrupt(pg_conn* connection) { cut_socket(PQsocket(connection)); }

MysqlConnectParams mysql_connect_options(const json::Json& record) {
  MysqlConnectParams p;
  p.host = trimmed_text(record, "host");
  if (p.host.empty()) throw util::Error("MySQL 主机地址不能为空");
  p.username = trimmed_text(record, "username");
  if (p.username.empty()) throw util::Error("MySQL 用户名不能为空");
  p.port = read_port(record, 3306, "MySQL 端口无效");
  p.password = json_text_member(record, "password");
  p.charset = non_empty(json_text_member(record, "charset").value_or(""));
  p.connection_timeout = clamped(record, "connection_timeout", 1, 300);
  p.read_timeout = clamped(record, "read_timeout", 1, 3600);
  p.write_timeout = clamped(record, "write_timeout", 1, 3600);
  p.keepalive_interval =
      static_cast<std::uint32_t>(clamped(record, "keepalive_interval", 0, 86400));
  p.ssl_mode = json_text_member(record, "mysql_ssl_mode").value_or("disabled");
  p.ssl_ca = non_empty(trimmed_text(record, "mysql_ssl_ca"));
  p.ssl_client_cert = non_empty(trimmed_text(record, "mysql_ssl_client_cert"));
  p.ssl_private_key = non_empty(trimmed_text(record, "mysql_ssl_private_key"));
  return p;
}

PostgresConnectParams postgres_connect_params(const json::Json& record) {
  PostgresConnectParams p;
  p.host = trimmed_text(record, "host");
  if (p.host.empty()) throw util::Error("PostgreSQL 主机地址不能为空");
  p.username = trimmed_text(record, "username");
  if (p.username.empty()) throw util::Error("PostgreSQL 用户名不能为空");
  p.port = read_port(record, 5432, "PostgreSQL 端口无效");
  p.password = non_empty(json_text_member(record, "password").value_or(""));
  p.connection_timeout = clamped(record, "connection_timeout", 1, 300);
  p.read_timeout = clamped(record, "read_timeout", 1, 3600);
  return p;
}

RedisConnectParams redis_connect_params(const json::Json& record) {
  RedisConnectParams p;
  p.host = trimmed_text(record, "host");
  if (p.host.empty()) throw util::Error("Redis 主机地址不能为空");
  p.port = read_port(record, 6379, "Redis 端口无效");
  p.username = non_empty(trimmed_text(record, "username"));
  p.password = non_empty(json_text_member(record, "password").value_or(""));
  p.connection_timeout = clamped(record, "connection_timeout", 1, 300);
  p.read_timeout = clamped(record, "read_timeout", 1, 3600);
  return p;
}

std::uint8_t redis_db_index(const std::string& name) {
  std::string_view rest = name;
  if (rest.size() > 2 && rest.substr(0, 2) == "db") rest.remove_prefix(2);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  // One "+" at most (taken above), then up to five digits.
  auto value = rest.size() <= 5 && !rest.starts_with('+') ? util::parse_decimal_uint64(rest, 65535)
                                                          : std::nullopt;
  if (!value) throw util::Error("Redis 数据库名称无效：" + name);
  if (*value >= 256) throw util::Error("Redis 数据库索引超出范围：" + std::to_string(*value));
  return static_cast<std::uint8_t>(*value);
}

namespace {

// The addresses of the record's host, looked up under the limit and within the connect
// time-out (libmariadb looks a name up with a blocking call inside its connect, which nothing
// ends). A failed lookup is told in the library's words.
std::vector<std::string> mysql_addresses(const MysqlConnectParams& p, const ConnectLimit& limit) {
  ConnectLimit lookup_limit = limit;
  const auto give_up = Clock::now() + std::chrono::seconds(p.connection_timeout);
  lookup_limit.deadline = std::min(limit.deadline.value_or(give_up), give_up);
  std::vector<std::string> out;
  try {
    for (const ResolvedAddress& a : resolve_within(p.host, p.port, lookup_limit))
      if (std::string text = a.text();
          !text.empty() && std::find(out.begin(), out.end(), text) == out.end())
        out.push_back(std::move(text));
  } catch (const LookupFailed& e) {
    throw util::Error("Unknown server host '" + p.host + "' (" + std::to_string(e.code) + ")");
  }
  return out;
}

// An attempt made to each address in turn while the last could not be reached, all within one
// connect time-out; the texts name the host as the record does. A TLS mode whose certificate
// check reads the host name connects by the name (looked up first all the same, so a resolver
// that never answers ends with the limit).
MysqlAttempt mysql_try_addresses(const MysqlConnectParams& p,
                                 const std::vector<std::string>& addresses,
                                 const std::optional<std::string>& database, bool use_tls,
                                 const ConnectLimit& limit) {
  const bool by_name = use_tls && (p.ssl_mode == "preferred" || p.ssl_mode == "verify-identity");
  if (by_name || addresses.empty()) return mysql_try_connect(p, database, use_tls, limit);
  ConnectLimit whole = limit;
  const auto login_end =
      Clock::now() + std::chrono::seconds(p.connection_timeout) + std::chrono::seconds(1);
  whole.deadline = std::min(limit.deadline.value_or(login_end), login_end);
  MysqlAttempt last;
  for (const std::string& address : addresses) {
    MysqlConnectParams to = p;
    to.host = address;
    last = mysql_try_connect(to, database, use_tls, whole);
    if (last.connection || last.ended) return last;
    if (address != p.host)
      for (std::size_t at = 0; (at = last.error.find("'" + address + "'", at)) != std::string::npos;
           at += p.host.size() + 2)
        last.error.replace(at, address.size() + 2, "'" + p.host + "'");
    if (last.code != CR_CONN_HOST_ERROR && last.code != CR_CONNECTION_ERROR) return last;
  }
  return last;
}

}  // namespace

MysqlConnection mysql_connect(const MysqlConnectParams& params,
                              const std::optional<std::string>& database,
                              const ConnectLimit& caller_limit) {
  const ExitJoinedLimit joined(caller_limit);
  const ConnectLimit& limit = joined.get();
  auto held = [](MysqlConnection connection) {
    hold_client_socket(static_cast<int>(mysql_get_socket(connection.get())), connection.get());
    return connection;
  };
  if (params.ssl_mode != "disabled") check_tls_settings(params);
  std::vector<std::string> addresses;
  try {
    addresses = mysql_addresses(params, limit);
  } catch (const util::Error&) {
    if (limit.stop.stop_requested()) throw util::Error(kConnectEnded);
    throw;
  }
  if (params.ssl_mode == "disabled") {
    auto attempt = mysql_try_addresses(params, addresses, database, false, limit);
    if (!attempt.connection) throw util::Error(attempt.error);
    return held(std::move(attempt.connection));
  }
  auto first = mysql_try_addresses(params, addresses, database, true, limit);
  if (first.connection) return held(std::move(first.connection));
  // Only a server that offers no TLS at all lets "preferred" go on in the clear; a failed
  // certificate check or a refused login stays a failure.
  if (first.ended || params.ssl_mode != "preferred" ||
      first.error.find(kMysqlServerWithoutTls) == std::string::npos)
    throw util::Error(first.error);
  auto second = mysql_try_addresses(params, addresses, database, false, limit);
  if (second.connection) return held(std::move(second.connection));
  throw util::Error("MySQL preferred TLS 连接失败且非 TLS 回退失败；TLS: " + first.error +
                    "; fallback: " + second.error);
}

namespace {

// mysql_run_text_query with its callbacks known to the compiler, so that a row costs no call
// through a std::function (a million rows are a million calls).
// A packet past the client's max_allowed_packet: the reply passed its budget. The library
// tells it as a lost connection, its packet buffer left at the bound it was refused at (the
// buffer grows a packet piece, 16 MiB, at a time). The connection is ended, since the library
// would read the rest of the claimed packet to go on.
bool mysql_over_budget(st_mysql* m) {
  constexpr std::size_t kPacketPiece = 0xffffff;
  const unsigned int code = mysql_errno(m);
  const bool over = code == CR_NET_PACKET_TOO_LARGE || code == ER_NET_PACKET_TOO_LARGE ||
                    (code == CR_SERVER_LOST && m->net.max_packet + kPacketPiece >= kRowHeldBytes);
  if (over) mysql_interrupt(m);
  return over;
}

[[noreturn]] void throw_mysql_failure(st_mysql* m) {
  if (mysql_over_budget(m)) throw util::Error(reply_over_budget_text("MySQL"));
  throw util::Error(server_message_text(mysql_error(m)));
}

template <typename Columns, typename Row, typename Changed>
void mysql_run_text_query_with(st_mysql* m, const std::string& statement, Columns&& on_columns,
                               Row&& on_row, Changed&& on_changed) {
  if (mysql_real_query(m, statement.data(), statement.size()) != 0) throw_mysql_failure(m);
  MYSQL_RES* res = mysql_use_result(m);
  if (res) {
    unsigned int count = mysql_num_fields(res);
    try {
      check_columns_within_budget("MySQL", count);
    } catch (const util::Error&) {
      // Freeing the result would read its rows first: the connection is ended instead.
      mysql_interrupt(m);
      mysql_free_result(res);
      throw;
    }
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> columns;
    for (unsigned int i = 0; i < count; ++i) columns.emplace_back(fields[i].name);
    bool failed = false;
    std::string error;
    try {
      on_columns(std::move(columns));
      while (MYSQL_ROW row = mysql_fetch_row(res)) on_row(row, mysql_fetch_lengths(res));
      failed = mysql_errno(m) != 0;
      if (failed)
        error = mysql_over_budget(m) ? reply_over_budget_text("MySQL")
                                     : server_message_text(mysql_error(m));
    } catch (const RowsUnwanted&) {
      // Freeing the result would read the rest of it first: the connection is ended instead.
      mysql_interrupt(m);
      mysql_free_result(res);
      throw;
    } catch (...) {
      mysql_free_result(res);
      throw;
    }
    mysql_free_result(res);
    if (failed) throw util::Error(error);
  } else if (mysql_field_count(m) != 0) {
    throw_mysql_failure(m);
  } else {
    on_changed(mysql_affected_rows(m), mysql_insert_id(m));
  }
  // Later result sets (a CALL) are read and dropped so the connection stays usable, a row at
  // a time (freeing a result being read reads its rows and drops them), never held whole.
  while (mysql_more_results(m) && mysql_next_result(m) == 0)
    if (MYSQL_RES* extra = mysql_use_result(m)) mysql_free_result(extra);
}

}  // namespace

void mysql_run_text_query(st_mysql* m, const std::string& statement,
                          const MysqlResultSink& sink) {
  mysql_run_text_query_with(
      m, statement, [&](std::vector<std::string> columns) { sink.columns(std::move(columns)); },
      [&](const char* const* cells, const unsigned long* lengths) { sink.row(cells, lengths); },
      [&](std::uint64_t affected, std::uint64_t id) {
        if (sink.changed) sink.changed(affected, id);
      });
}

RowSet mysql_rows_to_json(st_mysql* m, const std::string& statement, RowsWriter::Sink* sink) {
  RowSet result;
  std::optional<RowsWriter> writer;
  std::size_t count = 0;
  mysql_run_text_query_with(
      m, statement,
      [&](std::vector<std::string> columns) {
        result.columns = std::move(columns);
        count = result.columns.size();
        writer.emplace(result.columns, sink);
        result.columns = writer->columns();
      },
      [&](const char* const* cells, const unsigned long* lengths) {
        RowsWriter& rows = *writer;
        rows.begin_row();
        for (std::size_t i = 0; i < count; ++i)
          if (cells[i])
            rows.bytes(i, std::string_view(cells[i], lengths[i]));
          else
            rows.null(i);
        rows.end_row();
      },
      [&](std::uint64_t affected, std::uint64_t id) {
        result.affected_rows = affected;
        if (id != 0) result.last_insert_id = id;
      });
  if (writer) {
    result.row_count = writer->row_count();
    result.rows_text = writer->finish();
  }
  return result;
}

void mysql_execute_discard(st_mysql* m, const std::string& statement) {
  mysql_rows_to_json(m, statement);
}

void mysql_queue_statement(st_mysql* m, const std::string& statement) {
  if (mysql_send_query(m, statement.data(), statement.size()) != 0) throw_mysql_failure(m);
}

std::optional<std::string> mysql_queued_answer(st_mysql* m) {
  if (mysql_read_query_result(m) != 0) {
    // The server's own refusal; the client library's numbers are its own two ranges.
    const unsigned int code = mysql_errno(m);
    const bool library = (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) ||
                         (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
    if (!library) return server_message_text(mysql_error(m));
    throw_mysql_failure(m);
  }
  // Rows, should a statement answer any, are read and dropped a row at a time; so are the
  // later results of the same statement.
  if (MYSQL_RES* rows = mysql_use_result(m)) mysql_free_result(rows);
  while (mysql_more_results(m) && mysql_next_result(m) == 0)
    if (MYSQL_RES* extra = mysql_use_result(m)) mysql_free_result(extra);
  return std::nullopt;
}

namespace {

// Server notices ("... does not exist, skipping") are not errors and go nowhere, from the
// connect's start on: libpq's own printer writes each to standard error, and a server that
// answers the login with notices without end would fill a disk with them.
void postgres_drop_notices(pg_conn* c) {
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
}

// Drives libpq's non-blocking connect begun with PQconnectStart* to its end: libpq leaves the
// connect time-out to its caller, so `timeout` (when given) bounds the whole handshake as
// libpq's own connect does, whatever the server sends meanwhile, and so does the limit. What
// the server may send before the connection is ready is bounded too (kPostgresLoginBytes): libpq
// keeps every parameter a server names. A failure throws libpq's text.
void postgres_finish_connect(const PostgresConnection& c, const ConnectLimit& limit,
                             std::optional<std::chrono::seconds> timeout) {
  if (!c) throw util::Error("PostgreSQL client initialisation failed");
  postgres_drop_notices(c.get());
  if (PQstatus(c.get()) != CONNECTION_BAD) {
    ConnectWait waits(limit);
    const auto give_up = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    auto timed_out = [&] {
      const char* host = PQhost(c.get());
      const char* port = PQport(c.get());
      return util::Error("connection to server at \"" + std::string(host ? host : "") +
                         "\", port " + (port ? port : "") + " failed: timeout expired");
    };
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
      int wait_ms = -1;
      if (timeout) {
        // Past the time-out no more is read, however much the server has sent.
        if (Clock::now() >= give_up) throw timed_out();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
        wait_ms = static_cast<int>(std::max<long long>(left.count(), 1));
      }
      const int fd = PQsocket(c.get());
      if (std::optional<std::uint64_t> got = tcp_bytes_received(fd);
          got && *got > kPostgresLoginBytes)
        throw util::Error("PostgreSQL server sent more than " +
                          std::to_string(kPostgresLoginBytes) + " bytes before the login ended");
      std::optional<short> happened =
          waits.wait(fd, state == PGRES_POLLING_READING ? POLLIN : POLLOUT, wait_ms);
      if (!happened) throw util::Error(kConnectEnded);
      if (*happened == 0) throw timed_out();
      state = PQconnectPoll(c.get());
    }
  }
  if (PQstatus(c.get()) != CONNECTION_OK)
    throw util::Error(server_message_text(PQerrorMessage(c.get())));
}

}  // namespace

namespace {

// libpq looks a host name up with a blocking call inside its connect, which nothing ends: the
// name is looked up here under the limit (and within `timeout`), and libpq given its addresses
// (`hostaddr`, one name in `host` for each, as libpq pairs the two lists) beside the name, still
// what its messages and password file go by. A socket folder, a list of hosts or an address
// given as such goes to libpq as it is (`host` the name, `hostaddr` empty). A failed lookup
// throws in libpq's words.
void postgres_look_up(const std::string& name, const ConnectLimit& limit,
                      std::chrono::seconds timeout, std::string& host, std::string& hostaddr) {
  host = name;
  hostaddr.clear();
  if (name.empty() || name.front() == '/' || name.front() == '@' ||
      name.find(',') != std::string::npos)
    return;
  ConnectLimit lookup_limit = limit;
  const auto give_up = Clock::now() + timeout;
  lookup_limit.deadline = std::min(limit.deadline.value_or(give_up), give_up);
  std::vector<std::string> addresses;
  try {
    // The port plays no part in the addresses' texts.
    for (const ResolvedAddress& a : resolve_within(name, 5432, lookup_limit))
      if (std::string text = a.text();
          !text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end())
        addresses.push_back(std::move(text));
  } catch (const LookupFailed& e) {
    throw util::Error("could not translate host name \"" + name +
                      "\" to address: " + e.what());  // libpq's words
  }
  if (addresses.size() == 1 && addresses.front() == name) return;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    hostaddr += (i ? "," : "") + addresses[i];
    host = i ? host + "," + name : name;
  }
}

}  // namespace

PostgresConnection postgres_connect(const PostgresConnectParams& p,
                                    const std::optional<std::string>& database,
                                    const ConnectLimit& caller_limit) {
  const ExitJoinedLimit joined(caller_limit);
  const ConnectLimit& limit = joined.get();
  std::string port = std::to_string(p.port);
  std::string timeout = std::to_string(p.connection_timeout);
  std::string dbname = database.value_or("postgres");
  std::string host = p.host, hostaddr;
  postgres_look_up(p.host, limit, std::chrono::seconds(p.connection_timeout), host, hostaddr);
  std::vector<const char*> keys = {"host", "port", "user", "dbname", "connect_timeout", "sslmode"};
  std::vector<const char*> values = {host.c_str(),   port.c_str(),    p.username.c_str(),
                                     dbname.c_str(), timeout.c_str(), "disable"};
  if (!hostaddr.empty()) {
    keys.push_back("hostaddr");
    values.push_back(hostaddr.c_str());
  }
  if (p.password) {
    keys.push_back("password");
    values.push_back(p.password->c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // Never libpq's blocking connect: the back end's end must be able to cut it.
  PostgresConnection c(PQconnectStartParams(keys.data(), values.data(), 0));
  postgres_finish_connect(c, limit, std::chrono::seconds(p.connection_timeout));
  hold_client_socket(PQsocket(c.get()), c.get());
  return c;
}

PostgresConnection postgres_connect_text(const std::string& text,
                                         const ConnectLimit& caller_limit) {
  const ExitJoinedLimit joined(caller_limit);
  const ConnectLimit& limit = joined.get();
  // As "dbname" with expansion on, the text is read by libpq's own parser: a keyword/value
  // string or a URI, every parameter libpq knows, its defaults and environment for the rest.
  std::vector<const char*> keys = {"dbname"};
  std::vector<const char*> values = {text.c_str()};
  // Its one host name, if it names one and no address, is looked up under the limit (libpq's
  // own lookup nothing ends) and handed over as the addresses, the parsed text's parameters
  // given one by one.
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parsed(nullptr, PQconninfoFree);
  std::string host, hostaddr;
  {
    char* refused = nullptr;
    parsed.reset(PQconninfoParse(text.c_str(), &refused));
    if (refused) PQfreemem(refused);  // libpq's own start says why
  }
  if (parsed) {
    std::string named, given_address;
    for (const PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
      if (std::string_view(o->keyword) == "host" && o->val) named = o->val;
      if (std::string_view(o->keyword) == "hostaddr" && o->val) given_address = o->val;
    }
    if (!named.empty() && given_address.empty()) {
      postgres_look_up(named, limit, std::chrono::seconds(300), host, hostaddr);
      if (!hostaddr.empty()) {
        keys.clear();
        values.clear();
        for (const PQconninfoOption* o = parsed.get(); o->keyword; ++o)
          if (o->val && std::string_view(o->keyword) != "host") {
            keys.push_back(o->keyword);
            values.push_back(o->val);
          }
        keys.insert(keys.end(), {"host", "hostaddr"});
        values.insert(values.end(), {host.c_str(), hostaddr.c_str()});
      }
    }
  }
  const int expand = hostaddr.empty() ? 1 : 0;
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PostgresConnection c(PQconnectStartParams(keys.data(), values.data(), expand));
  std::optional<std::chrono::seconds> timeout;
  if (c && PQstatus(c.get()) != CONNECTION_BAD) {
    // The text's connect_timeout, as libpq's blocking connect reads it: none or 0 waits
    // without an end of its own, below 2 seconds counts as 2.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfo(c.get()),
                                                                           PQconninfoFree);
    for (const PQconninfoOption* o = options.get(); o && o->keyword; ++o)
      if (std::string_view(o->keyword) == "connect_timeout" && o->val) {
        auto seconds = util::parse_decimal_uint64(util::trim_unicode(o->val), 1u << 30);
        if (seconds && *seconds > 0)
          timeout = std::chrono::seconds(std::max<std::uint64_t>(*seconds, 2));
      }
  }
  postgres_finish_connect(c, limit, timeout);
  hold_client_socket(PQsocket(c.get()), c.get());
  return c;
}

namespace {
// The time left to the deadline as a socket time-out: at least a millisecond (none would mean
// no time-out at all).
timeval redis_time_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  long long micros = std::max<long long>(left.count(), 1000);
  return timeval{static_cast<time_t>(micros / 1'000'000),
                 static_cast<suseconds_t>(micros % 1'000'000)};
}
}  // namespace

void redis_keep_time_limit(redisContext* connection, Clock::time_point deadline) {
  redisSetTimeout(connection, redis_time_left(deadline));
}

namespace {

// The TCP connection to a Redis server, made here rather than by the client library so that the
// stop shuts its socket from the moment the socket exists (`on_stop`, which the caller keeps
// while the connection is its own to end): a connect to an address that never accepts ends at
// the stop or the deadline, not at the connect time-out. The texts of a failure are the client
// library's.
util::UniqueFd redis_tcp_connect(const RedisConnectParams& p, const ConnectLimit& limit,
                                 std::optional<std::stop_callback<std::function<void()>>>& on_stop) {
  const auto give_up = Clock::now() + std::chrono::seconds(p.connection_timeout);
  // The name's lookup ends with the limit and within the connect time-out.
  ConnectLimit lookup_limit = limit;
  lookup_limit.deadline = std::min(limit.deadline.value_or(give_up), give_up);
  const std::vector<ResolvedAddress> addresses = resolve_within(p.host, p.port, lookup_limit);
  ConnectWait waits(limit);
  std::string failure = "Can't create socket";
  for (const ResolvedAddress& address : addresses) {
    const ResolvedAddress* a = &address;
    util::UniqueFd fd(::socket(a->family, a->socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->protocol));
    if (!fd.valid()) {
      failure = std::string("Can't create socket: ") + std::strerror(errno);
      continue;
    }
    on_stop.reset();  // never left naming a descriptor that is closed
    if (limit.stop.stop_possible())
      on_stop.emplace(limit.stop, [socket = fd.get()] { ::shutdown(socket, SHUT_RDWR); });
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a->address), a->length);
    while (rc < 0 && errno == EINTR);
    int error = rc == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      std::optional<short> happened =
          waits.wait(fd.get(), POLLOUT, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (!happened) {
        on_stop.reset();
        throw util::Error(kConnectEnded);
      }
      if (*happened == 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
    if (waits.ended()) {
      on_stop.reset();
      throw util::Error(kConnectEnded);
    }
    if (error == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
      int on = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return fd;
    }
    on_stop.reset();  // the descriptor closes with this turn: the stop must not name its number
    failure = std::strerror(error);
    if (error == ETIMEDOUT) break;  // the connect time-out covers every address
  }
  on_stop.reset();
  throw util::Error(failure);
}

}  // namespace

RedisConnection redis_connect(const RedisConnectParams& p, bool select, std::uint8_t index,
                              const ConnectLimit& caller_limit) {
  const ExitJoinedLimit joined(caller_limit);
  const ConnectLimit& limit = joined.get();
  if (limit.stop.stop_requested()) throw util::Error(kConnectEnded);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  util::UniqueFd socket = redis_tcp_connect(p, limit, on_stop);
  RedisConnection c(redisConnectFd(socket.get()));
  if (!c) {
    on_stop.reset();
    throw util::Error("Redis client initialisation failed");
  }
  socket.release();  // the connection's now, closed with it
  // Later commands wait for the server, or for the time left to the limit. The token shuts
  // the socket, which ends AUTH and SELECT.
  if (limit.deadline) {
    redis_keep_time_limit(c.get(), *limit.deadline);
  } else {
    // The read time limit: a server silent that long mid-reply fails the read.
    timeval limit{static_cast<time_t>(p.read_timeout), 0};
    redisSetTimeout(c.get(), limit);
  }
  auto ended = [&] {
    return limit.stop.stop_requested() || (limit.deadline && Clock::now() >= *limit.deadline);
  };
  try {
    if (ended()) throw util::Error(kConnectEnded);
    if (p.password) {
      std::vector<std::string> auth = {"AUTH"};
      if (p.username) auth.push_back(*p.username);
      auth.push_back(*p.password);
      redis_command(c.get(), auth);
    }
    if (select) redis_command(c.get(), {"SELECT", std::to_string(index)});
  } catch (const util::Error&) {
    on_stop.reset();  // before the connection closes its socket
    if (ended()) throw util::Error(kConnectEnded);
    throw;
  }
  on_stop.reset();
  hold_client_socket(c->fd, c.get());
  return c;
}

json::Json redis_value_to_json(const redisReply* reply) {
  switch (reply->type) {
    case REDIS_REPLY_NIL:
      return nullptr;
    case REDIS_REPLY_INTEGER:
      return static_cast<std::int64_t>(reply->integer);
    case REDIS_REPLY_STRING:
      return bytes_to_json_text(std::string_view(reply->str, reply->len));
    case REDIS_REPLY_STATUS:
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_ARRAY: {
      json::Json out = json::Json::array();
      for (size_t i = 0; i < reply->elements; ++i)
        out.push_back(redis_value_to_json(reply->element[i]));
      return out;
    }
    case REDIS_REPLY_ERROR: {
      json::Json out = json::Json::object();
      out["error"] =
          server_error_text(util::quoted_head(std::string_view(reply->str, reply->len)));
      return out;
    }
    default:
      return nullptr;
  }
}

std::string reply_over_budget_text(std::string_view server) {
  return std::string(server) + " reply larger than " + std::to_string(kRedisReplyBudget) +
         " bytes";
}

void check_columns_within_budget(std::string_view server, std::size_t columns) {
  if (columns > kRedisReplyBudget / kColumnHeldBytes)
    throw util::Error(reply_over_budget_text(server));
}

std::string server_message_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return util::quoted_head(text);
}

std::string redis_reply_text(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)
    return std::string(reply->str, reply->len);
  throw util::Error("Response was of incompatible type: expected a text reply");
}

std::vector<std::string> redis_scan_keys(redisContext* c, std::uint64_t limit) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    auto reply = redis_command(c, {"SCAN", cursor, "COUNT", "200"});
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[1]->type != REDIS_REPLY_ARRAY)
      throw util::Error("Response was of incompatible type: expected a cursor and a key list");
    cursor = redis_reply_text(reply->element[0]);
    const redisReply* list = reply->element[1];
    for (size_t i = 0; i < list->elements; ++i)
      keys.push_back(util::to_valid_utf8(redis_reply_text(list->element[i])));
  } while (cursor != "0" && keys.size() < limit);
  if (keys.size() > limit) keys.resize(limit);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace halcyra::db_client
