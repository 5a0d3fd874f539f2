#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "features/rpa/credentials.hpp"
#include "tests/features/rpa/command_fixture.hpp"
#include "tests/support/damaged_copies.hpp"
#include "tests/support/test_support.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace halcyra::rpa {
namespace {

namespace fs = std::filesystem;
using halcyra::testing::TestApp;
using json::Json;

// The file store is made the app's store up front, so no desktop keyring is touched.
class Credentials : public testing::RpaCommandTest {
 protected:
  Credentials() {
    app_.app().state_or_make<RpaCredentials>(
        app_.app(), make_file_credential_backend(app_.data_dir() / "rpa-secrets.json",
                                                 app_.data_dir() / "rpa-secret.key"));
  }
  RpaCredentials& credentials() { return RpaCredentials::of(app_.app()); }
  fs::path names_file() { return app_.data_dir() / "rpa" / "credentials.json"; }
  std::string read_failure(const std::string& name) {
    try {
      credentials().read_secret(name);
    } catch (const util::Error& e) {
      return e.what();
    }
    return "(read)";
  }
  Json list() {
    return value_of("rpa_list_credentials");
  }

};

TEST_F(Credentials, SetListReadDelete) {
  EXPECT_EQ(list(), Json::array());
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", " erp_login "}, {"secret", "  "}}).ok);
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", "a-1"}, {"secret", "pw1"}}).ok);
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", "a-1"}, {"secret", "pw2"}}).ok);
  EXPECT_EQ(list(), Json::array({"a-1", "erp_login"}));
  EXPECT_EQ(util::read_file(names_file()), "[\n  \"erp_login\",\n  \"a-1\"\n]");
  EXPECT_EQ(credentials().read_secret("erp_login"), "  ");
  EXPECT_EQ(credentials().read_secret("a-1"), "pw2");
  // Secrets are sealed at rest and never written into the name list.
  std::string stored = util::read_file(app_.data_dir() / "rpa-secrets.json");
  EXPECT_EQ(stored.find("pw2"), std::string::npos);
  EXPECT_NE(stored.find("a-1.Ferrowind RPA"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((app_.data_dir() / "rpa-secrets.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_TRUE(app_.invoke("rpa_delete_credential", {{"name", "a-1"}}).ok);
  EXPECT_EQ(list(), Json::array({"erp_login"}));
  EXPECT_EQ(read_failure("a-1"), "读取凭据「a-1」失败：No matching entry found in secure storage");
  EXPECT_EQ(error_of("rpa_delete_credential", {{"name", "a-1"}}),
            "删除系统凭据失败：No matching entry found in secure storage");
}

TEST_F(Credentials, NameAndSecretRules) {
  const std::string name_error = "凭据名称只能包含字母、数字、下划线和连字符，且长度为 1 到 80";
  for (std::string bad : {std::string(""), std::string("  "), std::string("a.b"), std::string("a b"),
                          std::string("凭据"), std::string(81, 'a')})
    EXPECT_EQ(error_of("rpa_set_credential", {{"name", bad}, {"secret", ""}}), name_error) << bad;
  EXPECT_TRUE(app_.invoke("rpa_set_credential", {{"name", std::string(80, 'a')}, {"secret", "x"}}).ok);
  EXPECT_EQ(error_of("rpa_set_credential", {{"name", "ok"}, {"secret", ""}}), "凭据内容不能为空");

  EXPECT_TRUE(app_.invoke("rpa_set_credential", {{"name", "long"}, {"secret", std::string(1280, 'x')}}).ok);
  const std::string too_long =
      "保存到系统凭据库失败：Attribute 'password encoded as UTF-16' is longer than platform limit "
      "of 2560 chars";
  EXPECT_EQ(error_of("rpa_set_credential", {{"name", "long"}, {"secret", std::string(1281, 'x')}}), too_long);
  // A character beyond the Basic Multilingual Plane counts as two units.
  std::string astral;
  for (int i = 0; i < 641; ++i) astral += "\U0001F600";
  EXPECT_EQ(error_of("rpa_set_credential", {{"name", "long"}, {"secret", astral}}), too_long);
  EXPECT_EQ(credentials().read_secret("long"), std::string(1280, 'x'));
}

TEST_F(Credentials, HandEditedListAndBrokenList) {
  fs::create_directories(names_file().parent_path());
  util::write_file(names_file(), R"(["b","a","b"])");
  EXPECT_EQ(list(), Json::array({"a", "b"}));
  EXPECT_EQ(util::read_file(names_file()), R"(["b","a","b"])");

  // A list or a secret file that cannot be read (not a list, cut short by a crash) is kept
  // aside under a name of its own and read as empty: saving works again.
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", "kept"}, {"secret", "s"}}).ok);
  const fs::path secrets = app_.data_dir() / "rpa-secrets.json";
  struct Case {
    fs::path file;
    std::string bytes;
  };
  const Case cases[] = {{names_file(), R"({"a":1})"},
                        {names_file(), "[\n  \"a\",\n  \"b"},
                        {secrets, util::read_file(secrets).substr(0, 20)},
                        {secrets, "[]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string() + " " + c.bytes);
    const std::size_t before = halcyra::testing::damaged_copies(c.file).size();
    util::write_file(c.file, c.bytes);
    ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", "new"}, {"secret", "s2"}}).ok);
    EXPECT_EQ(credentials().read_secret("new"), "s2");
    EXPECT_NE(json::dump(list()).find("\"new\""), std::string::npos);
    const auto copies = halcyra::testing::damaged_copies(c.file);
    ASSERT_EQ(copies.size(), before + 1);
    EXPECT_EQ(util::read_file(copies.back()), c.bytes);
  }
}

// Makes the list file hold `text` and then immutable: it reads as that list, but neither a
// write in place nor a rename over it can change it (root included), so every write of the
// list fails. Where the file system has no such flag, the test is skipped.
class UnwritableList {
 public:
  explicit UnwritableList(fs::path file) : file_(std::move(file)) {}
  ~UnwritableList() { set_immutable(false); }
  bool serve(const std::string& text) {
    set_immutable(false);
    util::write_file(file_, text);
    return set_immutable(true);
  }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  fs::path file_;
};

TEST_F(Credentials, AFailedListWriteUndoesTheStoreChange) {
  ASSERT_TRUE(app_.invoke("rpa_set_credential", {{"name", "kept"}, {"secret", "old"}}).ok);
  UnwritableList unwritable(names_file());
  if (!unwritable.serve(R"(["kept"])")) GTEST_SKIP() << "no immutable files on this file system";
  EXPECT_EQ(error_of("rpa_set_credential", {{"name", "fresh"}, {"secret", "s"}}).rfind("保存凭据目录失败：", 0), 0u);
  EXPECT_EQ(read_failure("fresh"), "读取凭据「fresh」失败：No matching entry found in secure storage");

  unwritable.serve(R"(["kept"])");
  EXPECT_EQ(error_of("rpa_delete_credential", {{"name", "kept"}}).rfind("保存凭据目录失败：", 0), 0u);
  EXPECT_EQ(credentials().read_secret("kept"), "old");
  unwritable.serve(R"(["kept"])");
  EXPECT_EQ(list(), Json::array({"kept"}));
}

}  // namespace
}  // namespace halcyra::rpa
