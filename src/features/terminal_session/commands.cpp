#include "features/terminal_session/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/envelopes.hpp"
#include "app/errors.hpp"
#include "features/terminal_session/terminal_sessions.hpp"
#include "db/job.hpp"
#include "ipc/command_table.hpp"
#include "util/ids.hpp"

namespace halcyra::terminal_session {

namespace {

SessionFields read_fields(const ipc::Args& args, bool with_status) {
  SessionFields f;
  f.session_name = args.get<std::optional<std::string>>("sessionName");
  f.session_type = args.get<std::optional<std::string>>("sessionType");
  f.host = args.get<std::optional<std::string>>("host");
  f.port = args.get<std::optional<std::int64_t>>("port");
  f.username = args.get<std::optional<std::string>>("username");
  f.password = args.get<std::optional<std::string>>("password");
  f.connection_config = args.get<std::optional<std::string>>("connectionConfig");
  f.terminal_config = args.get<std::optional<std::string>>("terminalConfig");
  if (with_status) f.status = args.get<std::optional<std::string>>("status");
  f.cwd = args.get<std::optional<std::string>>("cwd");
  return f;
}

// The password as it is stored: protected, never the plain text.
void protect_password(app::App& app, SessionFields& fields) {
  if (!fields.password) return;
  SessionSecretStore& secrets = SessionSecretStore::of(app);
  app::run_blocking(app, [&] {
    try {
      fields.password = secrets.protect(*fields.password);
    } catch (const platform::SecretError& e) {
      throw app::AppError::message(std::string("保存密码失败: ") + e.what());
    }
  });
}

json::Json sessions_reply(app::App& app, std::vector<SavedTerminalSession> sessions) {
  reveal_passwords(sessions, SessionSecretStore::of(app));
  return json::encode(SessionsReply{true, std::move(sessions)});
}

json::Json create_command(ipc::Call& call) {
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  SessionFields fields = read_fields(call.args, false);
  protect_password(call.app, fields);
  std::string id = util::new_uuid_v4();
  db::run_database_job(call.app,
                       [&](db::Connection& db) { insert_session(db, id, project_id, fields); });
  return json::encode(CreatedSessionReply{true, id});
}

json::Json list_command(ipc::Call& call) {
  auto project_id = call.args.get<std::optional<std::string>>("projectId");
  app::App& app = call.app;
  return db::run_database_job(
      app, [&](db::Connection& db) { return sessions_reply(app, list_sessions(db, project_id)); });
}

json::Json search_command(ipc::Call& call) {
  auto project_id = call.args.get<std::string>("projectId");
  auto keyword = call.args.get<std::string>("keyword");
  app::App& app = call.app;
  return db::run_database_job(app, [&](db::Connection& db) {
    return sessions_reply(app, search_sessions(db, project_id, keyword));
  });
}

json::Json update_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("sessionId");
  SessionFields fields = read_fields(call.args, true);
  protect_password(call.app, fields);
  db::run_database_job(call.app, [&](db::Connection& db) { update_session(db, id, fields); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json end_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("id");
  db::run_database_job(call.app, [&](db::Connection& db) { end_session(db, id); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json delete_command(ipc::Call& call) {
  auto id = call.args.get<std::string>("sessionId");
  db::run_database_job(call.app, [&](db::Connection& db) { delete_session(db, id); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json delete_many_command(ipc::Call& call) {
  auto ids = call.args.get<std::vector<std::string>>("sessionIds");
  return db::run_database_job(call.app, [&](db::Connection& db) {
    return json::encode(DeletedSessionsReply{true, delete_sessions(db, ids)});
  });
}

}  // namespace

void register_terminal_session_commands(ipc::CommandTable& table) {
  table.bind("create_terminal_session", create_command);
  table.bind("list_terminal_sessions", list_command);
  table.bind("search_terminal_sessions", search_command);
  table.bind("update_terminal_session", update_command);
  table.bind("end_terminal_session", end_command);
  table.bind("delete_terminal_session", delete_command);
  table.bind("delete_terminal_sessions", delete_many_command);
}

}  // namespace halcyra::terminal_session
