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
// size, become rows of the writer's column 0 (named `column`). A malformed reply throws
// util::Error with the client library's protocol text. What the reply holds is counted against
// the one reply budget (kRedisReplyBudget, servers.hpp) before it grows, as the text it is
// held as: the rows written (each value's JSON text, a control byte six bytes, and its row's
// frame), the arrays inside the reply as their text, a line or a bulk string still arriving
// (its bytes and, as they come, the text they will become), and an array's least text once its
// count is read, so a count of a billion is refused on its line; past the budget the reply
// fails "Redis reply larger than N bytes". An error reply is kept as its head
// (util::quoted_head).
class RedisReplyRows {
 public:
  explicit RedisReplyRows(RowsWriter& rows, std::string_view column = "result");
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
    std::string text;   // "[" and the elements so far, for an array inside the reply
    std::size_t least;  // the least text one of its elements takes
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
  // Refuses `more` bytes beside what is held (and `beside`, held elsewhere for the moment).
  void check_room(std::size_t more, std::size_t beside = 0) const;
  // Appends to the cut-short line or to an open array's text within the reply's budget:
  // refused before the buffer grows past it.
  void hold(std::string& buffer, std::string_view more) const;
  std::size_t held_beside_pending() const;
  // Everything counted: the rows' text, the arrays', what is pending and what it will become,
  // and the least text of the elements still to come.
  std::size_t held() const;
  // A row of column 0 whose value's text takes `text_size` bytes, within the budget.
  void take_row(std::size_t text_size, std::size_t beside = 0);

  RowsWriter& rows_;
  std::size_t row_frame_;  // a row's text beside its value: `,{"result":` and `}`
  std::size_t written_ = 0;  // the rows' text so far
  std::size_t promised_ = 0;  // the least text of the elements the open arrays still owe
  std::vector<Open> open_;
  std::string pending_;          // a line or a bulk string cut short by the end of the bytes
  std::size_t pending_text_ = 0;  // the text the pending bulk string's bytes will become
  std::size_t beside_ = 0;  // a whole line, bulk string or array's text on its way to its place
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
