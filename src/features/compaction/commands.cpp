#include "features/compaction/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/job.hpp"
#include "features/compaction/records.hpp"
#include "features/compaction/store.hpp"

namespace halcyra::compaction {

namespace {

using ipc::Call;
using json::Json;

Json create_conversation_compaction(Call& call) {
  NewCompaction compaction;
  compaction.conversation_id = call.args.get<std::string>("conversationId");
  compaction.project_id = call.args.get<std::string>("projectId");
  compaction.summary_text = call.args.get<std::string>("summaryText");
  compaction.summary_json = call.args.get<std::optional<std::string>>("summaryJson");
  compaction.compacted_message_ids_json =
      call.args.get<std::optional<std::string>>("compactedMessageIdsJson");
  compaction.boundary_message_id = call.args.get<std::optional<std::string>>("boundaryMessageId");
  compaction.source_message_count = call.args.get<std::int32_t>("sourceMessageCount");
  compaction.summarized_turn_count = call.args.get<std::int32_t>("summarizedTurnCount");
  return db::run_database_job(call.app, [compaction = std::move(compaction)](db::Connection& c) {
    return json::encode(CreatedCompactionReply{true, create_compaction(c, compaction)});
  });
}

Json list_conversation_compactions(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  return db::run_database_job(call.app,
                              [conversation_id = std::move(conversation_id)](db::Connection& c) {
                                return json::encode(list_compactions(c, conversation_id));
                              });
}

Json insert_tool_batch_summary_command(Call& call) {
  auto payload = call.args.get<ToolBatchSummaryPayload>("payload");
  return db::run_database_job(call.app, [payload = std::move(payload)](db::Connection& c) {
    return json::encode(InsertedToolBatchSummaryReply{true, insert_tool_batch_summary(c, payload)});
  });
}

Json mark_tool_batch_summaries_compacted(Call& call) {
  auto summary_ids = call.args.get<std::vector<std::int64_t>>("summaryIds");
  auto compaction_id = call.args.get<std::string>("compactionId");
  return db::run_database_job(
      call.app, [summary_ids = std::move(summary_ids),
                 compaction_id = std::move(compaction_id)](db::Connection& c) {
        return json::encode(MarkedToolBatchSummariesReply{
            true, mark_tool_batch_summaries(c, summary_ids, compaction_id)});
      });
}

Json get_conversation_compaction_state(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(call.app, [conversation_id = std::move(conversation_id),
                                         project_id = std::move(project_id)](db::Connection& c) {
    return json::encode(
        CompactionStateReply{true, read_compaction_state(c, conversation_id, project_id)});
  });
}

Json run_compaction_transaction_command(Call& call) {
  auto payload = call.args.get<CompactionTransactionPayload>("payload");
  return db::run_database_job(call.app, [payload = std::move(payload)](db::Connection& c) {
    return json::encode(run_compaction_transaction(c, payload));
  });
}

// Answers the base messages and their ids unchanged with a zeroed engine state; the projection
// that compacts is the orchestration's prepare command.
Json prepare_turn_with_compaction(Call& call) {
  auto payload = call.args.get<PrepareTurnPayload>("payload");
  UnappliedTurnProjection projection;
  projection.messages = std::move(payload.base_messages);
  projection.message_ids = std::move(payload.base_message_ids);
  return json::encode(projection);
}

}  // namespace

void register_compaction_commands(ipc::CommandTable& table) {
  table.bind("create_conversation_compaction", create_conversation_compaction);
  table.bind("list_conversation_compactions", list_conversation_compactions);
  table.bind("insert_tool_batch_summary", insert_tool_batch_summary_command);
  table.bind("mark_tool_batch_summaries_compacted", mark_tool_batch_summaries_compacted);
  table.bind("get_conversation_compaction_state", get_conversation_compaction_state);
  table.bind("run_compaction_transaction", run_compaction_transaction_command);
  table.bind("prepare_turn_with_compaction", prepare_turn_with_compaction);
}

}  // namespace halcyra::compaction
