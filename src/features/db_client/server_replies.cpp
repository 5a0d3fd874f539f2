// What a server answers, read within bounds: a Redis reply counted against its budget as it
// streams in, and a PostgreSQL result waited for no longer than the read time limit.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include "features/db_client/servers.hpp"
#include "platform/libraries/lazy_hiredis.hpp"
#include "json/json.hpp"
#include "json/string_size.hpp"
#include "util/bounded_growth.hpp"
#include "util/error.hpp"
#include "util/quoted_head.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::db_client {

namespace {

using Clock = std::chrono::steady_clock;

// hiredis writes with write(2): a server that has closed the connection would raise SIGPIPE,
// which ends the process. The signal is held back on this thread for the exchange and a
// pending one is taken, so the failure comes back as the client's error text.
class SigpipeHeldBack {
 public:
  SigpipeHeldBack() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeHeldBack() {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeHeldBack(const SigpipeHeldBack&) = delete;
  SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
};

const redisReply* first_error(const redisReply* reply) {
  if (reply->type == REDIS_REPLY_ERROR) return reply;
  if (reply->type == REDIS_REPLY_ARRAY)
    for (size_t i = 0; i < reply->elements; ++i)
      if (auto* e = first_error(reply->element[i])) return e;
  return nullptr;
}

// One reply's count of what it holds: every object the reader makes (its node, the JSON text a
// string becomes, escapes and all, an array's element slots) and the reader's buffer, whose
// pages stay held once a large line or bulk string has filled them (the reader trims what it
// read by moving the rest, never giving the room back within a reply).
struct ReplyBudget {
  redisReplyObjectFunctions* made_by;  // the reader's own functions, which make the objects
  const redisReader* reader = nullptr;
  RedisHeldAs held_as = RedisHeldAs::json_text;
  std::size_t held = 0;         // the objects made
  std::size_t buffer_peak = 0;  // the most the buffer held so far
  bool over = false;

  std::size_t buffer() {
    buffer_peak = std::max(buffer_peak, reader->len);
    return buffer_peak;
  }
  // Room for `bytes` more beside the objects and the buffer, or the budget is spent.
  bool take(std::size_t bytes) {
    if (!util::fits_within(held + buffer(), bytes, kRedisReplyBudget)) {
      over = true;
      return false;
    }
    held += bytes;
    return true;
  }
};

ReplyBudget& budget_of(const redisReadTask* task) {
  return *static_cast<ReplyBudget*>(task->privdata);
}

// What an error's code may grow by as its name ("ERR" as "ResponseError").
constexpr std::size_t kErrorNameRoom = 16;

// What a string of the reply becomes as JSON text (redis_value_to_json): a bulk string that is
// not UTF-8 as Base64, every other as its escaped text, a control byte six bytes.
std::size_t text_cost(int type, std::string_view bytes) {
  if (type == REDIS_REPLY_STRING && !util::is_valid_utf8(bytes))
    return (bytes.size() + 2) / 3 * 4 + 2;
  return json::string_text_size(bytes) + kErrorNameRoom;
}

// The reader's functions behind a count: an object past the budget is not made (a null object
// is the reader's out-of-memory failure, which ends the read).
void* counted_string(const redisReadTask* task, char* text, size_t length) {
  ReplyBudget& b = budget_of(task);
  // Counted before the bytes are looked at: a string that cannot fit even as its raw bytes is
  // refused without a scan.
  if (!util::fits_within(b.held + b.buffer(), sizeof(redisReply) + sizeof(void*) + length,
                         kRedisReplyBudget)) {
    b.over = true;
    return nullptr;
  }
  const std::size_t cost = b.held_as == RedisHeldAs::bytes
                               ? length
                               : text_cost(task->type, std::string_view(text, length));
  if (!b.take(sizeof(redisReply) + sizeof(void*) + std::max(cost, length))) return nullptr;
  return b.made_by->createString(task, text, length);
}
void* counted_array(const redisReadTask* task, int elements) {
  ReplyBudget& b = budget_of(task);
  const std::size_t slots = elements > 0 ? static_cast<std::size_t>(elements) : 0;
  // Each slot is a pointer now and at least "0," of text later.
  if (!b.take(sizeof(redisReply) + sizeof(void*) + slots * sizeof(void*))) return nullptr;
  return b.made_by->createArray(task, elements);
}
void* counted_integer(const redisReadTask* task, long long value) {
  ReplyBudget& b = budget_of(task);
  if (!b.take(sizeof(redisReply) + sizeof(void*))) return nullptr;
  return b.made_by->createInteger(task, value);
}
void* counted_nil(const redisReadTask* task) {
  ReplyBudget& b = budget_of(task);
  if (!b.take(sizeof(redisReply) + sizeof(void*))) return nullptr;
  return b.made_by->createNil(task);
}

// The reader's functions and its private data, counted for one reply and put back after it.
class CountedReader {
 public:
  CountedReader(redisReader* reader, RedisHeldAs held_as)
      : reader_(reader), previous_fn_(reader->fn), previous_data_(reader->privdata) {
    budget_.made_by = previous_fn_;
    budget_.reader = reader;
    budget_.held_as = held_as;
    counted_ = {counted_string, counted_array, counted_integer, counted_nil,
                previous_fn_->freeObject};
    reader_->fn = &counted_;
    reader_->privdata = &budget_;
  }
  ~CountedReader() {
    reader_->fn = previous_fn_;
    reader_->privdata = previous_data_;
  }
  CountedReader(const CountedReader&) = delete;
  CountedReader& operator=(const CountedReader&) = delete;

