#include "features/db_client/redis_rows.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <hiredis/hiredis.h>

#include "features/db_client/servers.hpp"
#include "platform/serve/send_all.hpp"
#include "util/base64.hpp"
#include "util/bounded_growth.hpp"
#include "json/json.hpp"
#include "json/string_size.hpp"
#include "util/error.hpp"
#include "util/quoted_head.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::db_client {

namespace {

// Arrays inside arrays as deep as the client library reads them.
constexpr std::size_t kMaxDepth = 7;
// What one read off the socket may take.
constexpr std::size_t kReadBytes = std::size_t{256} << 10;

// The client library's text for a reply that starts with an unknown byte.
std::string unknown_type_text(char type) {
  char shown[16];
  const auto byte = static_cast<unsigned char>(type);
  if (byte >= 0x20 && byte < 0x7F)
    std::snprintf(shown, sizeof shown, "\"%c\"", type);
  else
    std::snprintf(shown, sizeof shown, "\"\\x%02x\"", byte);
  return std::string("Protocol error, got ") + shown + " as reply type byte";
}

std::string over_budget_text() { return reply_over_budget_text("Redis"); }

// Appends the JSON string of text a block at a time through a small buffer, so the text grows
// by exactly what the string takes (json::string_text_size), never by the writer's room for
// the worst case. Blocks end at a character's start, as the writer cuts a long string.
void append_string_text(std::string& out, std::string_view text) {
  constexpr std::size_t kBlock = 1024;
  char block[json::string_room(kBlock)];
  out += '"';
  while (!text.empty()) {
    std::size_t n = std::min(kBlock, text.size());
    for (int back = 0; back < 3 && n < text.size() && n > 1 &&
                       (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80;
         ++back)
      --n;
    const char* end = json::write_string_at(block, text.substr(0, n));
    out.append(block + 1, static_cast<std::size_t>(end - block) - 2);  // without its quotes
    text.remove_prefix(n);
  }
  out += '"';
}

}  // namespace

RedisReplyRows::RedisReplyRows(RowsWriter& rows, std::string_view column)
    : rows_(rows), row_frame_(json::string_text_size(column) + 4) {}

std::size_t RedisReplyRows::feed(std::string_view in) {
  std::size_t at = 0;
  while (!done_ && at < in.size()) {
    if (bulk_left_ >= 0) {
      const auto need = static_cast<std::size_t>(bulk_left_);
      // A bulk string whole in what was fed is taken where it lies.
      if (pending_.empty() && in.size() - at >= need) {
        bulk_left_ = -1;
        bulk_end(in.substr(at, need));
        at += need;
        continue;
      }
      const std::size_t take = std::min(need, in.size() - at);
      if (pending_.empty()) {
        // The claimed length is held only as what is held beside it leaves room.
        check_room(need);
        pending_.reserve(need);
      }
      // Its bytes and the text they will become, counted as they come.
      const std::string_view piece = in.substr(at, take);
      const std::size_t text = json::string_text_size(piece) - 2;
      check_room(take + text);
      pending_.append(piece);
      pending_text_ += text;
      at += take;
      bulk_left_ -= static_cast<std::int64_t>(take);
      if (bulk_left_ == 0) {
        bulk_left_ = -1;
        std::string bulk = std::move(pending_);
        pending_.clear();
        pending_text_ = 0;
        beside_ = bulk.size();
        bulk_end(bulk);
        beside_ = 0;
      }
      continue;
    }
    const void* newline = std::memchr(in.data() + at, '\n', in.size() - at);
    if (!newline) {
      hold(pending_, in.substr(at));
      return in.size();
    }
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(newline) - in.data()) + 1;
    if (pending_.empty()) {
      line(in.substr(at, end - at));
    } else {
      hold(pending_, in.substr(at, end - at));
      std::string whole = std::move(pending_);
      pending_.clear();
      beside_ = whole.size();
      line(whole);
      beside_ = 0;
    }
    at = end;
  }
  return at;
}

