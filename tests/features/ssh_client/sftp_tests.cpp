// SFTP downloads against the test sshd: the ranges one session reads and what it hands back
// when reading fails, and a large download shared with a partner session, whole even when the
// partner's connection breaks in the middle.
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "features/ssh_client/commands.hpp"
#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp.hpp"
#include "json/json.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/area_app.hpp"
#include "tests/support/file_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_in;
using testing::TempDir;

std::string remote_dir() {
  std::mt19937_64 random(std::random_device{}());
  return "/tmp/halcyra-sftp-" + std::to_string(random());
}

std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

// The byte ranges [from, to) of a file that some calls covered, merged.
class Coverage {
 public:
  void add(std::uint64_t from, std::uint64_t to) {
    if (from < to) parts_.push_back({from, to});
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged() const {
    auto parts = parts_;
    std::sort(parts.begin(), parts.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (auto p : parts) {
      if (!out.empty() && p.first <= out.back().second)
        out.back().second = std::max(out.back().second, p.second);
      else
        out.push_back(p);
    }
    return out;
  }
  // Bytes covered more than once.
  std::uint64_t overlap() const {
    std::uint64_t sum = 0, merged_sum = 0;
    for (auto p : parts_) sum += p.second - p.first;
    for (auto p : merged()) merged_sum += p.second - p.first;
    return sum - merged_sum;
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> parts_;
};

class SftpReads : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
    connection_ = ssh_connect(testing::ssh_test_key_target(env_), false,
                              std::make_shared<SessionStops>());
    sftp_ = SftpClient::open(*connection_.session);
    dir_ = remote_dir();
    sftp_->mkdir(dir_);
  }
  void TearDown() override {
    if (!sftp_) return;
    sftp_remove_tree(*sftp_, dir_);
    sftp_.reset();
    connection_.session->disconnect("test done");
  }
  // Writes bytes to a new remote file; answers its path.
  std::string put(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::string handle = sftp_->open_file(path, 0x1A);
    std::size_t at = 0;
    sftp_->write_all(
        handle,
        [&](char* room, std::size_t size) {
          std::size_t n = std::min(size, bytes.size() - at);
          std::memcpy(room, bytes.data() + at, n);
          at += n;
          return n;
        },
        [](std::uint64_t) {});
    sftp_->close_handle(handle);
    return path;
  }

  std::map<std::string, std::string> env_;
  SshConnection connection_;
  std::unique_ptr<SftpClient> sftp_;
  std::string dir_;
};

TEST_F(SftpReads, ClaimedRangesArriveWhereTheyBelongAndAFailureHandsBackTheRest) {
  const std::size_t kMiB = 1 << 20;
  const std::string bytes = pseudo_random_bytes(3 * kMiB + kMiB / 2 + 17, 11);
  std::string handle = sftp_->open_file(put("f.bin", bytes), 0x01);

  // Ranges out of order, one cut short of a chunk, the last one to the file's end.
  struct Case {
    const char* what;
    std::vector<SftpRange> claims;
    int fail_at;  // the room call that throws; 0 = none
  };
  const std::vector<Case> cases = {
      {"in order", {{0, kMiB}, {kMiB, 3 * kMiB}, {3 * kMiB, SftpRange::kToEnd}}, 0},
      {"out of order", {{kMiB, 2 * kMiB}, {0, 300001}, {3 * kMiB, SftpRange::kToEnd}}, 0},
      {"past the end", {{3 * kMiB, 5 * kMiB}, {6 * kMiB, SftpRange::kToEnd}}, 0},
      {"failing in the first range", {{0, 2 * kMiB}, {2 * kMiB, SftpRange::kToEnd}}, 3},
      {"failing later", {{0, kMiB}, {2 * kMiB, SftpRange::kToEnd}, {kMiB, 2 * kMiB}}, 12},
  };
  for (const Case& c : cases) {
    std::size_t next_claim = 0;
    int rooms = 0;
    std::size_t largest = 0;
    std::vector<char> buffer;
    std::string copy(bytes.size(), '\0');
    Coverage claimed, placed, unread;
    bool failed = false;
    try {
      sftp_->read_ranges(
          handle,
          [&]() -> std::optional<SftpRange> {
            if (next_claim == c.claims.size()) return std::nullopt;
            SftpRange r = c.claims[next_claim++];
            claimed.add(r.offset, std::min<std::uint64_t>(r.end, bytes.size()));
            return r;
          },
          [&](std::size_t size) {
            if (++rooms == c.fail_at) throw util::Error("disk full");
            largest = std::max(largest, size);
            buffer.assign(size, '\0');
            return buffer.data();
          },
          [&](std::uint64_t offset, std::size_t size) {
            ASSERT_LE(offset + size, bytes.size()) << c.what;
            std::memcpy(copy.data() + offset, buffer.data(), size);
            placed.add(offset, offset + size);
          },
          [&](SftpRange r) {
            unread.add(r.offset, std::min<std::uint64_t>(r.end, bytes.size()));
          });
    } catch (const util::Error& e) {
      EXPECT_STREQ(e.what(), "disk full") << c.what;
      failed = true;
    }
    EXPECT_EQ(failed, c.fail_at != 0) << c.what;
    // Every claimed byte is placed once, or handed back unread; nothing is both.
    Coverage both = placed;
    for (auto p : unread.merged()) both.add(p.first, p.second);
    EXPECT_EQ(both.merged(), claimed.merged()) << c.what;
    EXPECT_EQ(both.overlap(), 0u) << c.what;
    EXPECT_EQ(placed.overlap(), 0u) << c.what;
    for (auto [from, to] : placed.merged())
      EXPECT_TRUE(copy.compare(from, to - from, bytes, from, to - from) == 0) << c.what;
    // The test sshd states its limits: a READ asks for more than the 32 KiB floor.
    if (!failed) {
      EXPECT_EQ(largest, std::size_t{131072}) << c.what;
    }
    // A failed read leaves the session usable.
    EXPECT_EQ(sftp_->stat(dir_ + "/f.bin").size, bytes.size()) << c.what;
  }
  sftp_->close_handle(handle);
}

// The TCP connections this process holds to the port: socket descriptor by inode.
std::map<std::string, int> connections_to(std::uint16_t port) {
  std::map<std::string, int> fd_of;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0)
      fd_of[target.substr(8, target.size() - 9)] = std::stoi(entry.path().filename().string());
  }
  std::map<std::string, int> out;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::vector<std::string> fields;
    std::string field;
    for (std::istringstream in(line); in >> field;) fields.push_back(field);
    // sl, local, remote, state (01 = established), ..., inode (the tenth)
    if (fields.size() < 10 || fields[3] != "01" || !fields[2].ends_with(wanted)) continue;
    if (auto it = fd_of.find(fields[9]); it != fd_of.end()) out[fields[9]] = it->second;
  }
  return out;
}

class SftpSharedDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::ssh_test_services();
    if (env_["SSH_TEST_PORT"].empty()) GTEST_SKIP() << "no test sshd (scripts/test-services)";
    port_ = static_cast<std::uint16_t>(std::stoi(env_["SSH_TEST_PORT"]));
    auto saved = app_.invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env_)}});
    ASSERT_TRUE(saved.ok) << saved.error;
    host_id_ = saved.value.get<std::string>();
  }
  testing::AreaResult call(const std::string& name, json::Json args) {
    args["hostId"] = host_id_;
    return app_.invoke(name, args);
  }
  // A remote file the test made (as root, when it runs so) becomes the login's, so that the
  // login may write it, as its own uploads' files are.
  void give_to_login(const fs::path& file) {
    const passwd* login = ::getpwnam(env_["SSH_TEST_USER"].c_str());
    if (::geteuid() == 0 && login) {
      ASSERT_EQ(::chown(file.c_str(), login->pw_uid, login->pw_gid), 0);
    }
  }
  // The transfer events from the index'th event on.
  std::vector<json::Json> transfers_from(std::size_t index) {
    std::vector<json::Json> out;
    auto events = app_.events().events();
    for (std::size_t i = index; i < events.size(); ++i)
      if (events[i].name == "ssh:transfer") out.push_back(json::parse(events[i].payload));
    return out;
  }

  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  testing::AreaApp app_{register_ssh_client_commands};
  std::string host_id_;
};

