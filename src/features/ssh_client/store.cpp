#include "features/ssh_client/store.hpp"

#include <exception>
#include <system_error>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "db/private_file.hpp"
#include "db/errors.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::ssh_client {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ssh_groups (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  name TEXT NOT NULL,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ssh_hosts (
  id TEXT PRIMARY KEY,
  group_id TEXT,
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  username TEXT NOT NULL,
  auth_kind TEXT NOT NULL,
  key_path TEXT,
  os_hint TEXT,
  has_password INTEGER NOT NULL DEFAULT 0,
  fingerprint TEXT,
  sort INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ssh_forwards (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  listen_host TEXT NOT NULL,
  listen_port INTEGER NOT NULL,
  target_host TEXT,
  target_port INTEGER
);
CREATE INDEX IF NOT EXISTS idx_ssh_hosts_group ON ssh_hosts(group_id);
CREATE INDEX IF NOT EXISTS idx_ssh_forwards_host ON ssh_forwards(host_id);
CREATE TABLE IF NOT EXISTS ssh_secrets (
  account TEXT PRIMARY KEY,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL
);
UPDATE ssh_hosts SET has_password = 0
  WHERE auth_kind = 'password' AND id NOT IN (SELECT account FROM ssh_secrets);
)sql";

constexpr std::size_t kNonceSize = 12;

std::string trimmed(std::string_view text) {
  return std::string(util::trim_unicode(text));
}

// Absent, or empty after trimming, reads as none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

bool given(const std::optional<std::string>& text) {
  return text && !text->empty();
}

std::uint16_t checked_port(std::uint32_t port) {
  if (port > 65535) throw util::Error("端口超出范围");
  if (port == 0) throw util::Error("端口不能为 0");
  return static_cast<std::uint16_t>(port);
}

std::string passphrase_account(const std::string& id) {
  return id + ":passphrase";
}

ForwardRow forward_row(const db::Row& row) {
  ForwardRow r;
  r.id = row.get<std::string>(0);
  r.host_id = row.get<std::string>(1);
  r.name = row.get<std::string>(2);
  r.kind = row.get<std::string>(3);
  r.listen_host = row.get<std::string>(4);
  r.listen_port = static_cast<std::uint16_t>(row.get<std::int64_t>(5));
  r.target_host = row.get<std::optional<std::string>>(6);
  if (auto port = row.get<std::optional<std::int64_t>>(7))
    r.target_port = static_cast<std::uint16_t>(*port);
  return r;
}

constexpr std::string_view kForwardColumns =
    "SELECT id, host_id, name, kind, listen_host, listen_port, target_host, target_port "
    "FROM ssh_forwards";

}  // namespace

HostBook& HostBook::of(app::App& app) {
  return app.state_or_make<HostBook>(app.paths().data_dir());
}

std::filesystem::path HostBook::db_path() const {
  std::filesystem::path folder = data_dir_ / "database";
  app::create_private_folder(folder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) util::throw_os_error(ec);
  return folder / "ssh.db";
}

void HostBook::run_guarded(const std::function<void(db::Connection&)>& fn) {
  // A domain failure, an SQLite failure or an allocation that failed leaves the book usable.
  book_.with<db::SqliteError>([&](db::Connection& book) {
    if (!book.is_open()) {
      const std::filesystem::path path = db_path();
      db::make_private_database_file(path.parent_path().string(), path.string());
      db::Connection connection =
          db::Connection::open(path.string(), db::Connection::kMainDatabaseFlags, 5000);
      connection.execute_batch(kSchema);
      book = std::move(connection);
    }
    fn(book);
  });
}

// ---- secrets ---------------------------------------------------------------------------

platform::SecretKey HostBook::key() {
  // A key file that cannot be read or saved fails this call alone (a refusal under with()).
  return key_.with([&](std::optional<platform::SecretKey>& held) {
    if (!held) {
      std::filesystem::path file = db_path().parent_path() / "ssh-secret.key";
      try {
        held = platform::load_or_create_secret_key(
            file, {"读取 SSH 密钥失败: ", "保存 SSH 密钥失败: ", "SSH 密钥文件已损坏"});
      } catch (const platform::SecretError& e) {
        throw util::Error(e.what());
      }
    }
    return *held;
  });
}

