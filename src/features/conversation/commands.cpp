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

Json create_conversation_command(Call& call) {
  auto params = call.args.get<CreateConversationParams>("params");
  return db::run_database_job(call.app, [params = std::move(params)](db::Connection& c) {
    return create_conversation(c, params);
  });
}

Json get_user_conversations(Call& call) {
  auto user_id = call.args.get<std::string>("userId");
  auto project_id = call.args.get<std::string>("projectId");
  auto limit = call.args.get<std::optional<std::int32_t>>("limit").value_or(20);
  auto offset = call.args.get<std::optional<std::int32_t>>("offset").value_or(0);
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(list_user_conversations(c, user_id, project_id, limit, offset));
  });
}

Json get_conversation_command(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(get_conversation(c, conversation_id, project_id));
  });
}

Json get_user_conversation_count(Call& call) {
  auto user_id = call.args.get<std::string>("userId");
  auto project_id = call.args.get<std::string>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json(count_user_conversations(c, user_id, project_id));
  });
}

Json update_conversation_title_command(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto title = call.args.get<std::string>("title");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_conversation_title(c, conversation_id, title, project_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_conversation_command(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_conversation(c, conversation_id, project_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_conversations_by_status_command(Call& call) {
  auto user_id = call.args.get<std::string>("userId");
  auto project_id = call.args.get<std::string>("projectId");
  auto status = call.args.get<std::int32_t>("status");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(delete_conversations_by_status(c, user_id, project_id, status));
  });
}

}  // namespace

void register_conversation_commands(ipc::CommandTable& table) {
  table.bind("create_conversation", create_conversation_command);
  table.bind("get_user_conversations", get_user_conversations);
  table.bind("get_conversation", get_conversation_command);
  table.bind("get_user_conversation_count", get_user_conversation_count);
  table.bind("update_conversation_title", update_conversation_title_command);
  table.bind("delete_conversation", delete_conversation_command);
  table.bind("delete_conversations_by_status", delete_conversations_by_status_command);
}

}  // namespace halcyra::conversation