TEST_F(SftpSharedDownloads, ALargeFileComesBackWholeThroughTwoSessionsOrOneWhenThePartnerBreaks) {
  TempDir local;
  const std::uint64_t size = (72u << 20) + 12345;  // above the size that is shared
  const std::string bytes = pseudo_random_bytes(size, 5);
  std::ofstream(local.path() / "big.bin", std::ios::binary) << bytes;
  std::string dir = remote_dir();
  ASSERT_TRUE(call("ssh_sftp_mkdir", {{"path", dir}}).ok);
  auto up = call("ssh_sftp_upload",
                 {{"localPath", (local.path() / "big.bin").string()}, {"remotePath", dir + "/big.bin"}});
  ASSERT_TRUE(up.ok) << up.error;
  auto own = connections_to(port_);
  ASSERT_EQ(own.size(), 1u);  // the worker's connection

  // Downloads into a local file of that name and checks it; answers the index of its first event.
  auto download = [&](const std::string& name) {
    std::size_t first = app_.events().events().size();
    auto r = call("ssh_sftp_download", {{"remotePath", dir + "/big.bin"},
                                        {"localPath", (local.path() / name).string()}});
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(testing::read_file(local.path() / name) == bytes) << name;
    return first;
  };

  // The first large download opens the partner (it joins once its login is done), which stays
  // with the worker.
  std::size_t first = download("first.bin");
  auto both = connections_to(port_);
  for (int i = 0; i < 1000 && both.size() < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    both = connections_to(port_);
  }
  ASSERT_EQ(both.size(), 2u);
  std::string partner;
  for (const auto& [inode, fd] : both)
    if (!own.count(inode)) partner = inode;
  ASSERT_FALSE(partner.empty());
  // Progress counts the bytes written, every 256 KiB, whichever session read them; one final
  // event for the whole file.
  auto events = transfers_from(first);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.size(), size / 262144 + 1);
  std::uint64_t last = 0;
  for (const json::Json& e : events) {
    EXPECT_EQ(e["direction"], "download");
    EXPECT_EQ(e["total"], size);
    EXPECT_GE(e["transferred"].get<std::uint64_t>(), last);
    last = e["transferred"].get<std::uint64_t>();
  }
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(events.back()["transferred"], size);
  EXPECT_TRUE(events.back()["error"].is_null());

  // The partner's connection breaks as the next download gets going: what it had not placed
  // is read by the worker's session, and the file is whole.
  std::size_t before = app_.events().events().size();
  std::thread breaker([&] {
    for (int i = 0; i < 10000 && transfers_from(before).empty(); ++i)
      std::this_thread::sleep_for(1ms);
    ::shutdown(both.at(partner), SHUT_RDWR);
  });
  download("second.bin");
  breaker.join();

  // A failed partner is not made again: the worker's downloads go on with its own session.
  download("third.bin");
  EXPECT_EQ(connections_to(port_).size(), 1u);
  EXPECT_TRUE(call("ssh_sftp_remove", {{"path", dir}}).ok);
}

