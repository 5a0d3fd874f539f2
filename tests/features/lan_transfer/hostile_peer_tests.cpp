// The receive server against hostile or broken peers and a hostile machine: a data folder only
// its owner reads, wrong PINs, idle, slow, stalled and dripping connections, running out of
// descriptors, failed writes, short bodies, a link in the destination, and leftovers of an
// earlier run.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/folder_swapper.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/store.hpp"
#include "json/json.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/connection_flood.hpp"
#include "util/files.hpp"

#include "util/unique_fd.hpp"

namespace halcyra::lan_transfer {
namespace {

using test::curl;
using test::CurlAnswer;
using test::file_entry;
using test::post_json;
using test::prepare_body;
using test::Receiver;
using test::StreamingUpload;
using test::write_file;
namespace fs = std::filesystem;

// Every file below folder, temporary ones included.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), folder).string());
  return out;
}

struct Prepared {
  std::string session;
  json::Json tokens;
};

Prepared prepare(Receiver& r, const std::string& files, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-X", "POST", "-H", "Content-Type: application/json",
                                "--data-binary", prepare_body("peer", files)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(r.base + "/prepare-upload");
  auto answer = curl(args);
  EXPECT_EQ(answer.status, 200) << answer.body;
  if (answer.status != 200) return {};
  auto value = json::parse(answer.body);
  return {value["sessionId"], value["files"]};
}

CurlAnswer upload(Receiver& r, const Prepared& p, const std::string& id, const std::string& bytes) {
  auto payload = r.app.data_dir() / ("payload-" + id);
  write_file(payload, bytes);
  return curl({"-X", "POST", "--data-binary", "@" + payload.string(),
               r.base + "/upload?sessionId=" + p.session + "&fileId=" + id +
                   "&token=" + p.tokens[id].get<std::string>()});
}

// A raw connection to the server on loopback.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(std::uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sent until it closed the connection, or none when it still had not
// closed it after limit.
std::optional<std::string> read_until_closed(int fd, std::chrono::seconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, std::size_t(n));
  }
  return std::nullopt;
}

TEST(LanSettings, TheDataFolderAndItsFilesAreOwnerOnly) {
  Receiver r;
  auto p = prepare(r, "{" + file_entry("f", "a.txt", 2) + "}");
  EXPECT_EQ(upload(r, p, "f", "hi").status, 200);
  auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  auto folder = r.app.data_dir() / "local-transfer";
  EXPECT_EQ(mode(folder), fs::perms::owner_all);
  EXPECT_EQ(mode(folder / "received"), fs::perms::owner_all);
  for (const char* file : {"settings.json", "history.json"})
    EXPECT_EQ(mode(folder / file), fs::perms::owner_read | fs::perms::owner_write) << file;
}

TEST(ReceiveServer, WrongPinsFromOneAddressAreLimited) {
  // Both places a PIN is offered count; another address is not held up.
  for (std::string route : {"/pin", "/prepare-upload"}) {
    SCOPED_TRACE(route);
    Receiver r(true, "1234");
    auto body = prepare_body("peer", "{" + file_entry("f", "a.bin", 1) + "}");
    auto offer = [&](const std::string& pin, const std::string& from) {
      if (route == "/pin")
        return curl({"--interface", from, "-X", "POST", "-H", "Content-Type: application/json",
                     "--data-binary", R"({"pin":")" + pin + "\"}", r.base + route});
      return curl({"--interface", from, "-X", "POST", "-H", "Content-Type: application/json",
                   "--data-binary", body, r.base + route + "?pin=" + pin});
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(offer("000" + std::to_string(i), "127.0.0.1").status, 401);
    auto held = offer("1234", "127.0.0.1");
    EXPECT_EQ(held.status, 429);
    EXPECT_EQ(held.body, R"({"message":"Too many wrong PINs, try again later"})");
    EXPECT_EQ(offer("1234", "127.0.0.2").status, 200);
  }
}

