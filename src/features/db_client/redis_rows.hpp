// A Redis reply read off the socket as it arrives and written as result rows at once, so a
// reply of millions of elements (LRANGE, KEYS, HGETALL) is never held as a tree beside its
// rows: one row per element of an array reply, else one row for the reply itself, each value
// as redis_value_to_json converts it (an array inside the reply becomes one value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/db_client/values.hpp"
#include "json/json.hpp"

struct redisContext;

namespace halcyra::db_client {

// The RESP2 reader behind redis_command_rows: the bytes of one reply, fed in pieces of any
// size, become rows of the writer's column 0. A malformed reply throws util::Error with the
// client library's protocol text. Every line, bulk string and array inside the reply is held
// only against the one reply budget (kRedisReplyBudget, servers.hpp): a simple line no longer
// than a bulk string may be, an array inside the reply as its text; past it the reply fails
// "Redis reply larger than N bytes".
class RedisReplyRows {
 public:
  explicit RedisReplyRows(RowsWriter& rows) : rows_(rows) {}
  // Takes the next bytes; answers how many were used (fewer only once the reply is whole).
  std::size_t feed(std::string_view bytes);
  bool done() const { return done_; }
  // The first error reply met, nested ones too, in reply order. Once there is one the rows
  // are not written any more: the command has failed, and the rest is read only to its end.
  const std::optional<std::string>& error() const { return error_; }

 private:
  // An array being read: the reply itself (its elements are rows) or one inside it, whose
  // JSON text is written as its elements come (never a tree of values beside the rows).
  struct Open {
    std::int64_t left;
    std::string text;  // "[" and the elements so far, for an array inside the reply
  };
  void line(std::string_view line);
  void bulk_end(std::string_view bulk_with_end);
  void add_bytes(std::string_view bytes);
  void add(json::Json value);
  // An element's JSON text for the innermost open array inside the reply, or a row of its own.
  void add_text(std::string_view json_text);
  void took_one();
  void close_finished();
  // What the reply holds beside its rows (a line or a bulk string cut short, the arrays inside
  // it) against kRedisReplyBudget.
  void check_held() const;
  // Appends to the cut-short line or to an open array's text within the reply's budget:
  // refused before the buffer grows past it.
  void hold(std::string& buffer, std::string_view more) const;
  std::size_t held_beside_pending() const;

  RowsWriter& rows_;
  std::vector<Open> open_;
  std::string pending_;          // a line or a bulk string cut short by the end of the bytes
  std::int64_t bulk_left_ = -1;  // inside a bulk string: its bytes and CR LF still to come
  bool done_ = false;
  std::optional<std::string> error_;
};

// Sends one command and writes the rows of its reply as they arrive. A failed exchange throws
// util::Error with the client library's text ("Server closed the connection", the system's
// text of a socket error) and leaves the connection failed for later commands; an error reply
// anywhere in the reply throws its text once the reply has been read to its end.
void redis_command_rows(redisContext* connection, const std::vector<std::string>& words,
                        RowsWriter& rows);

}  // namespace halcyra::db_client