// Both ways a transfer writes a temporary beside its target and renames it over the target
// only when whole: a source that cannot be read, a missing file or a connection cut midway
// leaves the older file byte for byte, with nothing beside it.
TEST_F(SftpSharedDownloads, ATransferReplacesTheOlderFileOnlyWhenWhole) {
  TempDir local;
  const std::string dir = remote_dir();
  ASSERT_TRUE(call("ssh_sftp_mkdir", {{"path", dir}}).ok);
  // The test sshd runs on this machine: its files are ours to look at.
  const fs::path remote_old = fs::path(dir) / "report.txt";
  std::ofstream(remote_old, std::ios::binary) << "the remote older file";
  give_to_login(remote_old);
  ::chmod(remote_old.c_str(), 0640);
  const fs::path local_old = local.path() / "report.txt";
  std::ofstream(local_old, std::ios::binary) << "the local older file";

  struct Case {
    const char* what;
    const char* command;
    json::Json args;
  };
  const Case failing[] = {
      {"an upload whose source is missing", "ssh_sftp_upload",
       {{"localPath", (local.path() / "missing.txt").string()}, {"remotePath", remote_old.string()}}},
      {"a download of a missing file", "ssh_sftp_download",
       {{"remotePath", dir + "/missing.txt"}, {"localPath", local_old.string()}}},
  };
  for (const Case& c : failing) {
    EXPECT_FALSE(call(c.command, c.args).ok) << c.what;
    EXPECT_EQ(testing::read_file(remote_old), "the remote older file") << c.what;
    EXPECT_EQ(testing::read_file(local_old), "the local older file") << c.what;
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.txt"}) << c.what;
    EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"report.txt"}) << c.what;
  }

  // Whole both ways: replaced, the remote file's mode kept.
  const std::string bytes = pseudo_random_bytes((8u << 20) + 7, 9);
  std::ofstream(local.path() / "new.bin", std::ios::binary) << bytes;
  auto up = call("ssh_sftp_upload", {{"localPath", (local.path() / "new.bin").string()},
                                     {"remotePath", remote_old.string()}});
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_TRUE(testing::read_file(remote_old) == bytes);
  EXPECT_EQ(fs::status(remote_old).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"report.txt"});
  auto down = call("ssh_sftp_download", {{"remotePath", remote_old.string()},
                                         {"localPath", local_old.string()}});
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_TRUE(testing::read_file(local_old) == bytes);

  // The connection is cut as a download gets going: the local older file stays.
  std::ofstream(local_old, std::ios::binary | std::ios::trunc) << "the local older file";
  auto own = connections_to(port_);
  ASSERT_EQ(own.size(), 1u);
  std::size_t before = app_.events().events().size();
  std::thread breaker([&] {
    for (int i = 0; i < 10000 && transfers_from(before).empty(); ++i)
      std::this_thread::sleep_for(1ms);
    ::shutdown(own.begin()->second, SHUT_RDWR);
  });
  auto cut = call("ssh_sftp_download", {{"remotePath", remote_old.string()},
                                        {"localPath", local_old.string()}});
  breaker.join();
  if (!cut.ok) {
    EXPECT_EQ(testing::read_file(local_old), "the local older file");
  } else {
    EXPECT_TRUE(testing::read_file(local_old) == bytes);  // the whole file came before the cut
  }
  EXPECT_EQ(names_in(local.path()), (std::vector<std::string>{"new.bin", "report.txt"}));
  fs::remove_all(dir);
}

// A transfer publishes only the version its source had: a source cut short, grown or written
// in place while it is read fails the transfer with the text of the side that changed, and
// the older file at the destination stays, with nothing beside it; an unchanged source comes
// whole. The change is made by the transfer's first progress event, which the event bus
// delivers on the thread that emits it (a download's writer, which holds the reads back once
// 16 MiB wait for it; an upload's session, before its next read), so it always lands while
// the transfer runs. The source's time is set back first, as SFTP gives times in seconds.
TEST_F(SftpSharedDownloads, ATransferPublishesOnlyTheVersionItsSourceHad) {
  TempDir local;
  const std::string dir = remote_dir();
  ASSERT_TRUE(call("ssh_sftp_mkdir", {{"path", dir}}).ok);
  const std::string bytes = pseudo_random_bytes((80u << 20) + 5, 11);  // shared with a partner
  std::function<void(const fs::path&)> change;
  fs::path source;
  std::atomic<bool> changed = false;
  const int sink = app_.app().events().subscribe([&](const app::Event& e) {
    if (e.name != "ssh:transfer" || changed || !change) return;
    if (json::parse(e.payload)["done"] == true) return;
    change(source);
    changed = true;
  });
  struct Unsubscribe {
    app::EventBus& bus;
    int id;
    ~Unsubscribe() { bus.unsubscribe(id); }
  } unsubscribe{app_.app().events(), sink};

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // none: the source stays as it is
  };
  const Case cases[] = {
      {"cut short", [](const fs::path& f) { fs::resize_file(f, 1u << 20); }},
      {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::binary | std::ios::app) << "tail"; }},
      {"written in place, its size kept",
       [](const fs::path& f) {
         std::fstream(f, std::ios::binary | std::ios::in | std::ios::out) << "new";
       }},
      {"unchanged", nullptr},
  };
  const fs::path remote = fs::path(dir) / "data.bin";
  const fs::path mine = local.path() / "data.bin";
  for (const bool download : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(download ? "download, " : "upload, ") + c.what);
      source = download ? remote : mine;
      const fs::path destination = download ? mine : remote;
      std::ofstream(source, std::ios::binary | std::ios::trunc) << bytes;
      fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(1));
      std::ofstream(destination, std::ios::binary | std::ios::trunc) << "the older file";
      if (!download) give_to_login(destination);
      change = c.change;
      changed = false;
      std::size_t first = app_.events().events().size();
      auto r = download ? call("ssh_sftp_download",
                               {{"remotePath", remote.string()}, {"localPath", mine.string()}})
                        : call("ssh_sftp_upload",
                               {{"localPath", mine.string()}, {"remotePath", remote.string()}});
      auto events = transfers_from(first);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back()["done"], true);
      if (!c.change) {
        EXPECT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(events.back()["error"].is_null());
        EXPECT_TRUE(testing::read_file(destination) == bytes);
      } else {
        EXPECT_TRUE(changed);
        const std::string text = download ? "远程文件在传输中被修改" : "本地文件在传输中被修改";
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, text);
        EXPECT_EQ(events.back()["error"], text);
        EXPECT_EQ(testing::read_file(destination), "the older file");
      }
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"data.bin"});
      EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"data.bin"});
    }
  }
  change = nullptr;
  fs::remove_all(dir);
}