TEST(ReceiveServer, ConnectionsAreBoundedAndHeadsMustArriveInTime) {
  {
    ReceiveLimits limits;
    limits.max_connections = 2;
    Receiver r(true, std::nullopt, limits);
    int port = ReceiveServerSlot::of(r.app.app()).port();
    int quiet[2] = {connect_to(port), connect_to(port)};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Peers that say nothing hold no place: a request is served beside them.
    EXPECT_EQ(curl({"--max-time", "1", r.base + "/info"}).status, 200);
    for (int fd : quiet) ::close(fd);
    EXPECT_EQ(curl({r.base + "/info"}).status, 200);
  }
  ReceiveLimits limits;
  limits.head_deadline = std::chrono::milliseconds(300);
  Receiver r(true, std::nullopt, limits);
  int port = ReceiveServerSlot::of(r.app.app()).port();
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_to(port));
    std::string part = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::send(slow.back(), part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  }
  for (int fd : slow) {
    EXPECT_TRUE(read_until_closed(fd, std::chrono::seconds(5)));
    ::close(fd);
  }
  EXPECT_EQ(curl({r.base + "/info"}).status, 200);
}

TEST(ReceiveServer, RunningOutOfDescriptorsPausesTheAcceptsOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to test memory, the symbolizer): with
  // none left they report faults that are not there.
  GTEST_SKIP() << "needs every descriptor, which the sanitizers' checks use too";
#endif
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  // One descriptor left, for the client: the server's accept finds none.
  ::close(fillers.back());
  fillers.pop_back();
  int client = connect_to(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_GE(client, 0);
  std::string request = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  auto answer = read_until_closed(client, std::chrono::seconds(5));
  ::close(client);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
}

TEST(ReceiveServer, ParallelUploadsOfOneNameEachKeepTheirFile) {
  Receiver r;
  constexpr int kFiles = 16;
  std::string files = "{";
  for (int i = 0; i < kFiles; ++i)
    files += (i ? "," : "") + file_entry("f" + std::to_string(i), "same.txt", 6);
  auto p = prepare(r, files + "}");
  std::vector<std::future<CurlAnswer>> uploads;
  for (int i = 0; i < kFiles; ++i)
    uploads.push_back(std::async(std::launch::async, [&, i] {
      return upload(r, p, "f" + std::to_string(i), "file" + std::to_string(10 + i));
    }));
  for (auto& answer : uploads) EXPECT_EQ(answer.get().status, 200);
  std::set<std::string> contents;
  auto names = files_below(r.dest());
  EXPECT_EQ(names.size(), std::size_t(kFiles));
  for (const auto& name : names) {
    EXPECT_EQ(name.rfind("same", 0), 0u) << name;
    contents.insert(util::read_file(r.dest() / name));
  }
  EXPECT_EQ(contents.size(), std::size_t(kFiles));
}

TEST(ReceiveServer, AFailedWriteIsRecordedAndLeavesNoFile) {
  // A write that fails in the first block, and one that fails behind, in a later block.
  struct Case {
    std::size_t size;
    rlim_t limit;
  };
  for (Case c : {Case{10000, 4096}, Case{(3u << 20) + 100, (3u << 19)}}) {
    SCOPED_TRACE(c.size);
    Receiver r;
    std::string content(c.size, 'x');
    auto p = prepare(r, "{" + file_entry("f", "big.bin", content.size()) + "}");
    auto payload = r.app.data_dir() / "payload-f";
    write_file(payload, content);
    // The file size limit stands in for a full disk: writes past it fail.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    low.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto failed = curl({"-X", "POST", "--data-binary", "@" + payload.string(),
                        r.base + "/upload?sessionId=" + p.session + "&fileId=f&token=" +
                            p.tokens["f"].get<std::string>()});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body.rfind(R"({"message":"Save file failed: )", 0), 0u) << failed.body;
    EXPECT_TRUE(files_below(r.dest()).empty());
    auto records = TransferHistory::of(r.app.app()).records(r.app.app());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, "failed");
    EXPECT_TRUE(records[0].error_message && !records[0].error_message->empty());
    // The sender may try again, and then the file arrives whole.
    EXPECT_EQ(upload(r, p, "f", content).status, 200);
    EXPECT_EQ(util::read_file(r.dest() / "big.bin"), content);
    EXPECT_EQ(TransferHistory::of(r.app.app()).records(r.app.app())[0].status, "finished");
  }
}

// A complete HTTP body shorter than the size the sender declared is a failed transfer: no file
// under the final name, the record failed with the reason, and the session, whose only file it
// was, ends.
TEST(ReceiveServer, AShortBodyIsAFailedTransfer) {
  Receiver r;
  auto p = prepare(r, "{" + file_entry("f", "short.bin", 200000) + "}");
  auto shorter = upload(r, p, "f", std::string(10, 'x'));
  EXPECT_EQ(shorter.status, 400) << shorter.body;
  EXPECT_TRUE(files_below(r.dest()).empty());
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_EQ(records[0].error_message, "接收大小与声明大小不一致");
  EXPECT_FALSE(records[0].file_path);
  EXPECT_FALSE(r.has_session());  // nothing more is to come
}