void HostBook::secret_store(const std::string& account, const std::string& secret) {
  platform::SecretKey k = key();
  std::string sealed;
  try {
    sealed = platform::seal_secret(k, secret);
  } catch (const platform::SecretError&) {
    throw util::Error("加密 SSH 密码失败");
  }
  db::Blob nonce(sealed.begin(), sealed.begin() + kNonceSize);
  db::Blob ciphertext(sealed.begin() + kNonceSize, sealed.end());
  with([&](db::Connection& c) {
    c.execute(
        "INSERT INTO ssh_secrets (account, nonce, ciphertext) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(account) DO UPDATE SET nonce = excluded.nonce, "
        "ciphertext = excluded.ciphertext",
        account, nonce, ciphertext);
  });
  if (auto cache = secrets_.try_lock_value()) (**cache)[account] = secret;
}

std::optional<std::string> HostBook::secret_read(const std::string& account) {
  if (auto cache = secrets_.try_lock_value()) {
    auto it = (*cache)->find(account);
    if (it != (*cache)->end()) return it->second;
  }
  auto row = with([&](db::Connection& c) {
    auto statement =
        c.prepare_cached("SELECT nonce, ciphertext FROM ssh_secrets WHERE account = ?1");
    statement->bind_all(account);
    return statement->query_optional(
        [](const db::Row& r) { return std::make_pair(r.get<db::Blob>(0), r.get<db::Blob>(1)); });
  });
  if (!row) return std::nullopt;
  if (row->first.size() != kNonceSize) throw util::Error("SSH 密码数据已损坏");
  platform::SecretKey k = key();
  std::string sealed(row->first.begin(), row->first.end());
  sealed.append(row->second.begin(), row->second.end());
  auto plain = platform::open_secret(k, sealed);
  if (!plain) throw util::Error("无法解密 SSH 密码");
  if (!util::is_valid_utf8(*plain)) throw util::Error("SSH 密码编码无效");
  if (auto cache = secrets_.try_lock_value()) (**cache)[account] = *plain;
  return plain;
}

void HostBook::secret_delete(const std::string& account) noexcept {
  try {
    if (auto cache = secrets_.try_lock_value()) (*cache)->erase(account);
    with([&](db::Connection& c) {
      c.execute("DELETE FROM ssh_secrets WHERE account = ?1", account);
    });
  } catch (...) {
    // Forgetting a secret never fails its caller.
  }
}

// ---- groups and the tree ---------------------------------------------------------------

HostTree HostBook::list_tree() {
  return with([](db::Connection& c) {
    HostTree tree;
    tree.groups = c.prepare("SELECT id, parent_id, name FROM ssh_groups ORDER BY sort, name")
                      .query_map([](const db::Row& r) {
                        return GroupRow{r.get<std::string>(0), r.get<std::optional<std::string>>(1),
                                        r.get<std::string>(2)};
                      });
    tree.hosts =
        c.prepare(
             "SELECT id, group_id, name, host, port, username, auth_kind, key_path, os_hint, "
             "has_password, fingerprint FROM ssh_hosts ORDER BY sort, name")
            .query_map([](const db::Row& r) {
              HostRow h;
              h.id = r.get<std::string>(0);
              h.group_id = r.get<std::optional<std::string>>(1);
              h.name = r.get<std::string>(2);
              h.host = r.get<std::string>(3);
              h.port = static_cast<std::uint16_t>(r.get<std::int64_t>(4));
              h.username = r.get<std::string>(5);
              h.auth_kind = r.get<std::string>(6);
              h.key_path = r.get<std::optional<std::string>>(7);
              h.os_hint = r.get<std::optional<std::string>>(8);
              h.has_password = r.get<std::int64_t>(9) != 0;
              h.fingerprint = r.get<std::optional<std::string>>(10);
              return h;
            });
    return tree;
  });
}

std::string HostBook::save_group(const std::optional<std::string>& id, const std::string& name,
                                 const std::optional<std::string>& parent_id) {
  std::string clean = trimmed(name);
  if (clean.empty()) throw util::Error("分组名称不能为空");
  return with([&](db::Connection& c) {
    if (id) {
      c.execute("UPDATE ssh_groups SET name = ?1, parent_id = ?2 WHERE id = ?3", clean, parent_id,
                *id);
      return *id;
    }
    std::string new_id = util::new_uuid_v4();
    std::int64_t sort = 1;
    try {
      sort = c.query_value<std::int64_t>("SELECT COALESCE(MAX(sort), 0) + 1 FROM ssh_groups");
    } catch (const db::SqliteError&) {
    }
    c.execute("INSERT INTO ssh_groups (id, parent_id, name, sort) VALUES (?1, ?2, ?3, ?4)", new_id,
              parent_id, clean, sort);
    return new_id;
  });
}

