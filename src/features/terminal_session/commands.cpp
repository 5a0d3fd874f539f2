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

using OptText = std::optional<std::string>;
using OptPort = std::optional<std::int64_t>;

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

// A session's fields as a call gives them, its password protected before anything stores it.
SessionFields protected_fields(app::App& app, OptText session_name, OptText session_type,
                               OptText host, OptPort port, OptText username, OptText password,
                               OptText connection_config, OptText terminal_config, OptText status,
                               OptText cwd) {
  SessionFields fields{.session_name = std::move(session_name),
                       .session_type = std::move(session_type),
                       .host = std::move(host),
                       .port = port,
                       .username = std::move(username),
                       .password = std::move(password),
                       .connection_config = std::move(connection_config),
                       .terminal_config = std::move(terminal_config),
                       .status = std::move(status),
                       .cwd = std::move(cwd)};
  protect_password(app, fields);
  return fields;
}

json::Json create_command(ipc::Call& call, const OptText& project_id, OptText session_name,
                          OptText session_type, OptText host, OptPort port, OptText username,
                          OptText password, OptText connection_config, OptText terminal_config,
                          OptText cwd) {
  SessionFields fields = protected_fields(
      call.app, std::move(session_name), std::move(session_type), std::move(host), port,
      std::move(username), std::move(password), std::move(connection_config),
      std::move(terminal_config), std::nullopt, std::move(cwd));
  std::string id = util::new_uuid_v4();
  db::run_database_job(call.app,
                       [&](db::Connection& db) { insert_session(db, id, project_id, fields); });
  return json::encode(CreatedSessionReply{true, id});
}

json::Json list_command(ipc::Call& call, const OptText& project_id) {
  app::App& app = call.app;
  return db::run_database_job(
      app, [&](db::Connection& db) { return sessions_reply(app, list_sessions(db, project_id)); });
}

json::Json search_command(ipc::Call& call, const std::string& project_id,
                          const std::string& keyword) {
  app::App& app = call.app;
  return db::run_database_job(app, [&](db::Connection& db) {
    return sessions_reply(app, search_sessions(db, project_id, keyword));
  });
}

json::Json update_command(ipc::Call& call, const std::string& id, OptText session_name,
                          OptText session_type, OptText host, OptPort port, OptText username,
                          OptText password, OptText connection_config, OptText terminal_config,
                          OptText status, OptText cwd) {
  SessionFields fields = protected_fields(
      call.app, std::move(session_name), std::move(session_type), std::move(host), port,
      std::move(username), std::move(password), std::move(connection_config),
      std::move(terminal_config), std::move(status), std::move(cwd));
  db::run_database_job(call.app, [&](db::Connection& db) { update_session(db, id, fields); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json end_command(ipc::Call& call, const std::string& id) {
  db::run_database_job(call.app, [&](db::Connection& db) { end_session(db, id); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json delete_command(ipc::Call& call, const std::string& id) {
  db::run_database_job(call.app, [&](db::Connection& db) { delete_session(db, id); });
  return app::write_success_error_reply(app::ErrorReply::ok());
}

json::Json delete_many_command(ipc::Call& call, const std::vector<std::string>& ids) {
  return db::run_database_job(call.app, [&](db::Connection& db) {
    return json::encode(DeletedSessionsReply{true, delete_sessions(db, ids)});
  });
}

}  // namespace

void register_terminal_session_commands(ipc::CommandTable& table) {
  // The session's fields, in the order they are read; "status" is for update only.
  table.bind("create_terminal_session",
             ipc::reads<OptText, OptText, OptText, OptText, OptPort, OptText, OptText, OptText,
                        OptText, std::optional<ipc::Path>>(
                 "projectId", "sessionName", "sessionType", "host", "port", "username", "password",
                 "connectionConfig", "terminalConfig", "cwd"),
             create_command);
  table.bind("list_terminal_sessions", ipc::reads<OptText>("projectId"), list_command);
  table.bind("search_terminal_sessions",
             ipc::reads<std::string, std::string>("projectId", "keyword"), search_command);
  table.bind("update_terminal_session",
             ipc::reads<std::string, OptText, OptText, OptText, OptPort, OptText, OptText, OptText,
                        OptText, OptText, std::optional<ipc::Path>>(
                 "sessionId", "sessionName", "sessionType", "host", "port", "username", "password",
                 "connectionConfig", "terminalConfig", "status", "cwd"),
             update_command);
  table.bind("end_terminal_session", ipc::reads<std::string>("id"), end_command);
  table.bind("delete_terminal_session", ipc::reads<std::string>("sessionId"), delete_command);
  table.bind("delete_terminal_sessions", ipc::reads<std::vector<std::string>>("sessionIds"),
             delete_many_command);
}

}  // namespace halcyra::terminal_session
