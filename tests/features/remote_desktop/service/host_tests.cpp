#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/secure_channel.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/core_support.hpp"
#include "app/log.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "tests/support/sanitizer.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

TEST(RemoteDesktopHost, HandshakeRefusals) {
  HostFixture host;
  ASSERT_TRUE(host.service.host_online());
  {
    Viewer v(host.service.listening_port());
    v.hello("secret12");
    EXPECT_EQ(v.next(), R"({"type":"authFail","reason":"密码不正确"})");
    EXPECT_EQ(v.next(), "连接已关闭");
  }
  {
    Viewer v(host.service.listening_port());  // silence: closed after the hello deadline
    EXPECT_EQ(v.next(), "连接已关闭");
  }
  {
    Viewer v(host.service.listening_port());  // anything but a hello: closed, nothing said
    v.send(msg::Bye{});
    EXPECT_EQ(v.next(), "连接已关闭");
  }
  EXPECT_FALSE(host.service.host_busy());
}

TEST(RemoteDesktopHost, RepeatedWrongPasswordsMakeTheAddressWait) {
  HostFixture host;
  host.service.timings.free_attempts = 3;  // three wrong passwords, then the fourth try waits
  host.service.timings.backoff = 400ms;
  for (int i = 0; i < 3; ++i) {
    Viewer v(host.service.listening_port());
    v.hello("WRONG");
    EXPECT_EQ(v.next(), R"({"type":"authFail","reason":"密码不正确"})");
  }
  {
    Viewer v(host.service.listening_port());  // even the right password waits now
    v.hello(kPassword);
    EXPECT_EQ(v.next(), R"({"type":"authFail","reason":"密码错误次数过多，请稍后再试"})");
  }
  std::this_thread::sleep_for(450ms);
  Viewer v(host.service.listening_port());
  v.hello(kPassword);
  EXPECT_EQ(v.next(), R"({"type":"pending"})");
}

// Wrong passwords are counted over all addresses as well: 300 from 100 loopback addresses
// (three each, within every address's free attempts) are refused after the first tens, and
// once the wait is over the right password from an address that never tried is taken.
TEST(RemoteDesktopHost, WrongPasswordsFromManyAddressesMakeEveryAddressWait) {
  HostFixture host;
  host.service.timings.backoff = 300ms;
  int wrong = 0;
  int waiting = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i / 3);
    Viewer v(host.service.listening_port(), from.c_str());
    v.hello("WRONG" + std::to_string(i));
    std::string answer = v.next();
    if (answer == R"({"type":"authFail","reason":"密码不正确"})") ++wrong;
    else if (answer == R"({"type":"authFail","reason":"密码错误次数过多，请稍后再试"})") ++waiting;
    else ADD_FAILURE() << answer;
  }
  RecordProperty("wrong", wrong);
  RecordProperty("waiting", waiting);
  EXPECT_GE(wrong, host.service.timings.free_attempts_all);
  EXPECT_LT(wrong, 100) << "the count over all addresses let most guesses through";
  EXPECT_GT(waiting, 200);
  bool taken = false;
  for (int i = 0; i < 100 && !taken; ++i) {
    Viewer v(host.service.listening_port(), "127.0.0.200");
    v.hello(kPassword);
    taken = v.next() == R"({"type":"pending"})";
    if (!taken) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(taken);
}

TEST(RemoteDesktopHost, PendingConnectionIsAcceptedByTheUserAndEndsOnBye) {
  HostFixture host;
  const std::string before = host.password();
  Viewer v(host.service.listening_port());
  v.hello(kPassword, true);
  EXPECT_EQ(v.next(), R"({"type":"pending"})");
  ASSERT_TRUE(host.fresh.events().wait_for("remote-desktop:state"));
  EXPECT_NE(host.state().find(R"("incoming":{"id":"111222333","name":"viewer","address":"127.0.0.1:)"),
            std::string::npos);
  {
    Viewer second(host.service.listening_port());  // one waiting connection at a time
    second.hello(kPassword);
    EXPECT_EQ(second.next(), R"({"type":"authFail","reason":"已有远程会话或待确认连接"})");
  }
  host.service.decide_pending(true);
  EXPECT_EQ(v.next(), R"({"type":"accepted","view_only":true})");
  ASSERT_TRUE(wait_until([&] { return host.state().find(R"("status":"active")") != std::string::npos; }));
  EXPECT_NE(host.state().find(R"("session":{"role":"host","peerId":"111222333","peerName":"viewer","viewOnly":true,"status":"active"})"),
            std::string::npos);
  v.send(msg::Chat{"你好"});
  auto chat = host.fresh.events().wait_for("remote-desktop:chat");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->payload, R"({"text":"你好","mine":false})");
  v.send(msg::TermOpen{});
  EXPECT_EQ(v.next().rfind(R"({"type":"error","message":)", 0), 0u);
  v.send(msg::Bye{});
  ASSERT_TRUE(wait_until([&] { return !host.service.host_busy(); }));
  EXPECT_NE(host.state().find(R"("session":null)"), std::string::npos);
  // A temporary password is replaced once a hosted session ends.
  EXPECT_TRUE(wait_until([&] { return host.password() != before; }));
  try {
    host.service.decide_pending(true);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "没有待确认的连接");
  }
}