  ReplyBudget& budget() { return budget_; }
  std::size_t unread() const { return reader_->len - reader_->pos; }

 private:
  redisReader* reader_;
  redisReplyObjectFunctions* previous_fn_;
  void* previous_data_;
  redisReplyObjectFunctions counted_{};
  ReplyBudget budget_;
};

[[noreturn]] void fail_connection(redisContext* c, const std::string& text) {
  // The rest of the reply is still on its way: the connection is of no further use.
  c->err = REDIS_ERR_OTHER;
  std::snprintf(c->errstr, sizeof c->errstr, "%s", text.c_str());
  throw util::Error(text);
}

std::string over_budget_text() { return reply_over_budget_text("Redis"); }

// The client library grows its reader's buffer a MiB at a time past its first MiB, each growth
// a realloc that may copy the whole buffer beside itself, so a reply refused near its budget
// could hold twice the budget for that moment. Past a quarter of the budget the budget's whole
// room is taken at once instead (its pages cost nothing until written): one copy, of at most a
// quarter of the budget, and no growth after it.
void reserve_reader_room(redisReader* reader) {
  constexpr std::size_t kReadPiece = 16 * 1024;  // what one read of the socket appends at most
  const std::size_t length = sdslen(reader->buf);
  if (sdsavail(reader->buf) >= kReadPiece || length < kRedisReplyBudget / 4) return;
  const std::size_t room = kRedisReplyBudget - std::min(length, kRedisReplyBudget) + kReadPiece;
  if (char* grown = platform::hiredis_make_room(reader->buf, room)) reader->buf = grown;
}

// A bulk string or an array the reader waits for, once its length line has come: refused at
// once when it cannot fit beside what the reply holds, as counted_string and counted_array would
// (a string's bytes in the reader's buffer and in its object, an array's element slots), so a
// server that declares 2^31 bytes or elements is told the budget's text on that line, never
// hiredis's "Multi-bulk length out of range" nor after 512 MiB were read. The reader has taken
// the item's type byte and left its position on the length's digits.
bool declared_past_budget(const redisReader* reader, ReplyBudget& budget) {
  if (reader->ridx < 0 || reader->ridx >= 9) return false;
  const int type = reader->rstack[reader->ridx].type;
  if (type != REDIS_REPLY_STRING && type != REDIS_REPLY_ARRAY) return false;
  const char* line = reader->buf + reader->pos;
  const char* end = static_cast<const char*>(std::memchr(line, '\n', reader->len - reader->pos));
  if (!end) return false;
  if (line < end && *line == '-') return false;  // nil, or the reader's own refusal
  std::uint64_t declared = 0;
  for (const char* at = line; at < end && *at >= '0' && *at <= '9'; ++at) {
    if (declared > (std::uint64_t{1} << 40)) return true;
    declared = declared * 10 + static_cast<std::uint64_t>(*at - '0');
  }
  const std::size_t node = sizeof(redisReply) + sizeof(void*);
  if (type == REDIS_REPLY_ARRAY)
    return declared > kRedisReplyBudget / sizeof(void*) ||
           !util::fits_within(budget.held + budget.buffer(),
                              node + static_cast<std::size_t>(declared) * sizeof(void*),
                              kRedisReplyBudget);
  const std::size_t data_start = static_cast<std::size_t>(end + 1 - reader->buf);
  const std::uint64_t buffer_then =
      std::max<std::uint64_t>(budget.buffer(), data_start + declared + 2);
  return buffer_then > kRedisReplyBudget ||
         !util::fits_within(budget.held + static_cast<std::size_t>(buffer_then),
                            node + static_cast<std::size_t>(declared), kRedisReplyBudget);
}

// hiredis refuses an array that declares more than INT_MAX elements within its parse ("Multi-bulk
// length out of range", its buffer then dropped), before declared_past_budget can look: the
// unread bytes are walked ahead of it as it will take them (lines, bulk strings skipped by their
// length), up to the first item not yet whole, for such a count.
bool array_count_past_int(const redisReader* reader) {
  const char* at = reader->buf + reader->pos;
  const char* const end = reader->buf + reader->len;
  // The item whose type byte the reader took already, waiting for its line.
  int taken = reader->ridx >= 0 && reader->ridx < 9 ? reader->rstack[reader->ridx].type : -1;
  while (at < end) {
    char type;
    if (taken >= 0) {
      type = taken == REDIS_REPLY_ARRAY ? '*' : taken == REDIS_REPLY_STRING ? '$' : '+';
      taken = -1;
    } else {
      type = *at++;
    }
    if (type != '*' && type != '$' && type != '+' && type != '-' && type != ':') return false;
    const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (!newline) return false;
    std::uint64_t declared = 0;
    const bool negative = at < newline && *at == '-';
    for (const char* d = at; d < newline && *d >= '0' && *d <= '9'; ++d) {
      if (declared > (std::uint64_t{1} << 40)) break;
      declared = declared * 10 + static_cast<std::uint64_t>(*d - '0');
    }
    at = newline + 1;
    if (type == '*' && !negative && declared > static_cast<std::uint64_t>(INT_MAX)) return true;
    if (type == '$' && !negative) {
      if (static_cast<std::uint64_t>(end - at) < declared + 2) return false;
      at += declared + 2;
    }
  }
  return false;
}

// Reads one reply, parsed only when the bytes that just came hold a line's end (every reply,
// and every line in it, ends with one): a line that never ends is not scanned again with each
// piece of it, and it costs its bytes against the budget like everything else.
redisReply* read_reply(redisContext* c, RedisHeldAs held_as) {
  CountedReader counted(c->reader, held_as);
  void* reply = nullptr;
  bool parse = true;  // bytes may be buffered from before
  for (;;) {
    if (parse) {
      if (array_count_past_int(c->reader)) fail_connection(c, over_budget_text());
      if (redisReaderGetReply(c->reader, &reply) != REDIS_OK) {
        if (counted.budget().over) fail_connection(c, over_budget_text());
        fail_connection(c, c->reader->errstr[0] ? c->reader->errstr : "Protocol error");
      }
      if (reply) return static_cast<redisReply*>(reply);
      if (declared_past_budget(c->reader, counted.budget()))
        fail_connection(c, over_budget_text());
    }
    if (!util::fits_within(counted.budget().held, counted.budget().buffer(), kRedisReplyBudget))
      fail_connection(c, over_budget_text());
    reserve_reader_room(c->reader);
    const std::size_t before = c->reader->len;
    if (redisBufferRead(c) != REDIS_OK)
      throw util::Error(c->errstr[0] ? c->errstr : "Redis connection failed");
    const std::size_t after = c->reader->len;
    parse = after < before ||
            std::memchr(c->reader->buf + std::min(before, after), '\n', after - std::min(before, after)) !=
                nullptr;
  }
}

}  // namespace

RedisReplyPtr redis_command(redisContext* c, const std::vector<std::string>& words,
                            RedisHeldAs held_as) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lengths.push_back(w.size());
  }
  redisReply* raw = nullptr;
  {
    SigpipeHeldBack held;
    if (c->err) throw util::Error(c->errstr[0] ? c->errstr : "Redis connection failed");
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()) !=
        REDIS_OK)
      throw util::Error(c->errstr[0] ? c->errstr : "Redis connection failed");
    int done = 0;
    do {
      if (redisBufferWrite(c, &done) != REDIS_OK)
        throw util::Error(c->errstr[0] ? c->errstr : "Redis connection failed");
    } while (!done);
    raw = read_reply(c, held_as);
  }
  RedisReplyPtr reply(raw);
  if (const redisReply* e = first_error(reply.get()))
    throw util::Error(util::quoted_head(std::string_view(e->str, e->len)));
  return reply;
}

