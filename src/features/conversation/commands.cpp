#include "features/conversation/commands.hpp"

#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "features/conversation/conversation_store.hpp"
#include "db/job.hpp"

namespace halcyra::conversation {

namespace {

using ipc::Call;
using json::Json;

Json create_conversation_command(Call& call, CreateConversationParams params) {
  return db::run_database_job(call.app, [params = std::move(params)](db::Connection& c) {
    return create_conversation(c, params);
  });
}

Json get_user_conversations(Call& call, std::string user_id, std::string project_id,
                            std::optional<std::int32_t> given_limit,
                            std::optional<std::int32_t> given_offset) {
  auto limit = given_limit.value_or(20);
  auto offset = given_offset.value_or(0);
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(list_user_conversations(c, user_id, project_id, limit, offset));
  });
}

Json get_conversation_command(Call& call, std::string conversation_id,
                              std::optional<std::string> project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(get_conversation(c, conversation_id, project_id));
  });
}

Json get_user_conversation_count(Call& call, std::string user_id, std::string project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json(count_user_conversations(c, user_id, project_id));
  });
}

Json update_conversation_title_command(Call& call, std::string conversation_id, std::string title,
                                       std::optional<std::string> project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_conversation_title(c, conversation_id, title, project_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_conversation_command(Call& call, std::string conversation_id,
                                 std::optional<std::string> project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_conversation(c, conversation_id, project_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_conversations_by_status_command(Call& call, std::string user_id, std::string project_id,
                                            std::int32_t status) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(delete_conversations_by_status(c, user_id, project_id, status));
  });
}

}  // namespace

void register_conversation_commands(ipc::CommandTable& table) {
  table.bind("create_conversation", ipc::reads<CreateConversationParams>("params"),
             create_conversation_command);
  table.bind("get_user_conversations",
             ipc::reads<std::string, std::string, std::optional<std::int32_t>,
                        std::optional<std::int32_t>>("userId", "projectId", "limit", "offset"),
             get_user_conversations);
  table.bind("get_conversation",
             ipc::reads<std::string, std::optional<std::string>>("conversationId", "projectId"),
             get_conversation_command);
  table.bind("get_user_conversation_count",
             ipc::reads<std::string, std::string>("userId", "projectId"),
             get_user_conversation_count);
  table.bind("update_conversation_title",
             ipc::reads<std::string, std::string, std::optional<std::string>>("conversationId",
                                                                              "title", "projectId"),
             update_conversation_title_command);
  table.bind("delete_conversation",
             ipc::reads<std::string, std::optional<std::string>>("conversationId", "projectId"),
             delete_conversation_command);
  table.bind("delete_conversations_by_status",
             ipc::reads<std::string, std::string, std::int32_t>("userId", "projectId", "status"),
             delete_conversations_by_status_command);
}

}  // namespace halcyra::conversation