void RedisReplyRows::line(std::string_view l) {
  if (l.size() < 3 || l[l.size() - 2] != '\r') throw util::Error(unknown_type_text(l[0]));
  const std::string_view text = l.substr(1, l.size() - 3);
  switch (l[0]) {
    case '+':
      add(std::string(text));
      break;
    case '-':
      if (!error_) error_ = util::quoted_head(text);
      add(nullptr);
      break;
    case ':': {
      auto value = util::parse_decimal_int64(text);
      if (!value) throw util::Error("Bad integer value");
      add(*value);
      break;
    }
    case '$': {
      auto length = util::parse_decimal_int64(text);
      if (!length) throw util::Error("Bad bulk string length");
      if (*length < -1) throw util::Error("Bulk string length out of range");
      // A length past what the budget has left is refused as the budget refuses, on its line:
      // its text takes at least its length, and a string longer than one read is held as its
      // bytes beside that text until it is whole.
      if (*length > 0 && static_cast<std::uint64_t>(*length) > kRedisReplyBudget)
        throw util::Error(over_budget_text());
      if (*length > 0) {
        const auto bytes = static_cast<std::size_t>(*length);
        check_room(bytes, bytes + 2 > kReadBytes ? bytes : 0);
      }
      if (*length == -1) {
        add(nullptr);
        break;
      }
      bulk_left_ = *length + 2;
      return;
    }
    case '*': {
      auto count = util::parse_decimal_int64(text);
      if (!count) throw util::Error("Bad multi-bulk length");
      if (*count < -1) throw util::Error("Multi-bulk length out of range");
      if (*count > INT32_MAX) throw util::Error(over_budget_text());
      if (*count == -1) {
        add(nullptr);
        break;
      }
      if (*count == 0) {
        add(json::Json::array());
        break;
      }
      if (open_.size() >= kMaxDepth)
        throw util::Error("No support for nested multi bulk replies with depth > 7");
      // Every element will take at least a row's frame and a digit (the reply's own array) or
      // a digit and a comma: a count whose least text passes the budget is refused here.
      const std::size_t least = open_.empty() ? row_frame_ + 1 : 2;
      const std::size_t owed = static_cast<std::size_t>(*count) * least;
      check_room(owed);
      promised_ += owed;
      // The reply's own array holds no values: its elements go out as rows.
      open_.push_back({*count, open_.empty() ? std::string() : std::string("["), least});
      return;
    }
    default:
      throw util::Error(unknown_type_text(l[0]));
  }
  close_finished();
}

void RedisReplyRows::bulk_end(std::string_view bulk) {
  if (!bulk.ends_with("\r\n")) throw util::Error(unknown_type_text(bulk.back()));
  add_bytes(bulk.substr(0, bulk.size() - 2));
  close_finished();
}

void RedisReplyRows::add_bytes(std::string_view bytes) {
  // Its text as bytes_to_json_text makes it: valid UTF-8 escaped, other bytes as Base64.
  const bool text = util::is_valid_utf8(bytes);
  const std::size_t size = text ? json::string_text_size(bytes) : (bytes.size() + 2) / 3 * 4 + 2;
  if (open_.size() > 1) {
    std::string& items = open_.back().text;
    // Base64 is made beside the text before it is written.
    check_room(size + 1, text ? 0 : size);
    util::reserve_within(items, size + 1, kRedisReplyBudget);
    if (items.size() > 1) items += ',';
    if (text) {
      append_string_text(items, bytes);
    } else {
      items += '"';
      items += util::base64_encode(bytes);
      items += '"';
    }
  } else if (!error_) {
    take_row(size, text ? 0 : size);
    rows_.begin_row();
    rows_.bytes(0, bytes);
    rows_.end_row();
  }
  took_one();
}