void HostBook::delete_group(const std::string& id) {
  with([&](db::Connection& c) {
    std::optional<std::string> parent;
    try {
      parent = c.query_value<std::optional<std::string>>(
          "SELECT parent_id FROM ssh_groups WHERE id = ?1", id);
    } catch (const db::SqliteError&) {
      throw util::Error("分组不存在");
    }
    c.execute("UPDATE ssh_groups SET parent_id = ?1 WHERE parent_id = ?2", parent, id);
    c.execute("UPDATE ssh_hosts SET group_id = ?1 WHERE group_id = ?2", parent, id);
    c.execute("DELETE FROM ssh_groups WHERE id = ?1", id);
  });
}

// ---- hosts -----------------------------------------------------------------------------

std::string HostBook::save_host(const SaveHost& form) {
  std::string name = trimmed(form.name);
  std::string host = trimmed(form.host);
  std::string username = trimmed(form.username);
  if (name.empty() || host.empty() || username.empty())
    throw util::Error("名称、地址和用户名都不能为空");
  if (form.auth_kind != "key" && form.auth_kind != "password") throw util::Error("认证方式无效");
  std::uint16_t port = checked_port(form.port);
  std::optional<std::string> key_path = trimmed_or_none(form.key_path);
  if (form.auth_kind == "key" && !key_path) throw util::Error("请选择私钥文件");
  const bool is_new = !given(form.id);
  if (is_new && form.auth_kind == "password" && !given(form.password))
    throw util::Error("请填写密码");

  std::string id = is_new ? util::new_uuid_v4() : *form.id;
  with([&](db::Connection& c) {
    if (is_new) {
      std::int64_t sort = 1;
      try {
        sort = c.query_value<std::int64_t>("SELECT COALESCE(MAX(sort), 0) + 1 FROM ssh_hosts");
      } catch (const db::SqliteError&) {
      }
      c.execute(
          "INSERT INTO ssh_hosts (id, group_id, name, host, port, username, auth_kind, "
          "key_path, has_password, sort) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)",
          id, form.group_id, name, host, port, username, form.auth_kind, key_path, sort);
    } else {
      c.execute(
          "UPDATE ssh_hosts SET group_id = ?1, name = ?2, host = ?3, port = ?4, "
          "username = ?5, auth_kind = ?6, key_path = ?7 WHERE id = ?8",
          form.group_id, name, host, port, username, form.auth_kind, key_path, id);
    }
  });
  if (form.auth_kind == "password") {
    if (given(form.password)) {
      secret_store(id, *form.password);
      with([&](db::Connection& c) {
        c.execute("UPDATE ssh_hosts SET has_password = 1 WHERE id = ?1", id);
      });
    }
  } else {
    secret_delete(id);
    with([&](db::Connection& c) {
      c.execute("UPDATE ssh_hosts SET has_password = 0 WHERE id = ?1", id);
    });
  }
  if (given(form.key_passphrase)) secret_store(passphrase_account(id), *form.key_passphrase);
  return id;
}

std::vector<std::string> HostBook::delete_host(const std::string& id) {
  auto rules = with([&](db::Connection& c) {
    auto ids = c.prepare("SELECT id FROM ssh_forwards WHERE host_id = ?1")
                   .bind_all(id)
                   .query_map([](const db::Row& r) { return r.get<std::string>(0); });
    c.execute("DELETE FROM ssh_forwards WHERE host_id = ?1", id);
    c.execute("DELETE FROM ssh_hosts WHERE id = ?1", id);
    return ids;
  });
  secret_delete(id);
  secret_delete(passphrase_account(id));
  return rules;
}

void HostBook::set_password(const std::string& id, const std::string& password) {
  if (password.empty()) throw util::Error("密码不能为空");
  std::string kind = with([&](db::Connection& c) {
    try {
      return c.query_value<std::string>("SELECT auth_kind FROM ssh_hosts WHERE id = ?1", id);
    } catch (const db::SqliteError&) {
      throw util::Error("主机不存在");
    }
  });
  if (kind != "password") throw util::Error("这台主机使用私钥登录");
  secret_store(id, password);
  with([&](db::Connection& c) {
    c.execute("UPDATE ssh_hosts SET has_password = 1 WHERE id = ?1", id);
  });
}

void HostBook::set_fingerprint(const std::string& id, const std::string& fingerprint) {
  with([&](db::Connection& c) {
    c.execute("UPDATE ssh_hosts SET fingerprint = ?1 WHERE id = ?2", fingerprint, id);
  });
}

