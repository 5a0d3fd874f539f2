#include "features/message/commands.hpp"

#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "features/message/message_store.hpp"
#include "db/job.hpp"

namespace halcyra::message {

namespace {

using ipc::Call;
using json::Json;

Json add_message_command(Call& call) {
  auto params = call.args.get<CreateMessageParams>("params");
  return db::run_database_job(call.app, [params = std::move(params)](db::Connection& c) {
    return json::encode(add_message(c, params));
  });
}

Json get_message_command(Call& call) {
  auto message_id = call.args.get<std::string>("messageId");
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return json::encode(get_message(c, message_id)); });
}

Json update_message_command(Call& call) {
  auto message_id = call.args.get<std::string>("messageId");
  auto update = call.args.get<Json>("updateData");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    update_message(c, message_id, update);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json get_conversation_messages(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  auto limit = call.args.get<std::optional<std::int32_t>>("limit").value_or(100);
  auto offset = call.args.get<std::optional<std::int32_t>>("offset").value_or(0);
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(list_conversation_messages(c, conversation_id, limit, offset));
  });
}

Json get_conversation_message_count(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return Json(count_conversation_messages(c, conversation_id));
  });
}

Json delete_message_command(Call& call) {
  auto message_id = call.args.get<std::string>("messageId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    delete_message(c, message_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json delete_messages_by_operation_id_command(Call& call) {
  auto operation_id = call.args.get<std::int64_t>("operationId");
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(delete_messages_by_operation_id(c, operation_id, project_id));
  });
}

Json clear_conversation_messages_command(Call& call) {
  auto conversation_id = call.args.get<std::string>("conversationId");
  return db::run_database_job(call.app, [=](db::Connection& c) {
    conversation::delete_conversation_messages(c, conversation_id);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

}  // namespace

void register_message_commands(ipc::CommandTable& table) {
  table.bind("add_message", add_message_command);
  table.bind("get_message", get_message_command);
  table.bind("update_message", update_message_command);
  table.bind("get_conversation_messages", get_conversation_messages);
  table.bind("get_conversation_message_count", get_conversation_message_count);
  table.bind("delete_message", delete_message_command);
  table.bind("delete_messages_by_operation_id", delete_messages_by_operation_id_command);
  table.bind("clear_conversation_messages", clear_conversation_messages_command);
}

}  // namespace halcyra::message
