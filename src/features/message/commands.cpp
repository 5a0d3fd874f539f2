#include "features/message/commands.hpp"

#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "features/message/message_store.hpp"
#include "db/job.hpp"
#include "json/form.hpp"

namespace halcyra::message {

namespace {

using ipc::Call;
using json::Json;

Json add_message_command(Call& call, CreateMessageParams params) {
  return db::run_database_job(call.app, [params = std::move(params)](db::Connection& c) {
    return json::encode(add_message(c, params));
  });
}

Json get_message_command(Call& call, std::string message_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(get_message(c, message_id)); });
}

Json update_message_command(Call& call, std::string message_id,
                            json::TypedForm<MessageUpdate> update) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_message(c, message_id, update.value);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json get_conversation_messages(Call& call, std::string conversation_id,
                               std::optional<std::int32_t> given_limit,
                               std::optional<std::int32_t> given_offset) {
  auto limit = given_limit.value_or(100);
  auto offset = given_offset.value_or(0);
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(list_conversation_messages(c, conversation_id, limit, offset));
  });
}

Json get_conversation_message_count(Call& call, std::string conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json(count_conversation_messages(c, conversation_id));
  });
}

Json delete_message_command(Call& call, std::string message_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_message(c, message_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_messages_by_operation_id_command(Call& call, std::int64_t operation_id,
                                             std::optional<std::string> project_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(delete_messages_by_operation_id(c, operation_id, project_id));
  });
}

Json clear_conversation_messages_command(Call& call, std::string conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    conversation::delete_conversation_messages(c, conversation_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_message_commands(ipc::CommandTable& table) {
  table.bind("add_message", ipc::reads<CreateMessageParams>("params"), add_message_command);
  table.bind("get_message", ipc::reads<std::string>("messageId"), get_message_command);
  table.bind("update_message",
             ipc::reads<std::string, json::TypedForm<MessageUpdate>>("messageId", "updateData"),
             update_message_command);
  table.bind("get_conversation_messages",
             ipc::reads<std::string, std::optional<std::int32_t>, std::optional<std::int32_t>>(
                 "conversationId", "limit", "offset"),
             get_conversation_messages);
  table.bind("get_conversation_message_count", ipc::reads<std::string>("conversationId"),
             get_conversation_message_count);
  table.bind("delete_message", ipc::reads<std::string>("messageId"), delete_message_command);
  table.bind("delete_messages_by_operation_id",
             ipc::reads<std::int64_t, std::optional<std::string>>("operationId", "projectId"),
             delete_messages_by_operation_id_command);
  table.bind("clear_conversation_messages", ipc::reads<std::string>("conversationId"),
             clear_conversation_messages_command);
}

}  // namespace halcyra::message
