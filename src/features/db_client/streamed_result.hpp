// A query's reply sent while its rows are read, where the way out can send a reply early (the
// bridge): once the rows of a run's only statement pass a block, the reply's beginning and the
// rows go out as they are written, so the caller reads them while the server still sends, and
// the command's value becomes the rest of the text.
//
// A failure after the beginning went out still ends the text as a failure: the rows and the
// record are closed and the envelope's members follow once more,
//   {"success":true,"data":{"kind":"result",...,"rows":[...]},"success":false,"data":null,
//    "error":TEXT}
// which a JSON reader (a browser's JSON.parse: a repeated name keeps its last value) reads as
// {"success":false,"data":null,"error":TEXT}: the caller hears of the failure with its text,
// never of a success with part of the rows.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "features/db_client/values.hpp"
#include "ipc/invoke.hpp"
#include "json/json.hpp"

namespace halcyra::db_client {

// The record of one statement's rows, {"kind":"result","sql":...,"columns":...,"rows":...,
// "duration_ms":...}: the one form both the whole reply and the streamed one are written from.
json::Json result_record(const std::string& sql, json::Json columns, json::Json rows,
                         std::int64_t duration_ms);
// An object with room for its members: growing an ordered object copies its members (their
// keys are const), which would copy the rows' whole text once more.
json::Json object_with_room(std::size_t members);

// The text a read stopped because its caller left ends with (the history keeps it).
inline constexpr std::string_view kCallerGone = "调用方已断开连接，查询已停止";

class StreamedResult final : public RowsWriter::Sink {
 public:
  // outlet: none (or one that sends nothing early) where the reply goes out whole; given: the
  // call's arguments, which a failure's text cites as every refusal does.
  StreamedResult(ipc::ReplyOutlet* outlet, const ipc::Payload* given)
      : outlet_(outlet), given_(given) {}

  // The sink for the rows of the run's only statement; none without an outlet.
  RowsWriter::Sink* for_statement(const std::string& statement);
  void rows(const std::vector<std::string>& columns,
            const std::vector<std::string_view>& pieces) override;
  bool began() const { return began_; }
  // Raised once the caller is gone, whether or not rows went out (ReplyOutlet::caller_gone).
  std::stop_token caller_gone() const {
    return outlet_ ? outlet_->caller_gone() : std::stop_token{};
  }
  // The command's value: the reply itself when nothing went out early, else the rest of its
  // text (the rows not yet sent and the record's end, or the failure's close).
  json::Json conclude(json::Json reply);

 private:
  json::Json failure_end(std::string text) const;

  ipc::ReplyOutlet* outlet_;
  const ipc::Payload* given_;
  std::string statement_;
  std::string prefix_;  // the reply's text before its rows, as sent
  bool began_ = false;
};

}  // namespace halcyra::db_client