TEST(RemoteDesktopHost, RefusedOrUndecidedConnectionsAreRejected) {
  HostFixture host(false, "fixed");
  {
    Viewer v(host.service.listening_port());
    v.hello(kPassword);
    EXPECT_EQ(v.next(), R"({"type":"pending"})");
    ASSERT_TRUE(wait_until([&] { return host.service.host_busy(); }));
    host.service.decide_pending(false);
    EXPECT_EQ(v.next(), R"({"type":"rejected"})");
  }
  host.service.timings.decision = 200ms;
  {
    Viewer v(host.service.listening_port());
    v.hello(kPassword);
    EXPECT_EQ(v.next(), R"({"type":"pending"})");
    EXPECT_EQ(v.next(), R"({"type":"rejected"})");
  }
  ASSERT_TRUE(wait_until([&] { return !host.service.host_busy(); }));
  EXPECT_EQ(host.password(), kPassword);  // fixed passwords stay
}

TEST(RemoteDesktopHost, UnattendedHostAcceptsAtOnceAndSaysByeOnDisconnect) {
  HostFixture host(true);
  Viewer v(host.service.listening_port());
  v.hello(kPassword);
  EXPECT_EQ(v.next(), R"({"type":"accepted","view_only":false})");
  auto notice = host.fresh.events().wait_for("remote-desktop:notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->payload, "\"无人值守已接受 viewer\"");
  ASSERT_TRUE(wait_until([&] { return host.service.host_busy(); }));
  EXPECT_TRUE(host.service.send_to_active_session(msg::Chat{"hi"}));
  EXPECT_EQ(v.next(), R"({"type":"chat","text":"hi"})");
  host.service.host_stop();
  EXPECT_EQ(v.next(), R"({"type":"bye"})");
  EXPECT_FALSE(host.service.send_to_active_session(msg::Chat{"late"}));
  ASSERT_TRUE(wait_until([&] { return host.state().find(R"("hostOnline":false)") != std::string::npos; }));
}

