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
#include "util/error.hpp"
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

std::string over_budget_text() {
  return "Redis reply larger than " + std::to_string(kRedisReplyBudget) + " bytes";
}

}  // namespace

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
        if (need > kRedisReplyBudget - std::min(kRedisReplyBudget, held_beside_pending()))
          throw util::Error(over_budget_text());
        pending_.reserve(need);
      }
      pending_.append(in.substr(at, take));
      at += take;
      bulk_left_ -= static_cast<std::int64_t>(take);
      if (bulk_left_ == 0) {
        bulk_left_ = -1;
        std::string bulk = std::move(pending_);
        pending_.clear();
        bulk_end(bulk);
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
      line(whole);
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
      if (!error_) error_ = std::string(text);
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
      if (*length < -1 || *length > std::int64_t{512} << 20)
        throw util::Error("Bulk string length out of range");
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
      if (*count < -1 || *count > INT32_MAX) throw util::Error("Multi-bulk length out of range");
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
      // The reply's own array holds no values: its elements go out as rows.
      open_.push_back({*count, open_.empty() ? std::string() : std::string("[")});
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
  if (open_.size() > 1) {
    std::string& text = open_.back().text;
    // Its text is at least the bytes and two quotes: refused before it is written when that
    // does not fit.
    if (!util::fits_within(pending_.size() + held_beside_pending(), bytes.size() + 3,
                           kRedisReplyBudget))
      throw util::Error(over_budget_text());
    // Grown toward the budget, never by a doubling that copies it past it (escapes may make
    // the text longer still; the check after the write refuses what passes the budget).
    util::reserve_within(text, bytes.size() + 3, kRedisReplyBudget);
    if (text.size() > 1) text += ',';
    if (util::is_valid_utf8(bytes))
      json::write_string(text, bytes);
    else
      json::write_string(text, util::base64_encode(bytes));
    check_held();
  } else if (!error_) {
    rows_.begin_row();
    rows_.bytes(0, bytes);
    rows_.end_row();
  }
  took_one();
}

void RedisReplyRows::add(json::Json value) {
  if (open_.size() > 1) {
    std::string& text = open_.back().text;
    util::reserve_within(text, 32, kRedisReplyBudget);  // a number, a nil or a short text
    if (text.size() > 1) text += ',';
    json::dump_to(text, value);
    check_held();
  } else if (open_.empty() && value.is_array()) {
    // An empty array reply: no rows.
  } else if (!error_) {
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
// to come.
void RedisReplyRows::took_one() {
  if (open_.empty())
    done_ = true;
  else
    --open_.back().left;
}

void RedisReplyRows::close_finished() {
  while (!open_.empty() && open_.back().left == 0) {
    if (open_.size() == 1) {
      open_.clear();
      done_ = true;
      return;
    }
    std::string items = std::move(open_.back().text);
    items += ']';
    open_.pop_back();
    add_text(items);
  }
}

void RedisReplyRows::add_text(std::string_view json_text) {
  if (open_.size() > 1) {
    std::string& text = open_.back().text;
    if (text.size() > 1) hold(text, ",");
    hold(text, json_text);
  } else if (!error_) {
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

void RedisReplyRows::hold(std::string& buffer, std::string_view more) const {
  const std::size_t held = pending_.size() + held_beside_pending();
  if (!util::fits_within(held, more.size(), kRedisReplyBudget))
    throw util::Error(over_budget_text());
  util::reserve_within(buffer, more.size(), kRedisReplyBudget);
  buffer.append(more);
}

void RedisReplyRows::check_held() const {
  if (pending_.size() + held_beside_pending() > kRedisReplyBudget)
    throw util::Error(over_budget_text());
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