void RedisReplyRows::add(json::Json value) {
  // A number, a nil or an empty array take at most 20 bytes; a status line its escaped text,
  // held as a value beside it first.
  const std::string* line = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
  const std::size_t size = line ? json::string_text_size(*line) : 20;
  const std::size_t beside = line ? line->size() : 0;
  if (open_.size() > 1) {
    std::string& items = open_.back().text;
    check_room(size + 1, beside);
    util::reserve_within(items, size + 1, kRedisReplyBudget);
    if (items.size() > 1) items += ',';
    if (line)
      append_string_text(items, *line);
    else
      json::dump_to(items, value);
  } else if (open_.empty() && value.is_array()) {
    // An empty array reply: no rows.
  } else if (!error_) {
    take_row(size, beside);
    rows_.begin_row();
    if (value.is_null())
      rows_.null(0);
    else if (value.is_number_integer())
      rows_.integer(0, value.get<std::int64_t>());
    else
      rows_.value(0, value);
    rows_.end_row();
  }
  took_one();
}

// One value of the reply is in: the reply is whole, or its innermost open array has one less
// to come (and owes one element's least text less).
void RedisReplyRows::took_one() {
  if (open_.empty()) {
    done_ = true;
  } else {
    --open_.back().left;
    promised_ -= std::min(promised_, open_.back().least);
  }
}

void RedisReplyRows::close_finished() {
  while (!open_.empty() && open_.back().left == 0) {
    if (open_.size() == 1) {
      open_.clear();
      promised_ = 0;
      done_ = true;
      return;
    }
    util::reserve_within(open_.back().text, 1, kRedisReplyBudget);
    open_.back().text += ']';
    std::string items = std::move(open_.back().text);
    open_.pop_back();
    const std::size_t before = beside_;
    beside_ += items.size();
    add_text(items);
    beside_ = before;
  }
}

void RedisReplyRows::add_text(std::string_view json_text) {
  if (open_.size() > 1) {
    std::string& items = open_.back().text;
    check_room(json_text.size() + 1);
    util::reserve_within(items, json_text.size() + 1, kRedisReplyBudget);
    if (items.size() > 1) items += ',';
    items.append(json_text);
  } else if (!error_) {
    take_row(json_text.size());
    rows_.begin_row();
    rows_.json_text(0, json_text);
    rows_.end_row();
  }
  took_one();
}

std::size_t RedisReplyRows::held_beside_pending() const {
  std::size_t held = 0;
  for (const Open& open : open_) held += open.text.size();
  return held;
}

std::size_t RedisReplyRows::held() const {
  return written_ + promised_ + held_beside_pending() + pending_.size() + pending_text_ + beside_;
}

void RedisReplyRows::check_room(std::size_t more, std::size_t beside) const {
  if (!util::fits_within(held(), beside, kRedisReplyBudget) ||
      !util::fits_within(held() + beside, more, kRedisReplyBudget))
    throw util::Error(over_budget_text());
}

void RedisReplyRows::take_row(std::size_t text_size, std::size_t beside) {
  check_room(row_frame_ + text_size, beside);
  written_ += row_frame_ + text_size;
}

void RedisReplyRows::hold(std::string& buffer, std::string_view more) const {
  check_room(more.size());
  util::reserve_within(buffer, more.size(), kRedisReplyBudget);
  buffer.append(more);
}

void redis_command_rows(redisContext* c, const std::vector<std::string>& words, RowsWriter& rows) {
  if (c->err) throw util::Error(c->errstr);
  // Later commands on a connection whose exchange broke fail with the same text, as the client
  // library's own do.
  auto broken = [c](const std::string& text) {
    c->err = REDIS_ERR_IO;
    std::snprintf(c->errstr, sizeof c->errstr, "%s", text.c_str());
    return util::Error(text);
  };
  std::string request = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& word : words) {
    request += "$" + std::to_string(word.size()) + "\r\n";
    request += word;
    request += "\r\n";
  }
  if (!platform::send_all(c->fd, request)) throw broken(std::strerror(errno));
  RedisReplyRows reply(rows);
  std::vector<char> buffer(kReadBytes);
  while (!reply.done()) {
    const ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) throw broken("Server closed the connection");
    if (n < 0) throw broken(std::strerror(errno));
    try {
      reply.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } catch (const util::Error& e) {
      throw broken(e.what());
    }
  }
  if (reply.error()) throw util::Error(*reply.error());
}

}  // namespace halcyra::db_client