namespace {

// A server's message as our errors quote it: trimmed and cut to its head. libpq's refusal to
// grow its buffer toward a message's declared length (near 2^31 bytes, far past a row's share
// of the budget) is the budget's refusal, worded as the budget words it.
std::string trim_message(std::string text) {
  if (text.find("cannot allocate memory for input buffer") != std::string::npos)
    return reply_over_budget_text("PostgreSQL");
  return server_message_text(text);
}

// What libpq holds of the message it reads now, for its share of the reply budget: libpq
// grows its buffer to a message's claimed length and keeps the message whole (a row, a
// server's parameter), so the bytes the socket took since the last message libpq finished
// (a result, a notice, which are let go) are what it holds. Looked at when the read waits,
// by the socket's own count (TCP_INFO), so a message is never read far past the share.
class PostgresMessageWatch {
 public:
  explicit PostgresMessageWatch(pg_conn* c) : c_(c), fd_(PQsocket(c)) {
    looked_ = received();
    start_ = looked_;
  }
  // A message libpq finished: a result handed out, a notice.
  void finished() { ++finished_; }
  void look() {
    if (!looked_) return;  // not a TCP socket: nothing to count by
    const std::optional<std::uint64_t> now = received();
    if (!now) return;
    // The message now read began after one that finished since the last look.
    if (finished_ != finished_seen_) {
      start_ = looked_;
      finished_seen_ = finished_;
    }
    looked_ = now;
    if (*now - *start_ > kRowHeldBytes) {
      postgres_interrupt(c_);
      throw util::Error(reply_over_budget_text("PostgreSQL"));
    }
  }
  pg_conn* connection() const { return c_; }

