// The conversations of the AI assistant: one row per conversation of a user in a project, and
// its deletion together with what is stored under it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::conversation {

// The argument "params" of create_conversation (snake_case keys).
struct CreateConversationParams {
  std::optional<std::string> conversation_id;
  std::string project_id;
  std::string user_id;
  std::optional<std::string> title;
  std::optional<std::int32_t> status;
};

// One stored conversation as the commands answer it.
struct ConversationRecord {
  std::string conversation_id;
  std::string project_id;
  std::string user_id;
  std::optional<std::string> title;
  std::int32_t status = 0;
  std::string created_at;
  std::string updated_at;
};

// The five values create_conversation inserted.
struct CreatedConversation {
  std::string conversation_id;
  std::string project_id;
  std::string user_id;
  std::string title;
  std::int32_t status = 0;
};

struct CreatedConversationReply {
  bool success = true;
  CreatedConversation conversation;
};

// The answer of the deleting commands of the conversation areas that count what they removed.
struct DeletedCountReply {
  bool success = true;
  std::int64_t deleted_count = 0;
};

inline constexpr const char* kDefaultTitle = "新对话";

// A CreatedConversationReply or, for a project that does not exist, the refusal envelope
// {"success": false, "error": "项目不存在，无法创建对话: " + project id}.
json::Json create_conversation(db::Connection& connection, const CreateConversationParams& params);

// Most recently updated first.
std::vector<ConversationRecord> list_user_conversations(db::Connection& connection,
                                                        const std::string& user_id,
                                                        const std::string& project_id,
                                                        std::int32_t limit, std::int32_t offset);
// None when no row matches or the row cannot be read.
std::optional<ConversationRecord> get_conversation(db::Connection& connection,
                                                   const std::string& conversation_id,
                                                   const std::optional<std::string>& project_id);
std::int64_t count_user_conversations(db::Connection& connection, const std::string& user_id,
                                      const std::string& project_id);
void update_conversation_title(db::Connection& connection, const std::string& conversation_id,
                               const std::string& title,
                               const std::optional<std::string>& project_id);

// The chat items and messages of one conversation, by its id alone (the conversation row and
// its compaction records stay).
void delete_conversation_messages(db::Connection& connection, const std::string& conversation_id);

// Deletes the conversation with its chat items, messages, compaction records and the other
// rows that refer to it, as one transaction: all of it or nothing.
void delete_conversation(db::Connection& connection, const std::string& conversation_id,
                         const std::optional<std::string>& project_id);
// The same for every conversation of the user and project with the status, as one
// transaction.
DeletedCountReply delete_conversations_by_status(db::Connection& connection,
                                                 const std::string& user_id,
                                                 const std::string& project_id,
                                                 std::int32_t status);

}  // namespace halcyra::conversation

HALCYRA_RECORD(halcyra::conversation::CreateConversationParams,
               "CreateConversationParams", field("conversation_id", &T::conversation_id),
               field("project_id", &T::project_id), field("user_id", &T::user_id),
               field("title", &T::title), field("status", &T::status));
HALCYRA_RECORD(halcyra::conversation::ConversationRecord, "ConversationRecord",
               field("conversation_id", &T::conversation_id), field("project_id", &T::project_id),
               field("user_id", &T::user_id), field("title", &T::title),
               field("status", &T::status), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at));
HALCYRA_RECORD(halcyra::conversation::CreatedConversation, "CreatedConversation",
               field("conversation_id", &T::conversation_id), field("project_id", &T::project_id),
               field("user_id", &T::user_id), field("title", &T::title),
               field("status", &T::status));
HALCYRA_RECORD(halcyra::conversation::CreatedConversationReply,
               "CreatedConversationReply", field("success", &T::success),
               field("conversation", &T::conversation));
HALCYRA_RECORD(halcyra::conversation::DeletedCountReply, "DeletedCountReply",
               field("success", &T::success), field("deletedCount", &T::deleted_count));