TEST(ReceiveServer, ALinkInTheDestinationIsNotFollowed) {
  Receiver r;
  auto outside = r.app.data_dir() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, r.dest() / "link");
  auto p = prepare(r, "{" + file_entry("f", "link/evil.txt", 3) + "}");
  auto refused = upload(r, p, "f", "bad");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body.rfind(R"({"message":"Create folder failed: )", 0), 0u) << refused.body;
  EXPECT_TRUE(fs::is_empty(outside));
}

// A folder of the destination swapped for a link to a folder outside while files arrive into
// it: each lands inside or is refused, and the outside folder never gets a file or a temporary.
TEST(ReceiveServer, AFolderSwappedForALinkMeanwhileNeverLeadsAFileOut) {
  Receiver r;
  auto outside = r.app.data_dir() / "outside";
  fs::create_directories(outside);
  const fs::path d = r.dest() / "d";
  const fs::path aside = r.dest() / "d.real";
  fs::create_directories(d);
  constexpr int kFiles = 200;
  std::string files;
  for (int i = 0; i < kFiles; ++i)
    files += (i ? "," : "") + file_entry("f" + std::to_string(i), "d/f" + std::to_string(i), 3);
  auto p = prepare(r, "{" + files + "}");
  ASSERT_FALSE(p.session.empty());
  halcyra::testing::FolderSwapper swapper(d, outside);
  int landed = 0;
  for (int i = 0; i < kFiles; ++i)
    if (upload(r, p, "f" + std::to_string(i), "abc").status == 200) ++landed;
  swapper.stop();
  EXPECT_TRUE(fs::is_empty(outside)) << files_below(outside).size() << " files went outside";
  // Every file taken is inside: in the folder, or in the real folder the swapper had put aside
  // when the receiver made the folder anew (the swapper's moves race the receiver's).
  auto inside = [](const fs::path& folder) {
    return fs::is_directory(fs::symlink_status(folder)) ? files_below(folder).size() : 0;
  };
  EXPECT_EQ(inside(d) + inside(aside), static_cast<std::size_t>(landed));
}

// Files in the partial files' own form that no record of the receiver names (another program's,
// a copy from elsewhere, a crash of a build that kept no record): the receive server's start
// takes none of them by its name, at any age, in any sub-folder (what it does sweep, the
// partial files its own records name, is tested in partial_files_tests.cpp).
TEST(ReceiveServer, StartingTakesNoFileByTheFormOfItsName) {
  Receiver r;
  const std::string id = "0f8c2a4e-1b2c-4d3e-8f90-a1b2c3d4e5f6";
  struct Case {
    std::string name;
    bool old;
    bool held;  // locked, as an upload that runs holds its file
    bool folder;
    bool swept;
  };
  const Case cases[] = {
      {".receiving-" + id + ".part", true, false, false, false},   // two hours old
      {".receiving-0" + id.substr(1) + ".part", false, false, false, false},  // and one just now
      {".photo.jpg.receiving-4" + id.substr(1) + ".part", false, false, false, false},  // named
      {".receiving-" + id + ".PART", true, false, false, false},   // not a name we make
      {".receiving-" + std::string(36, 'z') + ".part", true, false, false, false},
      {".receiving-notes.part", true, false, false, false},        // the user's own file
      {".receiving-1" + id.substr(1) + ".part", false, true, false, false},  // being written
      {".receiving-2" + id.substr(1) + ".part", true, false, true, false},   // a folder
  };
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  std::vector<util::UniqueFd> holds;
  for (const auto& c : cases) {
    auto path = r.dest() / c.name;
    if (c.folder)
      fs::create_directories(path);
    else
      write_file(path, "partial");
    if (c.old) fs::last_write_time(path, two_hours_ago);
    if (c.held) {
      holds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holds.back().get(), LOCK_EX), 0);
    }
  }
  // Nor in a sub-folder.
  fs::create_directories(r.dest() / "sub" / "deeper");
  write_file(r.dest() / "sub" / "deeper" / (".receiving-3" + id.substr(1) + ".part"), "nested");

  ReceiveServerSlot::of(r.app.app()).start(r.app.app(), r.settings, {});
  for (const auto& c : cases) EXPECT_EQ(fs::exists(r.dest() / c.name), !c.swept) << c.name;
  EXPECT_TRUE(fs::exists(r.dest() / "sub" / "deeper" / (".receiving-3" + id.substr(1) + ".part")));
}