SshConnectTarget HostBook::get_host(const std::string& id) {
  SshConnectTarget target;
  bool has_password = false;
  with([&](db::Connection& c) {
    try {
      c.prepare(
           "SELECT host, port, username, auth_kind, key_path, fingerprint, has_password "
           "FROM ssh_hosts WHERE id = ?1")
          .bind_all(id)
          .query_row([&](const db::Row& r) {
            target.host = r.get<std::string>(0);
            target.port = static_cast<std::uint16_t>(r.get<std::int64_t>(1));
            target.username = r.get<std::string>(2);
            target.auth_kind = r.get<std::string>(3);
            target.key_path = r.get<std::optional<std::string>>(4);
            target.fingerprint = r.get<std::optional<std::string>>(5);
            has_password = r.get<std::int64_t>(6) != 0;
            return 0;
          });
    } catch (const db::SqliteError&) {
      throw util::Error("主机不存在");
    }
  });
  target.id = id;
  if (target.fingerprint && target.fingerprint->empty()) target.fingerprint.reset();
  if (has_password) target.password = secret_read(id);
  target.key_passphrase = secret_read(passphrase_account(id));
  return target;
}

SshConnectTarget HostBook::load_host_for_connect(const TestLogin& form) {
  SshConnectTarget target;
  if (given(form.host_id)) target = get_host(*form.host_id);
  target.id = given(form.host_id) ? form.host_id : std::nullopt;
  target.host = trimmed(form.host);
  target.port = checked_port(form.port);
  target.username = trimmed(form.username);
  target.auth_kind = form.auth_kind;
  if (given(form.password)) target.password = form.password;
  if (given(form.key_passphrase)) target.key_passphrase = form.key_passphrase;
  if (auto path = trimmed_or_none(form.key_path)) target.key_path = path;
  if (target.host.empty() || target.username.empty()) throw util::Error("地址和用户名都不能为空");
  return target;
}

// ---- forwarding rules ------------------------------------------------------------------

ForwardList HostBook::list_forwards(const std::function<bool(const std::string&)>& is_running) {
  return with([&](db::Connection& c) {
    ForwardList list;
    list.forwards =
        c.prepare(std::string(kForwardColumns) + " ORDER BY name").query_map([&](const db::Row& r) {
          ForwardRow row = forward_row(r);
          row.running = is_running(row.id);
          return row;
        });
    return list;
  });
}

ForwardRow HostBook::get_forward(const std::string& id) {
  try {
    return with([&](db::Connection& c) {
      return c.prepare(std::string(kForwardColumns) + " WHERE id = ?1")
          .bind_all(id)
          .query_row(forward_row);
    });
  } catch (const app::Poisoned&) {
    throw;
  } catch (const std::exception&) {
    throw util::Error("转发规则不存在");
  }
}

std::string HostBook::save_forward(const SaveForward& rule) {
  if (rule.kind != "local" && rule.kind != "dynamic") throw util::Error("只支持本地转发和动态转发");
  std::uint16_t listen_port = checked_port(rule.listen_port);
  std::string listen_host = trimmed(rule.listen_host);
  if (listen_host.empty()) listen_host = "127.0.0.1";
  std::string name = trimmed(rule.name);
  if (name.empty())
    name = (rule.kind == "local" ? "本地 " : "SOCKS ") + std::to_string(listen_port);
  std::optional<std::string> target_host;
  std::optional<std::uint16_t> target_port;
  if (rule.kind == "local") {
    target_host = trimmed_or_none(rule.target_host);
    if (!rule.target_port) throw util::Error("本地转发需要目标地址和端口");
    target_port = checked_port(*rule.target_port);
    if (!target_host) throw util::Error("本地转发需要目标地址和端口");
  }
  return with([&](db::Connection& c) {
    if (given(rule.id)) {
      c.execute(
          "UPDATE ssh_forwards SET host_id = ?1, name = ?2, kind = ?3, listen_host = ?4, "
          "listen_port = ?5, target_host = ?6, target_port = ?7 WHERE id = ?8",
          rule.host_id, name, rule.kind, listen_host, listen_port, target_host, target_port,
          *rule.id);
      return *rule.id;
    }
    std::string id = util::new_uuid_v4();
    c.execute(
        "INSERT INTO ssh_forwards (id, host_id, name, kind, listen_host, listen_port, "
        "target_host, target_port) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, rule.host_id, name, rule.kind, listen_host, listen_port, target_host, target_port);
    return id;
  });
}

void HostBook::delete_forward(const std::string& id) {
  with([&](db::Connection& c) { c.execute("DELETE FROM ssh_forwards WHERE id = ?1", id); });
}

}  // namespace halcyra::ssh_client
