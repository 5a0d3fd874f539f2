#include "features/chat_message/commands.hpp"

#include <optional>
#include <string>

#include "app/envelopes.hpp"
#include "features/chat_message/chat_message_store.hpp"
#include "features/chat_message/edit_undo.hpp"
#include "db/job.hpp"
#include "json/form.hpp"

namespace halcyra::chat_message {

namespace {

using ipc::Call;
using json::Json;

Json create_chat_message(Call& call, ChatMessagePayload payload) {
  return db::run_database_job(call.app, [payload = std::move(payload)](db::Connection& c) {
    upsert_chat_message(c, payload);
    return app::write_success_error_reply(app::ErrorReply::ok());
  });
}

Json update_chat_message(Call& call, std::string id, std::string message_id,
                         json::Form<ChatMessageUpdate> update) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return apply_chat_message_update(c, id, message_id, update.value);
  });
}

Json get_chat_message(Call& call, std::string id, std::optional<std::string> message_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return select_chat_message(c, id, message_id); });
}

Json get_chat_messages(Call& call, std::string conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_chat_messages_by_conversation(c, conversation_id));
  });
}

Json get_file_operations_by_message_id(Call& call, std::string message_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_file_operations_by_message(c, message_id));
  });
}

Json get_file_operations_by_conversation_id(Call& call, std::string conversation_id) {
  return db::run_database_job(call.app, [=](db::Connection& c) {
    return json::encode(select_file_operations_by_conversation(c, conversation_id));
  });
}

Json undo_all_chat_message_operations(Call& call, std::string message_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return undo_message_operations(c, message_id); });
}

Json redo_all_chat_message_operations(Call& call, std::string message_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return redo_message_operations(c, message_id); });
}

Json has_undone_chat_message_operations(Call& call, std::string message_id) {
  return db::run_database_job(
      call.app, [=](db::Connection& c) { return count_undone_operations(c, message_id); });
}

}  // namespace

void register_chat_message_commands(ipc::CommandTable& table) {
  table.bind("create_chat_message", ipc::reads<ChatMessagePayload>("messageData"),
             create_chat_message);
  table.bind("update_chat_message",
             ipc::reads<std::string, std::string, json::Form<ChatMessageUpdate>>(
                 "id", "messageId", "updateData"),
             update_chat_message);
  table.bind("get_chat_message",
             ipc::reads<std::string, std::optional<std::string>>("id", "messageId"),
             get_chat_message);
  table.bind("get_chat_messages", ipc::reads<std::string>("conversationId"), get_chat_messages);
  table.bind("get_file_operations_by_message_id", ipc::reads<std::string>("messageId"),
             get_file_operations_by_message_id);
  table.bind("get_file_operations_by_conversation_id", ipc::reads<std::string>("conversationId"),
             get_file_operations_by_conversation_id);
  table.bind("undo_all_chat_message_operations", ipc::reads<std::string>("messageId"),
             undo_all_chat_message_operations);
  table.bind("redo_all_chat_message_operations", ipc::reads<std::string>("messageId"),
             redo_all_chat_message_operations);
  table.bind("has_undone_chat_message_operations", ipc::reads<std::string>("messageId"),
             has_undone_chat_message_operations);
}

}  // namespace halcyra::chat_message
