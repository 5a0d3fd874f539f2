// The compaction tables of the main database: compactions as the front end describes them,
// tool-batch summaries and their marking, the state of one conversation, and the one
// transaction that stores a compaction with its runtime state. Every function runs on the
// connection it is given (the caller holds the database lock) and throws the statement
// layer's failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "features/compaction/records.hpp"

namespace halcyra::compaction {

struct NewCompaction {
  std::string conversation_id;
  std::string project_id;
  std::string summary_text;
  std::optional<std::string> summary_json;               // stored unchanged
  std::optional<std::string> compacted_message_ids_json;  // "[]" when none
  std::optional<std::string> boundary_message_id;
  std::int32_t source_message_count = 0;
  std::int32_t summarized_turn_count = 0;
};

// Stores the row with a new id and answers the id.
std::string create_compaction(db::Connection& connection, const NewCompaction& compaction);
// Every compaction of the conversation, newest first.
std::vector<CompactionListItem> list_compactions(db::Connection& connection,
                                                 const std::string& conversation_id);

ToolBatchSummaryRecord insert_tool_batch_summary(db::Connection& connection,
                                                 const ToolBatchSummaryPayload& payload);
// Marks each listed summary with the compaction and answers the number of rows changed (an id
// given twice counts twice). A compaction that is stored marks only summaries of its own
// conversation.
std::int64_t mark_tool_batch_summaries(db::Connection& connection,
                                       const std::vector<std::int64_t>& summary_ids,
                                       const std::string& compaction_id);

// Runtime state and latest compaction (none when absent or unreadable) and the pending
// summaries, oldest first, of the conversation in the project.
CompactionState read_compaction_state(db::Connection& connection,
                                      const std::string& conversation_id,
                                      const std::string& project_id);

// The 32 hexadecimal digits that identify a compaction's summary content.
std::string compaction_summary_hash(const CompactionTransactionPayload& payload);

// Stores the compaction, replaces the conversation's runtime state and marks the listed
// summaries of the conversation, all or nothing, then reads both rows back.
CompactionTransactionReply run_compaction_transaction(db::Connection& connection,
                                                      const CompactionTransactionPayload& payload);

}  // namespace halcyra::compaction
