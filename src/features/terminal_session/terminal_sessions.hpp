// Saved terminal sessions of a project in the table terminal_sessions. Passwords are kept
// protected at rest (platform::SecretStore, "enc:v1:..."); plain values of older rows read
// as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "json/record.hpp"
#include "platform/system/secrets.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::terminal_session {

struct SavedTerminalSession {
  std::string session_id;
  std::optional<std::string> project_id;
  std::string session_name;
  std::string session_type;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;  // the plain password
  std::optional<std::string> connection_config;
  std::optional<std::string> terminal_config;
  std::string status;
  std::optional<std::string> cwd;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> ended_at;
};

// The fields create and update take; none leaves a column as it is (update) or NULL (create).
struct SessionFields {
  std::optional<std::string> session_name;
  std::optional<std::string> session_type;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;  // plain; protected before it is stored
  std::optional<std::string> connection_config;
  std::optional<std::string> terminal_config;
  std::optional<std::string> status;  // update only
  std::optional<std::string> cwd;
};

struct SessionsReply {
  bool success = true;
  std::vector<SavedTerminalSession> sessions;
};

struct CreatedSessionReply {
  bool success = true;
  std::string id;
};

struct DeletedSessionsReply {
  bool success = true;
  std::int64_t deleted_count = 0;
};

// The password protection of the app's saved sessions, over the key file
// "database/terminal-secret.key" in its data folder.
class SessionSecretStore : public platform::SecretStore {
 public:
  explicit SessionSecretStore(const app::App& app);
  // The app's store, made on first use.
  static SessionSecretStore& of(app::App& app);
};

// Protecting happens before the connection is used; these take the stored (protected) text.
void insert_session(db::Connection& db, const std::string& id,
                    const std::optional<std::string>& project_id, const SessionFields& fields);
std::vector<SavedTerminalSession> list_sessions(db::Connection& db,
                                                const std::optional<std::string>& project_id);
std::vector<SavedTerminalSession> search_sessions(db::Connection& db, const std::string& project_id,
                                                  const std::string& keyword);
void update_session(db::Connection& db, const std::string& id, const SessionFields& fields);
void end_session(db::Connection& db, const std::string& id);
void delete_session(db::Connection& db, const std::string& id);
std::int64_t delete_sessions(db::Connection& db, const std::vector<std::string>& ids);

// Replaces each stored password by its plain text; a value that cannot be decrypted
// (another key file, altered text) is answered as null.
void reveal_passwords(std::vector<SavedTerminalSession>& sessions, platform::SecretStore& store);

}  // namespace halcyra::terminal_session

HALCYRA_RECORD(halcyra::terminal_session::SavedTerminalSession, "SavedTerminalSession",
               field("session_id", &T::session_id), field("project_id", &T::project_id),
               field("session_name", &T::session_name), field("session_type", &T::session_type),
               field("host", &T::host), field("port", &T::port), field("username", &T::username),
               field("password", &T::password), field("connection_config", &T::connection_config),
               field("terminal_config", &T::terminal_config), field("status", &T::status),
               field("cwd", &T::cwd), field("created_at", &T::created_at),
               field("updated_at", &T::updated_at), field("ended_at", &T::ended_at));
HALCYRA_RECORD(halcyra::terminal_session::SessionsReply, "SessionsReply",
               field("success", &T::success), field("sessions", &T::sessions));
HALCYRA_RECORD(halcyra::terminal_session::CreatedSessionReply, "CreatedSessionReply",
               field("success", &T::success), field("id", &T::id));
HALCYRA_RECORD(halcyra::terminal_session::DeletedSessionsReply, "DeletedSessionsReply",
               field("success", &T::success), field("deleted_count", &T::deleted_count));
