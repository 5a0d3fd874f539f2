// The SSH host book: its file, validation texts, groups, hosts, forwarding rules and the
// secrets sealed under "ssh-secret.key".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "db/connection.hpp"
#include "json/record.hpp"
#include "features/ssh_client/store.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {
namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

SaveHost password_host(std::string name = "web", std::string password = "s3cret-pass") {
  SaveHost h;
  h.name = name;
  h.host = "example.test";
  h.port = 22;
  h.username = "deploy";
  h.auth_kind = "password";
  h.password = password;
  return h;
}

class HostBookTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::unique_ptr<HostBook> book_ = std::make_unique<HostBook>(dir_.path());

  std::filesystem::path db_file() const { return dir_.path() / "database" / "ssh.db"; }
  std::filesystem::path key_file() const { return dir_.path() / "database" / "ssh-secret.key"; }
  // A new process over the same folder.
  void restart() { book_ = std::make_unique<HostBook>(dir_.path()); }
  template <class T>
  T raw_value(const std::string& sql) {
    return book_->with([&](db::Connection& c) { return c.query_value<T>(sql); });
  }
};

TEST_F(HostBookTest, FirstUseCreatesTheFileWithEmptyTablesAndTheTreeShape) {
  HostTree tree = book_->list_tree();
  EXPECT_TRUE(std::filesystem::exists(db_file()));
  EXPECT_EQ(json::dump(json::encode(tree)), R"({"groups":[],"hosts":[]})");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

// The host book holds hosts and sealed passwords: owner-only, as every file of the data folder,
// also when an older version left the file readable by others.
TEST_F(HostBookTest, TheFileAndItsFolderAreOwnerOnly) {
  struct stat info {};
  book_->list_tree();
  ASSERT_EQ(::stat(db_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(db_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(db_file().c_str(), 0644);
  restart();
  book_->list_tree();
  ASSERT_EQ(::stat(db_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The key beside it too: found 0644 in a 0755 folder, narrowed by the next save.
  book_->save_host(password_host("first"));
  ::chmod(key_file().c_str(), 0644);
  ::chmod(key_file().parent_path().c_str(), 0755);
  restart();
  book_->save_host(password_host("second"));
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(HostBookTest, HostValidationTexts) {
  struct Case {
    const char* what;
    std::function<void(SaveHost&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"blank name wins over a bad port",
       [](SaveHost& h) {
         h.name = " \u3000";
         h.port = 0;
       },
       "名称、地址和用户名都不能为空"},
      {"blank username", [](SaveHost& h) { h.username = "\t"; }, "名称、地址和用户名都不能为空"},
      {"auth kind in capitals", [](SaveHost& h) { h.auth_kind = "Password"; }, "认证方式无效"},
      {"auth kind with a blank", [](SaveHost& h) { h.auth_kind = "key "; }, "认证方式无效"},
      {"port above range", [](SaveHost& h) { h.port = 65536; }, "端口超出范围"},
      {"port zero", [](SaveHost& h) { h.port = 0; }, "端口不能为 0"},
      {"key without path",
       [](SaveHost& h) {
         h.auth_kind = "key";
         h.key_path = "  ";
       },
       "请选择私钥文件"},
      {"new password host without password", [](SaveHost& h) { h.password = ""; }, "请填写密码"},
  };
  for (const Case& c : cases) {
    SaveHost h = password_host();
    c.change(h);
    EXPECT_EQ(failure_of([&] { book_->save_host(h); }), c.text) << c.what;
  }
  EXPECT_TRUE(book_->list_tree().hosts.empty());
  SaveHost edge = password_host();
  edge.port = 65535;
  EXPECT_NO_THROW(book_->save_host(edge));
}

TEST_F(HostBookTest, GroupValidationAndDeletionMovesChildrenUp) {
  EXPECT_EQ(failure_of([&] { book_->save_group(std::nullopt, " \u3000\u00a0", std::nullopt); }),
            "分组名称不能为空");
  std::string top = book_->save_group(std::nullopt, "\u3000Top ", std::nullopt);
  std::string mid = book_->save_group(std::nullopt, "Mid", top);
  std::string leaf = book_->save_group(std::nullopt, "Leaf", mid);
  SaveHost h = password_host();
  h.group_id = mid;
  std::string host = book_->save_host(h);
  EXPECT_EQ(top.size(), 36u);

  book_->delete_group(mid);
  HostTree tree = book_->list_tree();
  ASSERT_EQ(tree.groups.size(), 2u);
  EXPECT_EQ(tree.groups[0].name, "Top");
  EXPECT_EQ(tree.groups[1].id, leaf);
  EXPECT_EQ(tree.groups[1].parent_id, top);
  EXPECT_EQ(tree.hosts[0].group_id, top);

  book_->delete_group(top);
  tree = book_->list_tree();
  EXPECT_EQ(tree.groups[0].parent_id, std::nullopt);
  EXPECT_EQ(tree.hosts[0].group_id, std::nullopt);
  EXPECT_EQ(failure_of([&] { book_->delete_group(top); }), "分组不存在");
  std::string listed = json::dump(json::encode(book_->list_tree()));
  EXPECT_NE(listed.find(R"("parentId":null)"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("osHint":null,"hasPassword":true,"fingerprint":null)"),
            std::string::npos)
      << listed;
}

TEST_F(HostBookTest, PasswordsAreSealedAndNeverInTheFileInTheClear) {
  const std::string password = "correct-horse-battery-staple";
  SaveHost h = password_host("web", password);
  h.key_passphrase = "passphrase-in-the-clear";
  std::string id = book_->save_host(h);

  std::string raw = file_bytes(db_file());
  EXPECT_EQ(raw.find(password), std::string::npos);
  EXPECT_EQ(raw.find("passphrase-in-the-clear"), std::string::npos);
  EXPECT_EQ(raw_value<std::int64_t>("SELECT length(nonce) FROM ssh_secrets LIMIT 1"), 12);
  EXPECT_EQ(raw_value<std::int64_t>("SELECT length(ciphertext) FROM ssh_secrets WHERE account = '" +
                                    id + "'"),
            static_cast<std::int64_t>(password.size() + 16));

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  restart();  // a new process reads the same key and decrypts
  SshConnectTarget target = book_->get_host(id);
  EXPECT_EQ(target.password, password);
  EXPECT_EQ(target.key_passphrase, "passphrase-in-the-clear");
  EXPECT_TRUE(book_->list_tree().hosts[0].has_password);
}

TEST_F(HostBookTest, DamagedSecretsAndKeysFailWithTheirTexts) {
  std::string id = book_->save_host(password_host());
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"nonce of 11 bytes",
       [&] {
         book_->with(
             [&](db::Connection& c) { c.execute("UPDATE ssh_secrets SET nonce = zeroblob(11)"); });
       },
       "SSH 密码数据已损坏"},
      {"ciphertext shorter than the tag",
       [&] {
         book_->with([&](db::Connection& c) {
           c.execute("UPDATE ssh_secrets SET nonce = zeroblob(12), ciphertext = zeroblob(5)");
         });
       },
       "无法解密 SSH 密码"},
      {"key file of 31 bytes",
       [&] {
         book_->secret_store(id, "again");
         std::ofstream(key_file(), std::ios::binary | std::ios::trunc) << std::string(31, 'k');
       },
       "SSH 密钥文件已损坏"},
  };
  for (const Case& c : cases) {
    c.damage();
    restart();
    EXPECT_EQ(failure_of([&] { book_->get_host(id); }), c.text) << c.what;
  }
  EXPECT_EQ(file_bytes(key_file()), std::string(31, 'k'));  // never replaced
}

TEST_F(HostBookTest, StalePasswordFlagsAreRepairedOnOpen) {
  std::string pw = book_->save_host(password_host("pw"));
  SaveHost key_host = password_host("key");
  key_host.auth_kind = "key";
  key_host.key_path = "/k";
  std::string key = book_->save_host(key_host);
  book_->with([&](db::Connection& c) {
    c.execute("DELETE FROM ssh_secrets");
    c.execute("INSERT INTO ssh_secrets VALUES (?1, zeroblob(12), zeroblob(16))",
              pw + ":passphrase");
    c.execute("UPDATE ssh_hosts SET has_password = 1");
  });
  restart();
  HostTree tree = book_->list_tree();
  for (const HostRow& h : tree.hosts) EXPECT_EQ(h.has_password, h.id == key) << h.name;
}

TEST_F(HostBookTest, HostsLifecycle) {
  std::string id = book_->save_host(password_host());
  // saving again without a password keeps it
  SaveHost again = password_host("renamed", "");
  again.id = id;
  EXPECT_EQ(book_->save_host(again), id);
  EXPECT_EQ(book_->get_host(id).password, "s3cret-pass");

  EXPECT_EQ(failure_of([&] { book_->set_password(id, ""); }), "密码不能为空");
  EXPECT_EQ(failure_of([&] { book_->set_password("nope", "x"); }), "主机不存在");
  EXPECT_EQ(failure_of([&] { book_->get_host("nope"); }), "主机不存在");
  book_->set_password(id, "new-pass");
  EXPECT_EQ(book_->get_host(id).password, "new-pass");

  // switching to a key drops the password
  SaveHost as_key = again;
  as_key.auth_kind = "key";
  as_key.key_path = " /home/me/.ssh/id_ed25519 ";
  book_->save_host(as_key);
  SshConnectTarget t = book_->get_host(id);
  EXPECT_EQ(t.password, std::nullopt);
  EXPECT_EQ(t.key_path, "/home/me/.ssh/id_ed25519");
  EXPECT_EQ(failure_of([&] { book_->set_password(id, "x"); }), "这台主机使用私钥登录");

  book_->set_fingerprint(id, "SHA256:abc");
  EXPECT_EQ(book_->get_host(id).fingerprint, "SHA256:abc");
  book_->set_fingerprint(id, "");
  EXPECT_EQ(book_->get_host(id).fingerprint, std::nullopt);

  SaveForward rule{std::nullopt, id, "", "dynamic", "", 1080, "x", 1};
  std::string rule_id = book_->save_forward(rule);
  EXPECT_EQ(book_->delete_host(id), std::vector<std::string>{rule_id});
  EXPECT_EQ(raw_value<std::int64_t>("SELECT COUNT(*) FROM ssh_secrets"), 0);
  EXPECT_EQ(raw_value<std::int64_t>("SELECT COUNT(*) FROM ssh_forwards"), 0);
  EXPECT_TRUE(book_->delete_host(id).empty());
}

TEST_F(HostBookTest, LoginTestTargetsTakeStoredSecretsUnlessGiven) {
  std::string id = book_->save_host(password_host());
  TestLogin form{id, " example.test ", 2222,         "deploy", "password",
                 "", std::nullopt,     std::nullopt, false};
  SshConnectTarget t = book_->load_host_for_connect(form);
  EXPECT_EQ(t.id, id);
  EXPECT_EQ(t.host, "example.test");
  EXPECT_EQ(t.port, 2222);
  EXPECT_EQ(t.password, "s3cret-pass");
  form.password = "typed";
  EXPECT_EQ(book_->load_host_for_connect(form).password, "typed");

  TestLogin bare{"", "", 0, "u", "password", std::nullopt, std::nullopt, std::nullopt, false};
  EXPECT_EQ(failure_of([&] { book_->load_host_for_connect(bare); }), "端口不能为 0");
  bare.port = 22;
  EXPECT_EQ(failure_of([&] { book_->load_host_for_connect(bare); }), "地址和用户名都不能为空");
  bare.host = "h";
  EXPECT_EQ(book_->load_host_for_connect(bare).id, std::nullopt);
  bare.host_id = "missing";
  EXPECT_EQ(failure_of([&] { book_->load_host_for_connect(bare); }), "主机不存在");
}

TEST_F(HostBookTest, ForwardRuleChecksAndDefaults) {
  struct Case {
    SaveForward rule;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{std::nullopt, "h", "", "Local", "", 0, "t", 1}, "只支持本地转发和动态转发"},
      {{std::nullopt, "h", "", "local", "", 65536, "t", 1}, "端口超出范围"},
      {{std::nullopt, "h", "", "local", "", 0, "t", 1}, "端口不能为 0"},
      {{std::nullopt, "h", "", "local", "", 80, "t", std::nullopt}, "本地转发需要目标地址和端口"},
      {{std::nullopt, "h", "", "local", "", 80, " ", 22}, "本地转发需要目标地址和端口"},
      {{std::nullopt, "h", "", "local", "", 80, std::nullopt, 0}, "端口不能为 0"},
      {{std::nullopt, "h", "", "local", "", 80, "t", 70000}, "端口超出范围"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_of([&] { book_->save_forward(c.rule); }), c.text) << c.text;

  book_->save_forward({std::nullopt, "h", " ", "local", " ", 8080, " db ", 5432});
  std::string socks = book_->save_forward({"", "h2", "", "dynamic", "", 1080, "x", 9});
  ForwardList list = book_->list_forwards([&](const std::string& id) { return id == socks; });
  ASSERT_EQ(list.forwards.size(), 2u);
  EXPECT_EQ(
      json::dump(json::encode(list.forwards[0])),
      R"({"id":")" + socks +
          R"(","hostId":"h2","name":"SOCKS 1080","kind":"dynamic","listenHost":"127.0.0.1","listenPort":1080,"targetHost":null,"targetPort":null,"running":true})");
  EXPECT_EQ(list.forwards[1].name, "本地 8080");
  EXPECT_EQ(list.forwards[1].target_host, "db");
  EXPECT_FALSE(book_->get_forward(socks).running);
  book_->delete_forward(socks);
  EXPECT_EQ(failure_of([&] { book_->get_forward(socks); }), "转发规则不存在");
}

}  // namespace
}  // namespace halcyra::ssh_client
