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

Json create_conversation_compaction(Call& call, std::string conversation_id, std::string project_id,
                                    std::string summary_text,
                                    std::optional<std::string> summary_json,
                                    std::optional<std::string> compacted_message_ids_json,
                                    std::optional<std::string> boundary_message_id,
                                    std::int32_t source_message_count,
                                    std::int32_t summarized_turn_count) {
  NewCompaction compaction;
  compaction.conversation_id = std::move(conversation_id);
  compaction.project_id = std::move(project_id);
  compaction.summary_text = std::move(summary_text);
  compaction.summary_json = std::move(summary_json);
  compaction.compacted_message_ids_json = std::move(compacted_message_ids_json);
  compaction.boundary_message_id = std::move(boundary_message_id);
  compaction.source_message_count = source_message_count;
  compaction.summarized_turn_count = summarized_turn_count;
  return db::run_database_job(call.app, [compaction = std::move(compaction)](db::Connection& c) {
    return json::encode(CreatedCompactionReply{true, create_compaction(c, compaction)});
  });
}

Json list_conversation_compactions(Call& call, std::string conversation_id) {
  return db::run_database_job(call.app,
                              [conversation_id = std::move(conversation_id)](db::Connection& c) {
                                return json::encode(list_compactions(c, conversation_id));
                              });
}

Json insert_tool_batch_summary_command(Call& call, ToolBatchSummaryPayload payload) {
  return db::run_database_job(call.app, [payload = std::move(payload)](db::Connection& c) {
    return json::encode(InsertedToolBatchSummaryReply{true, insert_tool_batch_summary(c, payload)});
  });
}

Json mark_tool_batch_summaries_compacted(Call& call, std::vector<std::int64_t> summary_ids,
                                         std::string compaction_id) {
  return db::run_database_job(
      call.app, [summary_ids = std::move(summary_ids),
                 compaction_id = std::move(compaction_id)](db::Connection& c) {
        return json::encode(MarkedToolBatchSummariesReply{
            true, mark_tool_batch_summaries(c, summary_ids, compaction_id)});
      });
}

Json get_conversation_compaction_state(Call& call, std::string conversation_id,
                                       std::string project_id) {
  return db::run_database_job(call.app, [conversation_id = std::move(conversation_id),
                                         project_id = std::move(project_id)](db::Connection& c) {
    return json::encode(
        CompactionStateReply{true, read_compaction_state(c, conversation_id, project_id)});
  });
}

Json run_compaction_transaction_command(Call& call, CompactionTransactionPayload payload) {
  return db::run_database_job(call.app, [payload = std::move(payload)](db::Connection& c) {
    return json::encode(run_compaction_transaction(c, payload));
  });
}

// Answers the base messages and their ids unchanged with a zeroed engine state; the projection
// that compacts is the orchestration's prepare command.
Json prepare_turn_with_compaction(Call&, PrepareTurnPayload payload) {
  UnappliedTurnProjection projection;
  projection.messages = std::move(payload.base_messages);
  projection.message_ids = std::move(payload.base_message_ids);
  return json::encode(projection);
}

}  // namespace

void register_compaction_commands(ipc::CommandTable& table) {
  using Text = std::string;
  using MaybeText = std::optional<std::string>;
  table.bind(
      "create_conversation_compaction",
      ipc::reads<Text, Text, Text, MaybeText, MaybeText, MaybeText, std::int32_t, std::int32_t>(
          "conversationId", "projectId", "summaryText", "summaryJson", "compactedMessageIdsJson",
          "boundaryMessageId", "sourceMessageCount", "summarizedTurnCount"),
      create_conversation_compaction);
  table.bind("list_conversation_compactions", ipc::reads<std::string>("conversationId"),
             list_conversation_compactions);
  table.bind("insert_tool_batch_summary", ipc::reads<ToolBatchSummaryPayload>("payload"),
             insert_tool_batch_summary_command);
  table.bind("mark_tool_batch_summaries_compacted",
             ipc::reads<std::vector<std::int64_t>, std::string>("summaryIds", "compactionId"),
             mark_tool_batch_summaries_compacted);
  table.bind("get_conversation_compaction_state",
             ipc::reads<std::string, std::string>("conversationId", "projectId"),
             get_conversation_compaction_state);
  table.bind("run_compaction_transaction", ipc::reads<CompactionTransactionPayload>("payload"),
             run_compaction_transaction_command);
  table.bind("prepare_turn_with_compaction", ipc::reads<PrepareTurnPayload>("payload"),
             prepare_turn_with_compaction);
}

}  // namespace halcyra::compaction