 private:
  std::optional<std::uint64_t> received() const { return tcp_bytes_received(fd_); }

  pg_conn* c_;
  int fd_;
  std::optional<std::uint64_t> looked_;
  std::optional<std::uint64_t> start_;
  std::uint64_t finished_ = 0;
  std::uint64_t finished_seen_ = 0;
};

// Notices go nowhere, as at the connect, and each counts as a finished message while a
// watch is set; the connection's own receiver is put back after.
class CountedNotices {
 public:
  CountedNotices(pg_conn* c, PostgresMessageWatch& watch) : c_(c) {
    previous_ = PQsetNoticeProcessor(
        c, [](void* watch, const char*) { static_cast<PostgresMessageWatch*>(watch)->finished(); },
        &watch);
  }
  ~CountedNotices() { PQsetNoticeProcessor(c_, previous_, nullptr); }
  CountedNotices(const CountedNotices&) = delete;
  CountedNotices& operator=(const CountedNotices&) = delete;

 private:
  pg_conn* c_;
  PQnoticeProcessor previous_;
};

// The next result, its bytes waited for no longer than the read limit between two arrivals
// (libpq's own wait has no end): a server that goes silent mid-result, or claims a row it
// never sends, fails the read. With a watch, a message past its share of the budget fails it.
// The server's next bytes, taken by libpq, waited for within the read limit.
void take_input_within(pg_conn* c, std::chrono::milliseconds read_limit) {
  pollfd p{PQsocket(c), POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, static_cast<int>(read_limit.count()));
  while (ready < 0 && errno == EINTR);
  if (ready == 0)
    throw util::Error("PostgreSQL server sent nothing for " +
                      std::to_string(read_limit.count() / 1000) + " s");
  if (ready < 0 || !PQconsumeInput(c)) throw util::Error(trim_message(PQerrorMessage(c)));
}

PGresult* next_result(pg_conn* c, std::chrono::milliseconds read_limit,
                      PostgresMessageWatch* watch = nullptr) {
  while (PQisBusy(c)) {
    if (watch) watch->look();
    take_input_within(c, read_limit);
  }
  return PQgetResult(c);
}

}  // namespace

