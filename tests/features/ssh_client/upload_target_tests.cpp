// An upload over a remote file keeps what the file was, as OpenSSH's `sftp put` leaves it: a
// link followed to the file it names, the file's mode, owner and group kept, and a file the
// login may write never refused for a folder it may not add to. Files of other owners are
// made as root, so these tests need root.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/features/ssh_client/support/remote_commands_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace halcyra::ssh_client {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Owned {
  unsigned mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owned&) const = default;
};

Owned owned(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::string describe(const Owned& o) {
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", o.mode, o.uid, o.gid);
  return text;
}

class SftpUploadTargets : public SshRemoteCommands {
 protected:
  void SetUp() override {
    SshRemoteCommands::SetUp();
    if (IsSkipped()) return;
    login_ = ::getpwnam(env_["SSH_TEST_USER"].c_str());
    if (::geteuid() != 0 || !login_) GTEST_SKIP() << "needs root to make files of other owners";
    if (std::system("command -v sftp >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no OpenSSH sftp client to compare with";
    uid_ = login_->pw_uid;
    gid_ = login_->pw_gid;
    dir_ = remote_dir() + "-targets";
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // A folder of the test's, owned by the login or by root.
  fs::path folder(const std::string& name, bool root_owned) {
    fs::path path = fs::path(dir_) / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), 0755);
    if (!root_owned) {
      EXPECT_EQ(::chown(path.c_str(), uid_, gid_), 0);
    }
    return path;
  }
  InvokeResult upload(const fs::path& local, const fs::path& remote) {
    return app_.invoke("ssh_sftp_upload", {{"hostId", host_id_},
                                           {"localPath", local.string()},
                                           {"remotePath", remote.string()}});
  }
  // What OpenSSH's client does with the same upload: true when it succeeded.
  bool sftp_put(const fs::path& local, const fs::path& remote) {
    const fs::path batch = local_.path() / "batch";
    write_text(batch, "put " + local.string() + " " + remote.string() + "\n");
    const std::string command =
        "sftp -q -b " + batch.string() + " -i " + env_["SSH_TEST_ED25519_KEY"] + " -P " +
        env_["SSH_TEST_PORT"] +
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes " +
        env_["SSH_TEST_USER"] + "@" + env_["SSH_TEST_HOST"] + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  }

  const passwd* login_ = nullptr;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string dir_;
  testing::TempDir local_;
};

// Each older file as the upload leaves it, beside a twin that `sftp put` wrote over: the same
// bytes, mode, owner and group, and those the file had.
TEST_F(SftpUploadTargets, AnUploadKeepsTheFilesModeOwnerAndGroupAsSftpPutDoes) {
  struct Case {
    const char* what;
    unsigned mode;
    bool root_file;     // owned by root:root, else by the login
    bool group_100;     // of group 100 (the login is no member of it)
    bool root_folder;   // in a folder owned by root (0755), where the login adds no file
  };
  const Case cases[] = {
      {"0666 root:root", 0666, true, false, false},
      {"0664 of group 100", 0664, false, true, false},
      {"0666 of the login, under its umask", 0666, false, false, false},
      {"0640 of the login", 0640, false, false, false},
      {"0644 of the login in a root-owned folder", 0644, false, false, true},
  };
  const fs::path source = local_.path() / "new.conf";
  write_text(source, "new bytes\n");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "case-" + std::to_string(n++);
    std::vector<fs::path> twins;
    for (const char* side : {"-ours", "-put"}) {
      fs::path file = folder(name + side, c.root_folder) / "app.conf";
      write_text(file, "older content, longer than the new\n");
      ASSERT_EQ(::chown(file.c_str(), c.root_file ? 0 : uid_,
                        c.root_file ? 0 : (c.group_100 ? 100 : gid_)),
                0);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      twins.push_back(file);
    }
    const Owned was = owned(twins[0]);
    auto ours = upload(source, twins[0]);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(sftp_put(source, twins[1]));
    EXPECT_EQ(slurp(twins[0]), "new bytes\n");
    EXPECT_EQ(slurp(twins[1]), "new bytes\n");
    EXPECT_EQ(describe(owned(twins[0])), describe(owned(twins[1])));
    EXPECT_EQ(describe(owned(twins[0])), describe(was));
    // No temporary stays beside it.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(twins[0].parent_path())) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u);
  }
}

// A link is followed to the file it names, which gets the new bytes while the link stays; a
// link that names nothing, or a folder, is refused with its own text and nothing changes.
TEST_F(SftpUploadTargets, AnUploadThroughALinkReplacesTheFileItNames) {
  const fs::path source = local_.path() / "new.conf";
  write_text(source, "new bytes\n");
  const fs::path mine = folder("links", false);
  write_text(mine / "shared.conf", "shared, older\n");
  ASSERT_EQ(::chown((mine / "shared.conf").c_str(), uid_, gid_), 0);
  fs::create_symlink("shared.conf", mine / "app.conf");
  auto up = upload(source, mine / "app.conf");
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_TRUE(fs::is_symlink(mine / "app.conf"));
  EXPECT_EQ(fs::read_symlink(mine / "app.conf"), "shared.conf");
  EXPECT_EQ(slurp(mine / "shared.conf"), "new bytes\n");
  // sftp put leaves the same.
  const fs::path put = folder("links-put", false);
  write_text(put / "shared.conf", "shared, older\n");
  ASSERT_EQ(::chown((put / "shared.conf").c_str(), uid_, gid_), 0);
  fs::create_symlink("shared.conf", put / "app.conf");
  ASSERT_TRUE(sftp_put(source, put / "app.conf"));
  EXPECT_TRUE(fs::is_symlink(put / "app.conf"));
  EXPECT_EQ(slurp(put / "shared.conf"), "new bytes\n");

  fs::create_symlink("missing.conf", mine / "dangling.conf");
  EXPECT_EQ(upload(source, mine / "dangling.conf").error,
            "远程链接指向的文件不存在: " + (mine / "dangling.conf").string());
  EXPECT_FALSE(fs::exists(mine / "missing.conf"));
  fs::create_directory(mine / "sub");
  fs::create_symlink("sub", mine / "to-folder.conf");
  EXPECT_EQ(upload(source, mine / "to-folder.conf").error,
            "远程链接指向的不是普通文件: " + (mine / "to-folder.conf").string());
  EXPECT_TRUE(fs::is_empty(mine / "sub"));
}

// A new file in a folder the login may not add to is refused once, with its path, as the
// server refuses `sftp put`.
TEST_F(SftpUploadTargets, ARefusedUploadSaysPermissionDeniedOnceWithThePath) {
  const fs::path source = local_.path() / "new.conf";
  write_text(source, "new bytes\n");
  const fs::path locked = folder("locked", true);
  auto refused = upload(source, locked / "new.conf");
  EXPECT_EQ(refused.error, "Permission denied: " + (locked / "new.conf").string());
  EXPECT_FALSE(sftp_put(source, locked / "new.conf"));
  EXPECT_TRUE(fs::is_empty(locked));
}

// An upload written in place that fails part-way (its local file changes while it is sent)
// puts the older content back and says so; it never answers success with a half file.
TEST_F(SftpUploadTargets, AnInPlaceUploadThatFailsPartWayPutsTheOlderContentBack) {
  const fs::path mine = folder("in-place", false);
  const fs::path target = mine / "team.conf";
  write_text(target, "the team's older content\n");
  ASSERT_EQ(::chown(target.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  const fs::path source = local_.path() / "big.bin";
  write_text(source, std::string(16u << 20, 'n'));
  std::atomic<bool> over{false};
  std::thread changer([&] {
    while (!over) {
      std::ofstream(source, std::ios::binary | std::ios::app) << "x";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto up = upload(source, target);
  over = true;
  changer.join();
  EXPECT_EQ(up.error, "上传中途失败，远程文件已恢复原内容: 本地文件在传输中被修改");
  EXPECT_EQ(slurp(target), "the team's older content\n");
  EXPECT_EQ(describe(owned(target)), describe(Owned{0666, 0, 0}));
}

}  // namespace
}  // namespace halcyra::ssh_client