TEST(ReceiveServer, TheUsersCancelStopsAnUploadInProgress) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  std::uint64_t declared = std::uint64_t(1) << 40;
  auto p = prepare(r, "{" + file_entry("f", "big.bin", declared) + "}");
  StreamingUpload streaming(port, "/api/localsend/v2/upload?sessionId=" + p.session +
                                      "&fileId=f&token=" + p.tokens["f"].get<std::string>(),
                            declared);
  ASSERT_TRUE(r.app.events().wait_for("local-transfer:progress"));
  EXPECT_EQ(r.app.invoke("local_transfer_cancel_transfer").dump(), "null");
  EXPECT_TRUE(streaming.cut_off(std::chrono::seconds(5)));
  EXPECT_TRUE(files_below(r.dest()).empty());
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_EQ(records[0].error_message, "已取消");
}

TEST(ReceiveServer, AStalledSenderAndAnAbandonedSessionFreeTheSlot) {
  ReceiveLimits limits;
  limits.body_deadline = std::chrono::milliseconds(300);
  limits.session_idle = std::chrono::milliseconds(0);
  Receiver r(true, std::nullopt, limits);
  int port = ReceiveServerSlot::of(r.app.app()).port();
  auto p = prepare(r, "{" + file_entry("f", "a.bin", 1000) + "}");
  int fd = connect_to(port);
  std::string head = "POST /api/localsend/v2/upload?sessionId=" + p.session + "&fileId=f&token=" +
                     p.tokens["f"].get<std::string>() +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  // The sender stops: it is cut off, the upload is recorded as failed, nothing stays.
  EXPECT_TRUE(read_until_closed(fd, std::chrono::seconds(5)));
  ::close(fd);
  for (int i = 0; i < 100 && TransferHistory::of(r.app.app()).records(r.app.app()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto records = TransferHistory::of(r.app.app()).records(r.app.app());
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].status, "failed");
  EXPECT_TRUE(files_below(r.dest()).empty());
  // Nobody uploads to the session any more: the next sender is let in.
  auto next = post_json(r.base + "/prepare-upload",
                        prepare_body("other", "{" + file_entry("g", "b.bin", 1) + "}"));
  EXPECT_EQ(next.status, 200) << next.body;
}

// What /info answers within, from a raw connection: the answer, or none past the limit.
std::optional<std::string> info_within(int port, std::chrono::milliseconds limit) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string request = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  auto end = std::chrono::steady_clock::now() + limit;
  std::string got;
  char buffer[4096];
  while (got.find("\"download\"") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, std::size_t(n));
  }
  ::close(fd);
  if (got.find("\"download\"") == std::string::npos) return std::nullopt;
  return got;
}