std::string copy_without_input_text(std::string_view statement) {
  return "COPY 需要客户端提供或接收数据，此处不提供：" + util::quoted_head(statement, 200);
}

std::optional<std::uint64_t> tcp_bytes_received(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return std::nullopt;
  return info.tcpi_bytes_received;
}

PGresult* postgres_next_result(pg_conn* c, std::chrono::milliseconds read_limit) {
  return next_result(c, read_limit);
}

namespace {

// Writes what libpq holds for the server, waiting for the socket within the read limit; false
// when the connection failed.
bool flush_within(pg_conn* c, std::chrono::milliseconds read_limit) {
  for (;;) {
    const int left = PQflush(c);
    if (left == 0) return true;
    if (left < 0) return false;
    pollfd p{PQsocket(c), POLLOUT | POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(read_limit.count()));
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
      throw util::Error("PostgreSQL server took nothing for " +
                        std::to_string(read_limit.count() / 1000) + " s");
    if (ready < 0) return false;
    if ((p.revents & POLLIN) && !PQconsumeInput(c)) return false;
  }
}

// COPY … TO STDOUT's data lines, each a row of the one column, the line's end dropped; each
// line waited for within the read limit, as every other answer is.
void read_copy_rows(pg_conn* c, std::chrono::milliseconds read_limit,
                    PostgresMessageWatch& watch, RowsWriter& writer) {
  for (;;) {
    char* line = nullptr;
    const int length = PQgetCopyData(c, &line, 1);
    if (length > 0) {
      std::unique_ptr<char, decltype(&PQfreemem)> held(line, &PQfreemem);
      watch.finished();
      std::string_view text(line, static_cast<std::size_t>(length));
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      writer.begin_row();
      writer.text(0, text);
      writer.end_row();
      continue;
    }
    if (length == -1) return;  // the end: the command's own result follows
    if (length == -2) throw util::Error(trim_message(PQerrorMessage(c)));
    watch.look();
    take_input_within(c, read_limit);
  }
}

// Reads the results of the statement whose results come next, up to libpq's end of them, into
// `result`; answers the server's error, if it answered one. A failed exchange throws.
std::optional<std::string> read_statement_results(pg_conn* c, std::chrono::milliseconds read_limit,
                                                  RowsWriter::Sink* sink, RowSet& result,
                                                  std::string_view statement = {}) {
  // Rows one at a time as they arrive, written into the reply's text at once: libpq never holds
  // a whole result beside it.
  PQsetSingleRowMode(c);
  PostgresMessageWatch watch(c);
  CountedNotices notices(c, watch);
  std::optional<std::string> error;
  // Rows of every result set go under the column names of the first that has rows.
  std::optional<RowsWriter> writer;
  while (PGresult* res = next_result(c, read_limit, &watch)) {
    std::unique_ptr<PGresult, decltype(&PQclear)> held(res, &PQclear);
    watch.finished();
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      int rows = PQntuples(res);
      int fields = PQnfields(res);
      if (result.columns.empty() && fields > 0) {
        try {
          check_columns_within_budget("PostgreSQL", static_cast<std::size_t>(fields));
        } catch (const util::Error&) {
          postgres_interrupt(c);  // the rest of the reply is never read
          throw;
        }
      }
      if (rows > 0 && result.columns.empty())
        for (int i = 0; i < fields; ++i) result.columns.emplace_back(PQfname(res, i));
      if (rows > 0 && !writer) {
        writer.emplace(result.columns, sink);
        result.columns = writer->columns();
      }
      int width = std::min<int>(fields, static_cast<int>(result.columns.size()));
      for (int r = 0; r < rows; ++r) {
        writer->begin_row();
        for (int i = 0; i < width; ++i)
          if (PQgetisnull(res, r, i))
            writer->null(i);
          else
            writer->text(i, std::string_view(PQgetvalue(res, r, i), PQgetlength(res, r, i)));
        writer->end_row();
      }
      const char* count = PQcmdTuples(res);
      if (count && *count)
        result.completion_count +=
            util::parse_decimal_uint64(count, std::numeric_limits<std::uint64_t>::max())
                .value_or(0);
    } else if (status == PGRES_COPY_OUT) {
      // COPY … TO STDOUT: its rows are the data lines, one a row, read as they come.
      if (!writer) {
        result.columns = {"COPY"};
        writer.emplace(result.columns, sink);
        result.columns = writer->columns();
      }
      read_copy_rows(c, read_limit, watch, *writer);
    } else if (status == PGRES_COPY_IN) {
      // COPY … FROM STDIN asks the client for rows nobody gave here: ended at once, the
      // server's refusal naming the statement being this statement's answer.
      const std::string refusal = copy_without_input_text(statement);
      if (PQputCopyEnd(c, refusal.c_str()) < 0 || !flush_within(c, read_limit))
        throw util::Error(trim_message(PQerrorMessage(c)));
    } else if (status == PGRES_COPY_BOTH) {
      // A replication stream: nothing a statement of ours can answer.
      postgres_interrupt(c);
      throw util::Error("COPY BOTH is not supported: " + util::quoted_head(statement, 200));
    } else if (status != PGRES_EMPTY_QUERY && !error) {
      error = trim_message(PQresultErrorMessage(res));
    }
  }
  if (writer) {
    result.row_count = writer->row_count();
    result.rows_text = writer->finish();
  }
  return error;
}

}  // namespace