// A viewer that stops reading while the host sends: the send stalls for at most a second,
// then the host ends the session instead of staying pinned to it.
TEST(RemoteDesktopHost, AStalledViewerEndsItsSessionWithinTheSendLimit) {
  HostFixture host(true);
  Viewer v(host.service.listening_port());
  int small = 4096;
  ::setsockopt(v.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  v.hello(kPassword);
  EXPECT_EQ(v.next(), R"({"type":"accepted","view_only":false})");
  ASSERT_TRUE(wait_until([&] { return host.service.host_busy(); }));
  std::thread flood([&] {
    const std::string text(256 * 1024, 'x');
    for (int i = 0; i < 400 && host.service.send_to_active_session(msg::Chat{text}); ++i) {
    }
  });
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {  // up to 10 s; the limit is 1 s of no progress
    ended = !host.service.host_busy();
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended) << "the session still waits on the stalled viewer";
  ::shutdown(v.fd, SHUT_RDWR);  // lets a writer that still waits go
  flood.join();
}

TEST(RemoteDesktopHost, RequestsAreCheckedAgainstThePermissionGroups) {
  HostFixture host(true);
  change_settings(host.fresh.app(), [](auto& s) { s.allowFile = false; });
  Viewer v(host.service.listening_port());
  v.hello(kPassword);
  EXPECT_EQ(v.next(), R"({"type":"accepted","view_only":false})");
  v.send(msg::ViewOnly{true});  // the viewer gives up control for a while
  struct Case {
    DesktopMessage request;
    std::string answer;
  } cases[] = {
      {msg::TermOpen{}, R"({"type":"error","message":"仅查看不能进行这个操作"})"},
      {msg::PfOpen{"1", "127.0.0.1", 22}, R"({"type":"error","message":"仅查看不能进行这个操作"})"},
      {msg::ListDir{"r1", "/tmp"},
       R"({"type":"dirList","request_id":"r1","path":"/tmp","entries":[],"error":"对方关闭了这项权限"})"},
      {msg::FileOp{"r2", "delete", "/tmp/x", ""},
       R"({"type":"fileOpResult","request_id":"r2","error":"仅查看不能进行这个操作"})"},
      {msg::Action{"cad"}, R"({"type":"error","message":"仅查看不能进行这个操作"})"},
  };
  for (const auto& c : cases) {
    v.send(c.request);
    EXPECT_EQ(v.next(), c.answer) << encode_message(c.request);
  }
  v.send(msg::ViewOnly{false});
  v.send(msg::Action{"cad"});
  EXPECT_EQ(v.next(), R"({"type":"error","message":"Ctrl+Alt+Del 在这个系统上不可用"})");
  v.send(msg::Privacy{true});  // no display here, or one that cannot switch its monitors off
  EXPECT_EQ(v.next().rfind(R"({"type":"error","message":"隐私屏在这个系统上不可用: )", 0), 0u);
  change_settings(host.fresh.app(), [](auto& s) { s.allowPower = false; });
  v.send(msg::Privacy{true});
  EXPECT_EQ(v.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
  v.send(msg::Input{"move", 1, 1, "", "", ""});  // dropped without an answer
  EXPECT_EQ(v.next(std::chrono::milliseconds(200)), "elapsed");
}

TEST(RemoteDesktopHost, OnlyTheHostsDecisionLetsAViewerControl) {
  HostFixture host(false, "fixed");
  {
    Viewer v(host.service.listening_port());
    v.hello(kPassword, true);
    EXPECT_EQ(v.next(), R"({"type":"pending"})");
    ASSERT_TRUE(wait_until([&] { return host.service.host_busy(); }));
    EXPECT_NE(host.state().find(R"("address":"127.0.0.1:)"), std::string::npos);
    EXPECT_NE(host.state().find(R"(,"viewOnly":true},"session")"), std::string::npos) << host.state();
    host.service.decide_pending(true);
    EXPECT_EQ(v.next(), R"({"type":"accepted","view_only":true})");
    // Accepted to watch: its own "viewOnly" message does not give it control.
    v.send(msg::ViewOnly{false});
    v.send(msg::Chat{"after"});
    ASSERT_TRUE(host.fresh.events().wait_for("remote-desktop:chat"));
    auto session = host.service.session_snapshot();
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->viewOnly);
    v.send(msg::TermOpen{});
    EXPECT_EQ(v.next(), R"({"type":"error","message":"仅查看不能进行这个操作"})");
    v.send(msg::Bye{});
  }
  ASSERT_TRUE(wait_until([&] { return !host.service.host_busy(); }));
  // A viewer that asks for control is shown as asking for it.
  Viewer v(host.service.listening_port());
  v.hello(kPassword, false);
  EXPECT_EQ(v.next(), R"({"type":"pending"})");
  ASSERT_TRUE(wait_until([&] { return host.service.host_busy(); }));
  EXPECT_NE(host.state().find(R"(,"viewOnly":false},"session")"), std::string::npos) << host.state();
}

TEST(RemoteDesktopHost, UnauthenticatedPeersAreSmallAndFew) {
  {
    HostFixture host;
    host.service.timings.hello = 5s;
    Viewer v(host.service.listening_port());
    // A frame far larger than any "hello" is refused as soon as its length is read.
    const char header[4] = {0, 0x10, 0, 0};
    ASSERT_EQ(::send(v.fd, header, 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(v.next(2s), "连接已关闭");
  }
  struct Case {
    int per_address, total;
  } cases[] = {{2, 32}, {8, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.per_address) + "/" + std::to_string(c.total));
    HostFixture host;
    host.service.timings.hello = 5s;
    host.service.timings.pending_per_address = c.per_address;
    host.service.timings.pending_total = c.total;
    {
      auto silent1 = std::make_unique<Viewer>(host.service.listening_port());
      auto silent2 = std::make_unique<Viewer>(host.service.listening_port());
      std::this_thread::sleep_for(200ms);
      Viewer third(host.service.listening_port());
      EXPECT_EQ(third.next(2s), "连接已关闭");
    }
    // The silent ones went: the next viewer is heard.
    std::this_thread::sleep_for(200ms);
    Viewer v(host.service.listening_port());
    v.hello(kPassword);
    EXPECT_EQ(v.next(), R"({"type":"pending"})");
  }
}

// The first TLS record a viewer of this program sends (its ClientHello), taken from a dial to
// a listener that never answers.
std::string client_hello(app::App& app) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    return {};
  std::thread dialer([&app, port = ntohs(a.sin_port)] {
    int fd = testing::connect_loopback(port);
    try {
      SecureTransport::of(app).connect(fd, "capture", 1s);
    } catch (const util::Error&) {
    }
    ::close(fd);
  });
  std::string record;
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  char header[5];
  if (fd >= 0 && ::recv(fd, header, 5, MSG_WAITALL) == 5) {
    record.assign(header, 5);
    record.resize(5 + ((std::size_t(std::uint8_t(header[3])) << 8) | std::uint8_t(header[4])));
    if (::recv(fd, record.data() + 5, record.size() - 5, MSG_WAITALL) != ssize_t(record.size() - 5)) record.clear();
  }
  dialer.join();
  if (fd >= 0) ::close(fd);
  ::close(listener);
  return record;
}

// From 127.0.0.1, a connection every `interval`, each sending a ClientHello and then nothing.
class HelloFlood {
 public:
  HelloFlood(int port, std::string hello, std::chrono::milliseconds interval)
      : thread_([this, port, hello = std::move(hello), interval] {
          std::deque<int> open;
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            int fd = testing::connect_loopback(port);
            if (fd >= 0) {
              (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
              open.push_back(fd);
              ++made_;
            }
            for (; open.size() > 2000; open.pop_front()) ::close(open.front());
            next += interval;
            // Behind by much (a loaded machine): no burst to catch up.
            next = std::max(next, std::chrono::steady_clock::now() - 5 * interval);
            std::this_thread::sleep_until(next);
          }
          for (int fd : open) ::close(fd);
        }) {}
  ~HelloFlood() {
    stop_ = true;
    thread_.join();
  }
  // The connections sent so far.
  int made() const { return made_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> made_{0};
  std::thread thread_;
};

// Silent ClientHellos from the viewer's own address, filling the host's cap on them every
// quarter of a second: the host sheds the connections whose peers sent nothing for longest
// (those short of TLS first), so a viewer in the middle of its handshake gets through, also one
// that talks for longer than the flood takes to fill the cap: each viewer sends its "hello" in
// pieces over twice that time, which shedding the oldest connections, or the silent longest
// whatever their stage, would cut short. Each turn of the viewer has the quarter second (a
// faster flood measures how long a loaded machine keeps the viewer's thread waiting, which a
// viewer elsewhere does not share with the host).
TEST(RemoteDesktopHost, AViewerIsServedThroughAFloodOfSilentClientHellosFromItsAddress) {
  if (halcyra::testing::running_under_sanitizer())
    GTEST_SKIP() << "the sanitizer's checks slow the viewer's side past the flood's time bounds";
  HostFixture host(true, "fixed", 10s);
  testing::FreshApp viewer_app;
  const std::string hello = client_hello(viewer_app.app());
  ASSERT_GT(hello.size(), 5u);
  ASSERT_EQ(hello[0], '\x16');
  const int port = host.service.listening_port();
  constexpr auto kInterval = 4ms;
  const int cap = host.service.timings.pending_per_address;
  const auto fill = cap * kInterval;  // the time the flood takes to fill the cap
  HelloFlood flood(port, hello, kInterval);
  // The flood under way: the cap filled twice over.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       flood.made() < 2 * cap && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(flood.made(), 2 * cap);
  const std::string frame = encode_frame(msg::Hello{"111222333", "viewer", kPassword, false});
  constexpr int kPieces = 8;
  const auto gap = 2 * fill / (kPieces - 1);
  int served = 0;
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < 10; ++attempt) {
    int fd = testing::connect_loopback(port);
    ASSERT_GE(fd, 0);
    std::string answer;
    try {
      auto link = SecureTransport::of(viewer_app.app()).connect(fd, "flooded host", 5s);
      for (int i = 0; i < kPieces && answer.empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(gap);
        const std::size_t from = frame.size() * i / kPieces, to = frame.size() * (i + 1) / kPieces;
        if (::send(link->fd(), frame.data() + from, to - from, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(to - from))
          answer = "the hello's piece " + std::to_string(i) + " not sent";
      }
      if (answer.empty()) {
        FrameReader reader(link->fd());
        auto first = reader.read_for(5s);
        answer = first ? encode_message(*first) : "elapsed";
        if (first && std::holds_alternative<msg::Accepted>(*first)) {
          ++served;
          write_desktop_frame(link->fd(), msg::Bye{});
        }
      }
    } catch (const util::Error& e) {
      answer = e.what();
    }
    ::close(fd);
    if (answer != R"({"type":"accepted","view_only":false})") failures.push_back(answer);
    ASSERT_TRUE(wait_until([&] { return !host.service.host_busy(); }));
  }
  EXPECT_GE(served, 9) << ::testing::PrintToString(failures);
}

// One deadline from the connection's start covers the opening and the "hello": a viewer that
// starts its frame late and stops gains no second wait.
TEST(RemoteDesktopHost, ASilentOrStalledViewerIsDroppedOnceForAll) {
  HostFixture host;
  host.service.host_stop();
  host.service.timings.hello = 1s;
  host.service.host_start(true);
  struct Case {
    const char* what;
    std::string sent;  // 700 ms after connecting
  } cases[] = {{"silent", ""},
               {"a frame begun", std::string("\0\0", 2)},
               {"a TLS record begun", "\x16\x03"}};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    viewers.push_back(std::make_unique<Viewer>(host.service.listening_port()));
  std::this_thread::sleep_for(700ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].sent.empty()) {
      ASSERT_EQ(::send(viewers[i]->fd, cases[i].sent.data(), cases[i].sent.size(), MSG_NOSIGNAL),
                ssize_t(cases[i].sent.size()));
    }
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(viewers[i]->next(3s), "连接已关闭");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 990ms);
    EXPECT_LT(took, 1500ms);  // not a second wait after the late first byte
  }
}

TEST(RemoteDesktopHost, RunningOutOfDescriptorsPausesTheAccepts) {
  HostFixture host;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());  // one left, for the viewer: the host's accept finds none
  fillers.pop_back();
  auto v = std::make_unique<Viewer>(host.service.listening_port());
  std::this_thread::sleep_for(1s);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  v->hello(kPassword);
  EXPECT_EQ(v->next(), R"({"type":"pending"})");
}

