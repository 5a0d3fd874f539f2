// The SSH host book: groups, hosts, forwarding rules and encrypted secrets in "ssh.db", a
// SQLite file of its own beside the main database, with the secrets sealed under the key
// file "ssh-secret.key" (the shared AES-256-GCM scheme of platform/secrets.hpp).
//
// One connection per application, opened by the first operation, behind the host-book lock.
// Every operation throws util::Error (or db::SqliteError with SQLite's own text) on failure;
// a failure other than those leaves the lock broken ("poisoned lock: ...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/poison_mutex.hpp"
#include "db/connection.hpp"
#include "json/record.hpp"
#include "platform/system/secrets.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::ssh_client {

struct GroupRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string name;
};

struct HostRow {
  std::string id;
  std::optional<std::string> group_id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth_kind;
  std::optional<std::string> key_path;
  std::optional<std::string> os_hint;
  bool has_password = false;
  std::optional<std::string> fingerprint;
};

struct HostTree {
  std::vector<GroupRow> groups;
  std::vector<HostRow> hosts;
};

// The host form of the front end.
struct SaveHost {
  std::optional<std::string> id;
  std::optional<std::string> group_id;
  std::string name;
  std::string host;
  std::uint32_t port = 0;
  std::string username;
  std::string auth_kind;
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> key_passphrase;
};

// The login-test form (its trustChanged stays with the command).
struct TestLogin {
  std::optional<std::string> host_id;
  std::string host;
  std::uint32_t port = 0;
  std::string username;
  std::string auth_kind;
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> key_passphrase;
  std::optional<bool> trust_changed;  // absent and null count as false
};

// What a connection needs of a host; the secrets are plain text here, in memory only.
struct SshConnectTarget {
  std::optional<std::string> id;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  std::string auth_kind;
  std::optional<std::string> password;
  std::optional<std::string> key_path;
  std::optional<std::string> key_passphrase;
  std::optional<std::string> fingerprint;
};

struct SaveForward {
  std::optional<std::string> id;
  std::string host_id;
  std::string name;
  std::string kind;
  std::string listen_host;
  std::uint32_t listen_port = 0;
  std::optional<std::string> target_host;
  std::optional<std::uint32_t> target_port;
};

struct ForwardRow {
  std::string id;
  std::string host_id;
  std::string name;
  std::string kind;
  std::string listen_host;
  std::uint16_t listen_port = 0;
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  bool running = false;
};

struct ForwardList {
  std::vector<ForwardRow> forwards;
};

class HostBook {
 public:
  explicit HostBook(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  static HostBook& of(app::App& app);

  // "database/ssh.db" under the data folder; the folder is created.
  std::filesystem::path db_path() const;

  // Runs fn with the connection under the host-book lock, opening the file first when no
  // connection is held. util::Error and SQLite failures pass without breaking the lock.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<db::Connection&>()));

  // Secrets under an account: the host id for its password, the id and ":passphrase" for
  // its key passphrase.
  void secret_store(const std::string& account, const std::string& secret);
  std::optional<std::string> secret_read(const std::string& account);
  void secret_delete(const std::string& account) noexcept;

  HostTree list_tree();
  std::string save_group(const std::optional<std::string>& id, const std::string& name,
                         const std::optional<std::string>& parent_id);
  void delete_group(const std::string& id);

  std::string save_host(const SaveHost& form);
  // The ids of the host's former forwarding rules.
  std::vector<std::string> delete_host(const std::string& id);
  void set_password(const std::string& id, const std::string& password);
  void set_fingerprint(const std::string& id, const std::string& fingerprint);
  SshConnectTarget get_host(const std::string& id);
  SshConnectTarget load_host_for_connect(const TestLogin& form);

  // is_running answers whether a forward of the rule runs now.
  ForwardList list_forwards(const std::function<bool(const std::string&)>& is_running);
  ForwardRow get_forward(const std::string& id);
  std::string save_forward(const SaveForward& rule);
  void delete_forward(const std::string& id);

 private:
  platform::SecretKey key();
  void run_guarded(const std::function<void(db::Connection&)>& fn);

  std::filesystem::path data_dir_;
  app::PoisonMutex<db::Connection> book_;
  app::PoisonMutex<std::optional<platform::SecretKey>> key_;
  app::PoisonMutex<std::map<std::string, std::string>> secrets_;
};

template <class F>
auto HostBook::with(F&& fn) -> decltype(fn(std::declval<db::Connection&>())) {
  using R = decltype(fn(std::declval<db::Connection&>()));
  if constexpr (std::is_void_v<R>) {
    run_guarded([&](db::Connection& c) { fn(c); });
  } else {
    std::optional<R> result;
    run_guarded([&](db::Connection& c) { result.emplace(fn(c)); });
    return std::move(*result);
  }
}

}  // namespace halcyra::ssh_client

HALCYRA_RECORD(halcyra::ssh_client::GroupRow, "GroupRow", field("id", &T::id),
               field("parentId", &T::parent_id), field("name", &T::name));
HALCYRA_RECORD(halcyra::ssh_client::HostRow, "HostRow", field("id", &T::id),
               field("groupId", &T::group_id), field("name", &T::name), field("host", &T::host),
               field("port", &T::port), field("username", &T::username),
               field("authKind", &T::auth_kind), field("keyPath", &T::key_path),
               field("osHint", &T::os_hint), field("hasPassword", &T::has_password),
               field("fingerprint", &T::fingerprint));
HALCYRA_RECORD(halcyra::ssh_client::HostTree, "HostTree", field("groups", &T::groups),
               field("hosts", &T::hosts));
HALCYRA_RECORD(halcyra::ssh_client::SaveHost, "SaveHost", field("id", &T::id),
               field("groupId", &T::group_id), field("name", &T::name), field("host", &T::host),
               field("port", &T::port), field("username", &T::username),
               field("authKind", &T::auth_kind), field("password", &T::password),
               field("keyPath", &T::key_path), field("keyPassphrase", &T::key_passphrase));
HALCYRA_RECORD(halcyra::ssh_client::TestLogin, "TestLogin", field("hostId", &T::host_id),
               field("host", &T::host), field("port", &T::port), field("username", &T::username),
               field("authKind", &T::auth_kind), field("password", &T::password),
               field("keyPath", &T::key_path), field("keyPassphrase", &T::key_passphrase),
               field("trustChanged", &T::trust_changed));
HALCYRA_RECORD(halcyra::ssh_client::SaveForward, "SaveForward", field("id", &T::id),
               field("hostId", &T::host_id), field("name", &T::name), field("kind", &T::kind),
               field("listenHost", &T::listen_host), field("listenPort", &T::listen_port),
               field("targetHost", &T::target_host), field("targetPort", &T::target_port));
HALCYRA_RECORD(halcyra::ssh_client::ForwardRow, "ForwardRow", field("id", &T::id),
               field("hostId", &T::host_id), field("name", &T::name), field("kind", &T::kind),
               field("listenHost", &T::listen_host), field("listenPort", &T::listen_port),
               field("targetHost", &T::target_host), field("targetPort", &T::target_port),
               field("running", &T::running));
HALCYRA_RECORD(halcyra::ssh_client::ForwardList, "ForwardList", field("forwards", &T::forwards));