RowSet postgres_rows_to_json(pg_conn* c, const std::string& statement,
                             std::chrono::milliseconds read_limit, RowsWriter::Sink* sink) {
  if (!PQsendQuery(c, statement.c_str())) throw util::Error(trim_message(PQerrorMessage(c)));
  RowSet result;
  if (std::optional<std::string> error =
          read_statement_results(c, read_limit, sink, result, statement))
    throw util::Error(*error);
  return result;
}

void postgres_copy_in(pg_conn* c, const std::string& statement, std::string_view data,
                      std::chrono::milliseconds read_limit,
                      const std::function<void(std::string_view fed)>& fed) {
  if (!PQsendQuery(c, statement.c_str())) throw util::Error(trim_message(PQerrorMessage(c)));
  PGresult* first = next_result(c, read_limit);
  if (first && PQresultStatus(first) == PGRES_COPY_IN) {
    PQclear(first);
    // The rows as psql sends them, a piece at a time, each written within the read limit.
    constexpr std::size_t kPiece = 256 * 1024;
    for (std::size_t at = 0; at < data.size(); at += kPiece) {
      const std::string_view piece = data.substr(at, kPiece);
      for (;;) {
        const int put = PQputCopyData(c, piece.data(), static_cast<int>(piece.size()));
        if (put < 0) throw util::Error(trim_message(PQerrorMessage(c)));
        if (put == 1) break;
        if (!flush_within(c, read_limit)) throw util::Error(trim_message(PQerrorMessage(c)));
      }
      if (fed) fed(piece);
    }
    for (;;) {
      const int end = PQputCopyEnd(c, nullptr);
      if (end < 0) throw util::Error(trim_message(PQerrorMessage(c)));
      if (end == 1) break;
      if (!flush_within(c, read_limit)) throw util::Error(trim_message(PQerrorMessage(c)));
    }
    if (!flush_within(c, read_limit)) throw util::Error(trim_message(PQerrorMessage(c)));
  } else if (first) {
    // Refused before any row (no such table): its answer, its rows not sent.
    std::unique_ptr<PGresult, decltype(&PQclear)> held(first, &PQclear);
    const ExecStatusType status = PQresultStatus(first);
    std::optional<std::string> error;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
      error = trim_message(PQresultErrorMessage(first));
    RowSet rest;
    std::optional<std::string> later = read_statement_results(c, read_limit, nullptr, rest, statement);
    if (error) throw util::Error(*error);
    if (later) throw util::Error(*later);
    return;
  }
  RowSet rest;
  if (std::optional<std::string> error =
          read_statement_results(c, read_limit, nullptr, rest, statement))
    throw util::Error(*error);
}