// 70 peers drip their bodies a byte at a time, to the JSON routes (read on the loop) and to
// uploads of an accepted session (half the workers at most; the rest are turned away with
// 503): /info is answered within a second all along, and an over-long /register is refused on
// its head.
TEST(ReceiveServer, DrippingPeersLeaveInfoAnswering) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  auto p = prepare(r, "{" + file_entry("f", "big.bin", std::uint64_t(1) << 40) + "}");
  ASSERT_FALSE(p.session.empty());
  const struct {
    const char* what;
    std::string head;
  } cases[] = {
      {"JSON routes", "POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{"},
      {"uploads", "POST /api/localsend/v2/upload?sessionId=" + p.session + "&fileId=f&token=" +
                      p.tokens["f"].get<std::string>() +
                      " HTTP/1.1\r\nHost: x\r\nContent-Length: 1099511627776\r\n\r\nz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> drippers;
    for (int i = 0; i < 70; ++i) {
      int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL), ssize_t(c.head.size()));
      drippers.push_back(fd);
    }
    for (int round = 0; round < 8; ++round) {
      for (int fd : drippers) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
      auto info = info_within(port, std::chrono::milliseconds(1000));
      ASSERT_TRUE(info) << "round " << round;
      EXPECT_EQ(info->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *info;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    for (int fd : drippers) ::close(fd);
  }
  int fd = connect_to(port);
  std::string huge = "POST /api/localsend/v2/register HTTP/1.1\r\nHost: x\r\n"
                     "Content-Type: application/json\r\nContent-Length: 18446744073709551615\r\n\r\n";
  ASSERT_EQ(::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), ssize_t(huge.size()));
  auto refused = read_until_closed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << *refused;
  EXPECT_NE(refused->find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

// An upload must be the file its transfer request declared: one announcing 10^12 bytes for a
// file of one is refused at once (it would hold the session for the weeks such a length may
// take), and its session, with nothing more to come, ends with it: another sender is let in.
TEST(ReceiveServer, AnUploadOfAnotherLengthThanDeclaredIsRefusedAtOnce) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  auto p = prepare(r, "{" + file_entry("f", "one.bin", 1) + "}");
  ASSERT_FALSE(p.session.empty());
  int fd = connect_to(port);
  std::string head = "POST /api/localsend/v2/upload?sessionId=" + p.session + "&fileId=f&token=" +
                     p.tokens["f"].get<std::string>() +
                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  auto began = std::chrono::steady_clock::now();
  auto refused = read_until_closed(fd, std::chrono::seconds(5));
  ::close(fd);
  ASSERT_TRUE(refused);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(refused->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *refused;
  EXPECT_NE(refused->find(R"({"message":"Body larger than declared size"})"), std::string::npos);
  EXPECT_TRUE(files_below(r.dest()).empty());
  EXPECT_FALSE(r.has_session());
  auto other = prepare_body("other", "{" + file_entry("g", "b.bin", 1) + "}");
  EXPECT_EQ(post_json(r.base + "/prepare-upload", other).status, 200);
}

// 600 peers each sending a 2 MiB file list and holding its last byte: the bodies held together
// are bounded (64 MiB; the peers past it are answered 503), so the process grows by far less
// than the 1.2 GB they send, and /info is answered beside them.
TEST(ReceiveServer, BodiesOfManyPeersAreBoundedTogether) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  ASSERT_TRUE(info_within(port, std::chrono::milliseconds(2000)));
  long memory = testing::resident_kb();
  const std::size_t length = 2 * 1024 * 1024;
  const std::string head = "POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(length) + "\r\n\r\n";
  struct Peer {
    int fd;
    std::size_t sent = 0;
    bool done = false;
  };
  std::vector<Peer> peers;
  for (int i = 0; i < 600; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    peers.push_back({fd});
  }
  // Each sends all of its body but the last byte, as fast as the server takes it.
  const std::string block(256 * 1024, ' ');
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (bool sending = true; sending && std::chrono::steady_clock::now() < until;) {
    sending = false;
    for (Peer& peer : peers) {
      if (peer.done) continue;
      std::size_t left = length - 1 - peer.sent;
      ssize_t n = ::send(peer.fd, block.data(), std::min(left, block.size()), MSG_NOSIGNAL);
      if (n > 0) peer.sent += std::size_t(n);
      peer.done = peer.sent == length - 1 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      sending = sending || !peer.done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  long grown = testing::resident_kb() - memory;
  int refused = 0;
  for (Peer& peer : peers) {
    char buffer[512] = {};
    if (::recv(peer.fd, buffer, sizeof buffer - 1, 0) > 0 &&
        std::string_view(buffer).find("Too many requests at once") != std::string_view::npos)
      ++refused;
  }
  std::printf("600 peers holding 2 MiB bodies: %d refused 503, the process grew by %ld kB\n",
              refused, grown);
  EXPECT_LT(grown, 256 * 1024);
  EXPECT_GT(refused, 400);
  auto info = info_within(port, std::chrono::milliseconds(1000));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *info;
  for (Peer& peer : peers) ::close(peer.fd);
}

TEST(ReceiveServer, AVersionOneCancelEndsOnlyTheSendersOwnSession) {
  Receiver r;
  auto v1 = r.base.substr(0, r.base.size() - 1) + "1";
  prepare(r, "{" + file_entry("f", "a.bin", 1) + "}", {"--interface", "127.0.0.2"});
  EXPECT_EQ(curl({"-X", "POST", v1 + "/cancel"}).body, R"({"message":"No permission"})");
  EXPECT_TRUE(r.has_session());
  EXPECT_EQ(curl({"--interface", "127.0.0.2", "-X", "POST", v1 + "/cancel"}).body,
            R"({"success":true})");
  EXPECT_FALSE(r.has_session());
}

}  // namespace
}  // namespace halcyra::lan_transfer