// The back end's end with a download and an upload in flight (two saved hosts, so two workers,
// the download's partner too): the workers' stop shuts their sessions, both transfers fail at
// once with the stop's text, the local folder holds only what it held, and the upload removes
// its remote temporary, and its record, while its session is still open.
TEST_F(SftpSharedDownloads, TheBackEndsEndStopsTransfersInFlightAtOnce) {
  TempDir local;
  const fs::path dir = remote_dir();
  ASSERT_TRUE(call("ssh_sftp_mkdir", {{"path", dir.string()}}).ok);  // the server's user's folder
  // Sparse: neither transfer can end before the stop, and only what moves is ever written.
  for (const fs::path& big : {local.path() / "outgoing.bin", dir / "incoming.bin"}) {
    std::ofstream(big, std::ios::binary).put('x');
    fs::resize_file(big, 8ull << 30);
  }
  auto other = app_.invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env_)}});
  ASSERT_TRUE(other.ok) << other.error;
  testing::AreaResult downloaded, uploaded;
  std::thread download([&] {
    downloaded = call("ssh_sftp_download", {{"remotePath", (dir / "incoming.bin").string()},
                                            {"localPath", (local.path() / "incoming.bin").string()}});
  });
  std::thread upload([&] {
    uploaded = app_.invoke("ssh_sftp_upload",
                           {{"hostId", other.value}, {"localPath", (local.path() / "outgoing.bin").string()},
                            {"remotePath", (dir / "outgoing.bin").string()}});
  });
  auto moving = [&] {
    std::set<std::string> directions;
    for (const json::Json& e : transfers_from(0))
      if (e["transferred"].get<std::uint64_t>() > 0) directions.insert(e["direction"].get<std::string>());
    return directions.size();
  };
  for (int i = 0; i < 6000 && moving() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(moving(), 2u);

  const auto started = std::chrono::steady_clock::now();
  SftpWorkers::of(app_.app()).stop_all();
  const auto took = std::chrono::steady_clock::now() - started;
  download.join();
  upload.join();
  std::printf("the workers stopped in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 500ms);
  for (const testing::AreaResult* r : {&downloaded, &uploaded}) {
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, kSessionStoppedText);
  }
  EXPECT_EQ(names_in(local.path()), std::vector<std::string>{"outgoing.bin"});
  // The upload removed its temporary on its session before the stop shut it, and its record
  // with it; a later request makes no session.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"incoming.bin"});
  EXPECT_TRUE(!fs::exists(app_.data_dir() / "ssh" / "pending-uploads") ||
              names_in(app_.data_dir() / "ssh" / "pending-uploads").empty());
  auto late = call("ssh_sftp_list", {{"path", dir.string()}});
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(late.error, kSessionStoppedText);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halcyra::ssh_client