std::vector<std::pair<std::string, std::optional<std::string>>> postgres_single_row(
    pg_conn* c, const std::string& statement, std::chrono::milliseconds read_limit) {
  if (!PQsendQuery(c, statement.c_str())) throw util::Error(trim_message(PQerrorMessage(c)));
  std::vector<std::pair<std::string, std::optional<std::string>>> row;
  std::optional<std::string> error;
  int rows = -1;
  while (PGresult* res = next_result(c, read_limit)) {
    std::unique_ptr<PGresult, decltype(&PQclear)> held(res, &PQclear);
    const ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK) {
      rows = PQntuples(res);
      row.clear();
      if (rows == 1)
        for (int i = 0; i < PQnfields(res); ++i)
          row.emplace_back(PQfname(res, i),
                           PQgetisnull(res, 0, i)
                               ? std::nullopt
                               : std::optional<std::string>(
                                     std::string(PQgetvalue(res, 0, i), PQgetlength(res, 0, i))));
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      postgres_interrupt(c);
      throw util::Error(copy_without_input_text(statement));
    } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !error) {
      error = trim_message(PQresultErrorMessage(res));
    }
  }
  if (error) throw util::Error(*error);
  // psql's own words.
  if (rows == 0) throw util::Error("no rows returned for \\gset");
  if (rows > 1) throw util::Error("more than one row returned for \\gset");
  if (rows < 0) throw util::Error("\\gset: the statement returned no rows");
  return row;
}

void postgres_queue_statement(pg_conn* c, const std::string& statement) {
  if (PQpipelineStatus(c) == PQ_PIPELINE_OFF && !PQenterPipelineMode(c))
    throw util::Error(trim_message(PQerrorMessage(c)));
  // The extended protocol's one statement, then its own sync point: an error ends only it.
  if (!PQsendQueryParams(c, statement.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
      !PQpipelineSync(c))
    throw util::Error(trim_message(PQerrorMessage(c)));
}

std::optional<std::string> postgres_queued_answer(pg_conn* c,
                                                  std::chrono::milliseconds read_limit) {
  RowSet dropped;
  std::optional<std::string> error = read_statement_results(c, read_limit, nullptr, dropped);
  // Its sync point's own result follows.
  if (PGresult* sync = next_result(c, read_limit)) {
    const bool synced = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced) throw util::Error(trim_message(PQerrorMessage(c)));
  }
  return error;
}

bool postgres_leave_pipeline(pg_conn* c) {
  return PQpipelineStatus(c) == PQ_PIPELINE_OFF || PQexitPipelineMode(c) == 1;
}

}  // namespace halcyra::db_client