TEST(RemoteDesktopHost, BindFailureNamesThePort) {
  HostFixture first;
  HostFixture second;
  auto& store = SettingsStore::of(second.fresh.app());
  second.service.host_stop();
  RemoteDesktopSettings s = store.load();
  s.listenPort = first.service.listening_port();
  store.store(s);
  try {
    second.service.host_start(true);
    ADD_FAILURE();
  } catch (const util::Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("监听 " + std::to_string(s.listenPort) + " 失败: ", 0), 0u)
        << e.what();
  }
  EXPECT_FALSE(second.service.host_online());
}

TEST(OutgoingQueue, ProducersWaitWhileTheQueueIsFull) {
  OutgoingQueue queue(2);
  EXPECT_TRUE(queue.push(msg::Chat{"1"}));
  EXPECT_TRUE(queue.push(msg::Chat{"2"}));
  EXPECT_FALSE(queue.try_push(msg::Chat{"x"}));
  auto third = std::async(std::launch::async, [&] { return queue.push(msg::Chat{"3"}); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(std::get<msg::Chat>(*queue.pop()).text, "1");
  EXPECT_TRUE(third.get());
  queue.close();
  EXPECT_FALSE(queue.push(msg::Chat{"4"}));
  EXPECT_EQ(std::get<msg::Chat>(*queue.pop()).text, "2");
  EXPECT_EQ(std::get<msg::Chat>(*queue.pop()).text, "3");
  EXPECT_FALSE(queue.pop());
}

}  // namespace
}  // namespace halcyra::remote_desktop
