// SFTP against OpenSSH set up as servers are: FSETSTAT refused (`internal-sftp -P fsetstat`) or
// an allow list without SETSTAT and FSETSTAT, one session per connection, a ForceCommand, a full
// disk; remote names that are not UTF-8 beside their look-alikes; files that report no size.
// Files of other owners are made as root, so most of these tests need root.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/ssh_client/sftp.hpp"
#include "tests/features/ssh_client/support/own_sshd.hpp"
#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/full_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAllowListWithoutSetstat =
    "open,close,read,write,lstat,stat,fstat,opendir,readdir,realpath,rename,remove,mkdir,rmdir,"
    "posix-rename";

std::string mode_and_owner(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "(none)";
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                st.st_uid, st.st_gid);
  return text;
}

class SftpServers : public SshRemoteCommands {
 protected:
  void SetUp() override {
    SshRemoteCommands::SetUp();
    if (IsSkipped()) return;
    dir_ = remote_dir() + "-servers";
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
    if (const passwd* login = ::getpwnam(env_["SSH_TEST_USER"].c_str())) {
      uid_ = login->pw_uid;
      gid_ = login->pw_gid;
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool root() const { return ::geteuid() == 0; }
  // A folder the login owns.
  fs::path folder(const std::string& name) {
    const fs::path path = fs::path(dir_) / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), 0755);
    EXPECT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    return path;
  }
  // The test sshd's host book entry for a server of the test's own.
  std::string save_host(const testing::OwnSshd& server) {
    json::Json host = testing::ssh_test_saved_host(env_);
    host["port"] = server.port();
    host["name"] = "own " + std::to_string(server.port());
    auto saved = app_.invoke("ssh_save_host", {{"host", host}});
    EXPECT_TRUE(saved.ok) << saved.error;
    return saved.ok ? saved.value.get<std::string>() : "";
  }
  InvokeResult upload(const std::string& host, const fs::path& local, const std::string& remote) {
    return app_.invoke("ssh_sftp_upload",
                       {{"hostId", host}, {"localPath", local.string()}, {"remotePath", remote}});
  }
  InvokeResult download(const std::string& host, const std::string& remote, const fs::path& local) {
    return app_.invoke("ssh_sftp_download",
                       {{"hostId", host}, {"remotePath", remote}, {"localPath", local.string()}});
  }
  // The next session to the server: the workers closed, then a listing.
  void next_session(const std::string& host, const fs::path& at) {
    SftpWorkers::of(app_.app()).close_all();
    auto listing = app_.invoke("ssh_sftp_list", {{"hostId", host}, {"path", at.string()}});
    EXPECT_TRUE(listing.ok) << listing.error;
  }
  // OpenSSH's client doing the same upload on the server of that port: true when it succeeded.
  bool sftp_put(std::uint16_t port, const fs::path& local, const fs::path& remote) {
    const fs::path batch = local_.path() / "batch";
    testing::write_file(batch, "put " + local.string() + " " + remote.string() + "\n");
    const std::string command =
        "sftp -q -b " + batch.string() + " -i " + env_["SSH_TEST_ED25519_KEY"] + " -P " +
        std::to_string(port) +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
        env_["SSH_TEST_USER"] + "@" + env_["SSH_TEST_HOST"] + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  testing::TempDir local_;
};

// On a server that refuses FSETSTAT, and on one whose allow list has neither SETSTAT nor
// FSETSTAT, every upload leaves the remote file its older or its newer bytes, after the upload
// and after the next session: the login's own file through the temporary with its mode given at
// OPEN, another owner's file written in place (cut, where it was longer, by the whole content
// written again with TRUNC), a failure part-way put back at once; each as `sftp put` leaves it
// where that succeeds. Where neither the mode nor the owner could be kept (a root-owned file
// the login may not write, in the login's folder), the upload says which road it took.
TEST_F(SftpServers, UploadsStayWholeWhereTheServerRefusesFsetstat) {
  if (!root()) GTEST_SKIP() << "needs root to make files of other owners";
  if (std::system("command -v sftp >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no OpenSSH sftp client to compare with";
  struct Server {
    const char* what;
    std::string subsystem;
  };
  const Server servers[] = {
      {"-P fsetstat", "Subsystem sftp internal-sftp -P fsetstat"},
      {"-p without setstat", std::string("Subsystem sftp internal-sftp -p ") + kAllowListWithoutSetstat},
  };
  struct Case {
    const char* what;
    unsigned mode;
    bool root_file;
    std::string older, newer;
    bool put_succeeds;  // `sftp put` writes it too
  };
  const std::string long_older = "older content, " + std::string(100000, 'o') + "\n";
  const Case cases[] = {
      {"the login's 0640 file", 0640, false, "older text here\n",
       "new content, longer than the older one\n", true},
      {"root's 0666 file, the new content shorter", 0666, true, long_older, "short and new\n", true},
      {"root's 0666 file, the new content longer", 0666, true, "older\n",
       "newer, " + std::string(200000, 'n') + "\n", true},
      {"root's 0644 file in the login's folder", 0644, true, "older\n", "new bytes\n", false},
  };
  int n = 0;
  for (const Server& s : servers) {
    SCOPED_TRACE(s.what);
    testing::TempDir own;
    testing::OwnSshd server(own.path(), env_["SSH_TEST_SSHD_CONFIG"], [&](std::string& line) {
      if (line.rfind("Subsystem", 0) == 0) line = s.subsystem;
    });
    server.start();
    const std::string host = save_host(server);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const fs::path source = local_.path() / ("new-" + std::to_string(n));
      testing::write_file(source, c.newer);
      std::vector<fs::path> twins;
      for (const char* side : {"-ours", "-put"}) {
        const fs::path file = folder("case-" + std::to_string(n) + side) / "app.conf";
        testing::write_file(file, c.older);
        ASSERT_EQ(::chown(file.c_str(), c.root_file ? 0 : uid_, c.root_file ? 0 : gid_), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        twins.push_back(file);
      }
      ++n;
      const std::string was = mode_and_owner(twins[0]);
      auto ours = upload(host, source, twins[0].string());
      ASSERT_TRUE(ours.ok) << ours.error;
      EXPECT_EQ(testing::read_file(twins[0]), c.newer);
      if (c.put_succeeds) {
        EXPECT_TRUE(ours.value.is_null()) << ours.value.dump();
        EXPECT_EQ(mode_and_owner(twins[0]), was);
        ASSERT_TRUE(sftp_put(server.port(), source, twins[1]));
        EXPECT_EQ(testing::read_file(twins[1]), c.newer);
        EXPECT_EQ(mode_and_owner(twins[1]), was);
      } else {
        // Replaced through the temporary: the mode given at OPEN, the login as its owner, and
        // the answer says so.
        ASSERT_TRUE(ours.value.is_string()) << ours.value.dump();
        EXPECT_NE(ours.value.get<std::string>().find("已通过临时文件替换 " + twins[0].string()),
                  std::string::npos);
        EXPECT_NE(ours.value.get<std::string>().find("属主和属组未能保留"), std::string::npos);
        EXPECT_EQ(mode_and_owner(twins[0]),
                  "0644 " + std::to_string(uid_) + ":" + std::to_string(gid_));
      }
      next_session(host, twins[0].parent_path());
      EXPECT_EQ(testing::read_file(twins[0]), c.newer);
      EXPECT_EQ(testing::names_in(twins[0].parent_path()).size(), 1u);
    }

    // In place, failing part-way (the local file changes while it is sent): the older content
    // is back at once, with no SETSTAT, and stays so after the next session.
    const fs::path target = folder("failing-" + std::to_string(n)) / "team.conf";
    const std::string older = "the team's older content, " + std::string(70000, 'o') + "\n";
    testing::write_file(target, older);
    ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    const fs::path growing = local_.path() / "growing.bin";
    testing::write_file(growing, std::string(16u << 20, 'n'));
    std::atomic<bool> over{false};
    std::thread changer([&] {
      while (!over) {
        std::ofstream(growing, std::ios::binary | std::ios::app) << "x";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    auto failed = upload(host, growing, target.string());
    over = true;
    changer.join();
    EXPECT_EQ(failed.error, "上传中途失败，远程文件已恢复原内容: 本地文件在传输中被修改");
    EXPECT_EQ(testing::read_file(target), older);
    next_session(host, target.parent_path());
    EXPECT_EQ(testing::read_file(target), older);
    EXPECT_EQ(mode_and_owner(target), "0666 0:0");
    SftpWorkers::of(app_.app()).close_all();
  }
}

// A read-only server (`internal-sftp -R`) refuses an upload cleanly, the older file as it
// was and nothing left beside it, as it refuses `sftp put`; in a chroot (`ChrootDirectory`,
// paths the server's own) an upload over the login's 0640 file and one written in place over
// root's file are whole with their modes kept, and a name that is not UTF-8 is listed and
// downloaded by its bytes.
TEST_F(SftpServers, AReadOnlyServerRefusesCleanlyAndAChrootKeepsUploadsWhole) {
  if (!root()) GTEST_SKIP() << "needs root for files of other owners and a chroot";
  const fs::path source = local_.path() / "new.conf";
  testing::write_file(source, "new content, longer than the older one\n");
  {
    SCOPED_TRACE("-R");
    testing::TempDir own;
    testing::OwnSshd server(own.path(), env_["SSH_TEST_SSHD_CONFIG"], [](std::string& line) {
      if (line.rfind("Subsystem", 0) == 0) line = "Subsystem sftp internal-sftp -R";
    });
    server.start();
    const std::string host = save_host(server);
    for (const char* name : {"app.conf", "put.conf"}) {
      const fs::path file = folder("read-only") / name;
      testing::write_file(file, "older text here\n");
      ASSERT_EQ(::chown(file.c_str(), uid_, gid_), 0);
      ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    }
    const fs::path file = fs::path(dir_) / "read-only" / "app.conf";
    auto up = upload(host, source, file.string());
    EXPECT_FALSE(up.ok);
    EXPECT_EQ(up.error.rfind("Permission denied", 0), 0u) << up.error;
    EXPECT_FALSE(sftp_put(server.port(), source, file.parent_path() / "put.conf"));
    EXPECT_EQ(testing::read_file(file), "older text here\n");
    EXPECT_EQ(mode_and_owner(file), "0640 " + std::to_string(uid_) + ":" + std::to_string(gid_));
    EXPECT_EQ(testing::names_in(file.parent_path()).size(), 2u);
  }
  SCOPED_TRACE("a chroot");
  // Every folder on the way to a chroot is root's and written by no one else.
  std::mt19937_64 draw(std::random_device{}());
  const fs::path jail = "/var/lib/halcyra-sftp-chroot-" + std::to_string(draw());
  fs::create_directories(jail / "home");
  ::chmod(jail.c_str(), 0755);
  ASSERT_EQ(::chown((jail / "home").c_str(), uid_, gid_), 0);
  struct Cleanup {
    fs::path jail;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(jail, ec);
    }
  } cleanup{jail};
  testing::write_file(jail / "home" / "app.conf", "older text here\n");
  ASSERT_EQ(::chown((jail / "home" / "app.conf").c_str(), uid_, gid_), 0);
  ASSERT_EQ(::chmod((jail / "home" / "app.conf").c_str(), 0640), 0);
  testing::write_file(jail / "home" / "team.conf", "root's older content, longer than the new\n");
  ASSERT_EQ(::chmod((jail / "home" / "team.conf").c_str(), 0666), 0);
  testing::write_file(jail / "home" / "caf\xe9.txt", "latin-1\n");
  testing::TempDir own;
  testing::OwnSshd server(own.path(), env_["SSH_TEST_SSHD_CONFIG"], {},
                          "ChrootDirectory " + jail.string());
  server.start();
  const std::string host = save_host(server);
  auto up = upload(host, source, "/home/app.conf");
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(testing::read_file(jail / "home" / "app.conf"), "new content, longer than the older one\n");
  EXPECT_EQ(mode_and_owner(jail / "home" / "app.conf"),
            "0640 " + std::to_string(uid_) + ":" + std::to_string(gid_));
  const fs::path shorter = local_.path() / "short.conf";
  testing::write_file(shorter, "short\n");
  auto in_place = upload(host, shorter, "/home/team.conf");
  ASSERT_TRUE(in_place.ok) << in_place.error;
  EXPECT_EQ(testing::read_file(jail / "home" / "team.conf"), "short\n");
  EXPECT_EQ(mode_and_owner(jail / "home" / "team.conf"), "0666 0:0");
  next_session(host, "/home");
  EXPECT_EQ(testing::read_file(jail / "home" / "team.conf"), "short\n");
  auto listing = app_.invoke("ssh_sftp_list", {{"hostId", host}, {"path", "/home"}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::vector<std::string> paths;
  for (const json::Json& e : listing.value["entries"]) paths.push_back(e["path"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/app.conf", "/home/caf\\xe9.txt", "/home/team.conf"}));
  auto got = download(host, "/home/caf\\xe9.txt", local_.path() / "got");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(testing::read_file(local_.path() / "got"), "latin-1\n");
  SftpWorkers::of(app_.app()).close_all();
}

// The display form of remote names: valid UTF-8 as it is, other bytes as "\xhh", a valid name's
// own "\xhh" kept apart; each form read back as the bytes it came from.
TEST(SftpNames, EveryNameHasADisplayFormOfItsOwnThatReadsBackAsItsBytes) {
  struct Case {
    std::string bytes, shown;
  };
  const Case cases[] = {
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"caf\xe9.txt", "caf\\xe9.txt"},
      {"caf\xef\xbf\xbd.txt", "caf\xef\xbf\xbd.txt"},
      {"lit\\xe9.txt", "lit\\x5cxe9.txt"},
      {"lit\\x41 and back\\slash", "lit\\x41 and back\\slash"},
      {"\\\xff", "\\\\xff"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate's bytes are not UTF-8
      {"/srv/d\xff/x\xfe", "/srv/d\\xff/x\\xfe"},
  };
  std::vector<std::string> forms;
  for (const Case& c : cases) {
    EXPECT_EQ(util::shown_name(c.bytes), c.shown) << c.shown;
    EXPECT_EQ(util::name_from_shown(c.shown), c.bytes) << c.shown;
    forms.push_back(util::shown_name(c.bytes));
  }
  std::sort(forms.begin(), forms.end());
  EXPECT_EQ(std::adjacent_find(forms.begin(), forms.end()), forms.end());
}

// A folder holding "caf\xe9.txt" (not UTF-8), "caf\ufffd.txt" and a valid name spelling
// "\xe9" itself lists three entries with three paths; each download gives its own bytes, and a
// rename, a removal, a folder made and uploads reach exactly the entry named.
TEST_F(SftpServers, NamesThatAreNotUtf8AreReachedByTheirOwnBytes) {
  const fs::path at = fs::path(dir_) / "twins";
  fs::create_directories(at);
  ::chmod(at.c_str(), 0777);
  const std::string latin = "caf\xe9.txt", replacement = "caf\xef\xbf\xbd.txt", literal = "caf\\xe9.txt";
  testing::write_file(at / latin, "the latin-1 one\n");
  testing::write_file(at / replacement, "the one with U+FFFD\n");
  testing::write_file(at / literal, "the one that spells it\n");
  for (const std::string& name : {latin, replacement, literal}) ::chmod((at / name).c_str(), 0666);

  auto listing = app_.invoke("ssh_sftp_list", {{"hostId", host_id_}, {"path", at.string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::vector<std::string> names, paths;
  for (const json::Json& e : listing.value["entries"]) {
    names.push_back(e["name"].get<std::string>());
    paths.push_back(e["path"].get<std::string>());
  }
  std::vector<std::string> sorted_names = names;
  std::sort(sorted_names.begin(), sorted_names.end());
  EXPECT_EQ(sorted_names, (std::vector<std::string>{"caf\\x5cxe9.txt", "caf\\xe9.txt",
                                                    "caf\xef\xbf\xbd.txt"}));
  std::vector<std::string> unique = paths;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_EQ(unique.size(), 3u);
  // Each path, as listed, downloads its own bytes.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path local = local_.path() / ("got-" + std::to_string(i));
    auto got = download(host_id_, paths[i], local);
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(testing::read_file(local), testing::read_file(at / util::name_from_shown(names[i])))
        << names[i];
  }
  const std::string latin_path = (at / "caf\\xe9.txt").string();
  EXPECT_EQ(testing::read_file(local_.path() /
                               ("got-" + std::to_string(std::find(paths.begin(), paths.end(),
                                                                  latin_path) -
                                                        paths.begin()))),
            "the latin-1 one\n");

  // A rename and a removal reach the entry listed, never its look-alike.
  auto renamed = app_.invoke("ssh_sftp_rename", {{"hostId", host_id_},
                                                 {"from", latin_path},
                                                 {"to", (at / "caf\\xe9-renamed.txt").string()}});
  ASSERT_TRUE(renamed.ok) << renamed.error;
  EXPECT_EQ(testing::read_file(at / "caf\xe9-renamed.txt"), "the latin-1 one\n");
  EXPECT_EQ(testing::read_file(at / replacement), "the one with U+FFFD\n");
  auto removed = app_.invoke("ssh_sftp_remove",
                             {{"hostId", host_id_}, {"path", (at / "caf\\xe9-renamed.txt").string()}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(fs::exists(at / "caf\xe9-renamed.txt"));
  EXPECT_TRUE(fs::exists(at / replacement));
  EXPECT_TRUE(fs::exists(at / literal));

  // A folder made and a file uploaded under names given in the display form get those bytes; a
  // local folder's name that is not UTF-8 is uploaded as its bytes, and downloaded back so.
  auto made = app_.invoke("ssh_sftp_mkdir", {{"hostId", host_id_}, {"path", (at / "d\\xff").string()}});
  ASSERT_TRUE(made.ok) << made.error;
  EXPECT_TRUE(fs::is_directory(at / "d\xff"));
  const fs::path source = local_.path() / "tree";
  fs::create_directories(source);
  testing::write_file(source / "n\xfd.txt", "local bytes\n");
  auto up = upload(host_id_, source, (at / "d\\xff" / "tree").string());
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(testing::read_file(at / "d\xff" / "tree" / "n\xfd.txt"), "local bytes\n");
  auto back = download(host_id_, (at / "d\\xff").string(), local_.path() / "back");
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(testing::read_file(local_.path() / "back" / "tree" / "n\xfd.txt"), "local bytes\n");
}

// A file that reports size 0 but has content (/proc/version: the test sshd runs on this
// machine) is read to its end.
TEST_F(SftpServers, AFileThatReportsNoSizeIsDownloadedToItsEnd) {
  const fs::path local = local_.path() / "version";
  auto got = download(host_id_, "/proc/version", local);
  ASSERT_TRUE(got.ok) << got.error;
  std::ifstream in("/proc/version");
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_FALSE(expected.str().empty());
  EXPECT_EQ(testing::read_file(local), expected.str());
}

// Each failure said as what it is: an upload onto a link loop, a second channel the server's
// MaxSessions refuses, a server that runs a ForceCommand instead of SFTP, a full remote disk.
TEST_F(SftpServers, EachServerFailureIsSaidAsWhatItIs) {
  const fs::path source = local_.path() / "new.conf";
  testing::write_file(source, "new bytes\n");
  {
    SCOPED_TRACE("a link loop");
    const fs::path at = fs::path(dir_) / "loop";
    fs::create_directories(at);
    fs::create_symlink("b.conf", at / "a.conf");
    fs::create_symlink("a.conf", at / "b.conf");
    EXPECT_EQ(upload(host_id_, source, (at / "a.conf").string()).error,
              "远程链接成环，指不到任何文件: " + (at / "a.conf").string());
    fs::create_symlink("missing.conf", at / "dangling.conf");
    EXPECT_EQ(upload(host_id_, source, (at / "dangling.conf").string()).error,
              "远程链接指向的文件不存在: " + (at / "dangling.conf").string());
  }
  {
    SCOPED_TRACE("MaxSessions 1");
    testing::TempDir own;
    testing::OwnSshd server(
        own.path(), env_["SSH_TEST_SSHD_CONFIG"],
        [](std::string& line) {
          if (line.rfind("MaxSessions", 0) == 0) line = "MaxSessions 1";
        });
    server.start();
    const std::string host = save_host(server);
    json::Json open = {{"sessionId", "one-session"}, {"hostId", host}, {"cols", 80},
                       {"rows", 24},                 {"pixelWidth", 0}, {"pixelHeight", 0}};
    ASSERT_TRUE(app_.invoke("ssh_open_shell", open).ok);
    auto listing = app_.invoke(
        "ssh_sftp_list", {{"hostId", host}, {"path", "/tmp"}, {"sessionId", "one-session"}});
    EXPECT_FALSE(listing.ok);
    EXPECT_EQ(listing.error.rfind("服务器不允许在这个连接上再开一个会话通道（可能已达 MaxSessions 上限）", 0), 0u)
        << listing.error;
    app_.invoke("ssh_shell_close", {{"sessionId", "one-session"}});
  }
  {
    SCOPED_TRACE("a ForceCommand");
    testing::TempDir own;
    testing::OwnSshd server(own.path(), env_["SSH_TEST_SSHD_CONFIG"], {},
                            "ForceCommand echo This account is restricted");
    server.start();
    const std::string host = save_host(server);
    auto listing = app_.invoke("ssh_sftp_list", {{"hostId", host}, {"path", "/tmp"}});
    EXPECT_FALSE(listing.ok);
    EXPECT_EQ(listing.error.rfind("SFTP 初始化失败: 服务器在 SFTP 通道上运行的不是 SFTP", 0), 0u)
        << listing.error;
  }
  if (!root()) GTEST_SKIP() << "needs root for a full disk of the server's own";
  SCOPED_TRACE("a full remote disk");
  const fs::path small = fs::path(dir_) / "small";
  fs::create_directories(small);
  const fs::path big = local_.path() / "big.bin";
  testing::write_file(big, std::string(2u << 20, 'b'));
  const json::Json saved = testing::ssh_test_saved_host(env_);
  const std::string config = env_["SSH_TEST_SSHD_CONFIG"];
  const std::string said = testing::run_on_own_tmpfs(small, "512k", [&]() -> std::string {
    ::chmod(small.c_str(), 01777);
    // The server in this mount namespace sees the small disk.
    testing::TempDir own;
    testing::OwnSshd server(own.path(), config);
    server.start();
    TestApp app;
    json::Json host = saved;
    host["port"] = server.port();
    auto id = app.invoke("ssh_save_host", {{"host", host}});
    if (!id.ok) return "save: " + id.error;
    auto up = app.invoke("ssh_sftp_upload", {{"hostId", id.value.get<std::string>()},
                                             {"localPath", big.string()},
                                             {"remotePath", (small / "big.bin").string()}});
    std::string left;
    for (const std::string& name : testing::names_in(small)) left += " " + name;
    SftpWorkers::of(app.app()).close_all();
    return (up.ok ? std::string("ok") : up.error) + "|left:" + left;
  });
  if (said.rfind(testing::kNoPrivateMount, 0) == 0) GTEST_SKIP() << said;
  EXPECT_EQ(said.rfind("远程磁盘已满（剩余 ", 0), 0u) << said;
  EXPECT_NE(said.find((small / "big.bin").string() + ": Failure"), std::string::npos) << said;
  // Its temporary went with the failure.
  EXPECT_EQ(said.substr(said.find("|left:")), "|left:") << said;
}

}  // namespace
}  // namespace halcyra::ssh_client
