#include "features/db_client/streamed_result.hpp"

#include "features/db_client/reply.hpp"
#include "json/pieces.hpp"
#include "util/error.hpp"

namespace halcyra::db_client {

namespace {

// Stands for the rows in the text of a reply: no JSON text written by the writer holds a raw
// control character (strings escape them), so its one place is where the rows go.
constexpr char kRowsMark = '\x01';

// The reply's text before and after its rows.
std::pair<std::string, std::string> around_rows(json::Json reply) {
  std::string text = json::dump(reply);
  std::size_t at = text.find(kRowsMark);
  if (at == std::string::npos) return {};
  return {text.substr(0, at), text.substr(at + 1)};
}

json::Json rows_mark() { return json::raw_json(std::string_view(&kRowsMark, 1)); }

// The bytes of a raw text value (one block, or the blocks of raw_json_pieces), given up.
std::vector<std::vector<std::uint8_t>> raw_blocks(json::Json& rows) {
  std::vector<std::vector<std::uint8_t>> out;
  auto take = [&](json::Json& raw) {
    out.push_back(std::move(static_cast<std::vector<std::uint8_t>&>(raw.get_binary())));
  };
  if (rows.is_binary()) take(rows);
  else if (json::is_raw_json_pieces(rows))
    for (json::Json& piece : rows.get_ref<json::Json::array_t&>()) take(piece);
  return out;
}

}  // namespace

json::Json object_with_room(std::size_t members) {
  json::Json out = json::Json::object();
  out.get_ref<json::Json::object_t&>().reserve(members);
  return out;
}

json::Json result_record(const std::string& sql, json::Json columns, json::Json rows,
                         std::int64_t duration_ms) {
  json::Json r = object_with_room(5);
  r["kind"] = "result";
  r["sql"] = sql;
  r["columns"] = std::move(columns);
  // The rows' text moves into the reply as it stands: the one copy is the reply's own text.
  r["rows"] = std::move(rows);
  r["duration_ms"] = duration_ms;
  return r;
}

RowsWriter::Sink* StreamedResult::for_statement(const std::string& statement) {
  if (!outlet_ || !outlet_->sends_early()) return nullptr;
  statement_ = statement;
  return this;
}

void StreamedResult::rows(const std::vector<std::string>& columns,
                          const std::vector<std::string_view>& pieces) {
  if (!began_) {
    json::Json names = json::Json::array();
    for (const auto& c : columns) names.push_back(c);
    prefix_ = around_rows(
                  db_client_ok_reply(result_record(statement_, std::move(names), rows_mark(), 0)))
                  .first;
    began_ = true;
    if (!outlet_->send(prefix_)) throw RowsUnwanted(std::string(kCallerGone));
  }
  for (std::string_view text : pieces)
    if (!outlet_->send(text)) throw RowsUnwanted(std::string(kCallerGone));
}

json::Json StreamedResult::failure_end(std::string text) const {
  std::string end = "]},\"success\":false,\"data\":null,\"error\":";
  json::write_string(end, ipc::cited_rejection_text(text, given_));
  end += '}';
  return json::raw_json(end);
}

json::Json StreamedResult::conclude(json::Json reply) {
  if (!began_) return reply;
  auto success = reply.find("success");
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) {
    auto error = reply.find("error");
    return failure_end(error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                  : std::string("unknown error"));
  }
  // The rows written after the last block sent, then the record's end: the reply's text past
  // what went out, the same as the whole reply's.
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object() || !data->contains("rows"))
    return failure_end("the reply lost its rows");
  json::Json& rows = (*data)["rows"];
  std::vector<std::vector<std::uint8_t>> rest = raw_blocks(rows);
  rows = rows_mark();
  auto [before, after] = around_rows(std::move(reply));
  if (before != prefix_) return failure_end("the reply changed its beginning");
  rest.emplace_back(after.begin(), after.end());
  return json::raw_json_pieces(std::move(rest));
}

}  // namespace halcyra::db_client
