#include "features/terminal_session/terminal_sessions.hpp"

#include <filesystem>

#include "app/app.hpp"
#include "app/log.hpp"
#include "db/database.hpp"
#include "db/like_pattern.hpp"
#include "db/statement.hpp"

namespace halcyra::terminal_session {

namespace {

constexpr const char* kColumns =
    "id, project_id, session_name, session_type, host, port, username, password, "
    "connection_config, terminal_config, status, cwd, created_at, updated_at, ended_at";

SavedTerminalSession read_row(const db::Row& row) {
  SavedTerminalSession s;
  s.session_id = row.get<std::string>(0);
  s.project_id = row.get<std::optional<std::string>>(1);
  s.session_name = row.get<std::string>(2);
  s.session_type = row.get<std::string>(3);
  s.host = row.get<std::optional<std::string>>(4);
  s.port = row.get<std::optional<std::int64_t>>(5);
  s.username = row.get<std::optional<std::string>>(6);
  s.password = row.get<std::optional<std::string>>(7);
  s.connection_config = row.get<std::optional<std::string>>(8);
  s.terminal_config = row.get<std::optional<std::string>>(9);
  s.status = row.get<std::string>(10);
  s.cwd = row.get<std::optional<std::string>>(11);
  s.created_at = row.get<std::string>(12);
  s.updated_at = row.get<std::string>(13);
  s.ended_at = row.get<std::optional<std::string>>(14);
  return s;
}

}  // namespace

SessionSecretStore::SessionSecretStore(const app::App& app)
    : platform::SecretStore(
          std::filesystem::path(db::database_folder(app.paths().data_dir().string())) /
          "terminal-secret.key") {}

SessionSecretStore& SessionSecretStore::of(app::App& app) {
  return app.state_or_make<SessionSecretStore>(app);
}

void insert_session(db::Connection& db, const std::string& id,
                    const std::optional<std::string>& project_id, const SessionFields& f) {
  db.prepare(
        "INSERT INTO terminal_sessions (id, project_id, session_name, session_type, host, port, "
        "username, password, connection_config, terminal_config, cwd) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
      .bind_all(id, project_id, f.session_name.value_or(""), f.session_type.value_or("local"),
                f.host, f.port, f.username, f.password, f.connection_config, f.terminal_config,
                f.cwd)
      .execute();
}

std::vector<SavedTerminalSession> list_sessions(db::Connection& db,
                                                const std::optional<std::string>& project_id) {
  const std::string select = std::string("SELECT ") + kColumns + " FROM terminal_sessions ";
  if (project_id) {
    auto statement = db.prepare(select +
                                "WHERE project_id = ?1 AND ended_at IS NULL "
                                "ORDER BY created_at DESC");
    statement.bind_all(*project_id);
    return statement.query_map(read_row);
  }
  auto statement = db.prepare(select + "WHERE ended_at IS NULL ORDER BY created_at DESC");
  return statement.query_map(read_row);
}

std::vector<SavedTerminalSession> search_sessions(db::Connection& db, const std::string& project_id,
                                                  const std::string& keyword) {
  auto statement = db.prepare(std::string("SELECT ") + kColumns +
                              " FROM terminal_sessions WHERE project_id = ?1 AND ended_at IS "
                              "NULL AND session_name LIKE ?2 ESCAPE '\\' ORDER BY created_at DESC");
  statement.bind_all(project_id, db::like_contains_pattern(keyword));
  return statement.query_map(read_row);
}

void update_session(db::Connection& db, const std::string& id, const SessionFields& f) {
  db.prepare(
        "UPDATE terminal_sessions SET session_name = COALESCE(?2, session_name), "
        "session_type = COALESCE(?3, session_type), host = COALESCE(?4, host), "
        "port = COALESCE(?5, port), username = COALESCE(?6, username), "
        "password = COALESCE(?7, password), "
        "connection_config = COALESCE(?8, connection_config), "
        "terminal_config = COALESCE(?9, terminal_config), status = COALESCE(?10, status), "
        "cwd = COALESCE(?11, cwd), updated_at = datetime('now') WHERE id = ?1")
      .bind_all(id, f.session_name, f.session_type, f.host, f.port, f.username, f.password,
                f.connection_config, f.terminal_config, f.status, f.cwd)
      .execute();
}

void end_session(db::Connection& db, const std::string& id) {
  db.prepare(
        "UPDATE terminal_sessions SET ended_at = datetime('now'), status = 'inactive' "
        "WHERE id = ?1")
      .bind_all(id)
      .execute();
}

void delete_session(db::Connection& db, const std::string& id) {
  db.prepare("DELETE FROM terminal_sessions WHERE id = ?1").bind_all(id).execute();
}

std::int64_t delete_sessions(db::Connection& db, const std::vector<std::string>& ids) {
  std::int64_t deleted = 0;
  for (const auto& id : ids)
    deleted += db.prepare("DELETE FROM terminal_sessions WHERE id = ?1").bind_all(id).execute();
  return deleted;
}

void reveal_passwords(std::vector<SavedTerminalSession>& sessions, platform::SecretStore& store) {
  for (auto& session : sessions) {
    if (!session.password) continue;
    try {
      session.password = store.unprotect(*session.password);
    } catch (const platform::SecretError& e) {
      app::log::warn(std::string("terminal session ") + session.session_id + ": " + e.what());
      session.password = std::nullopt;
    }
  }
}

}  // namespace halcyra::terminal_session
