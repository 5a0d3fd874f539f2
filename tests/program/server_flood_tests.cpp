// Every server of the back end against the same misbehaving peers: connections that send
// nothing, requests (or frames) cut short, and a descriptor shortage with a full listen queue;
// the HTTP servers also against ambiguous heads, declared lengths past their limit and bodies
// dripped a byte at a time. Each row starts one server (over a fresh application where it has
// one; on a loopback port or a local socket) and names a valid request and the start of its
// answer; a server added to the back end adds its row.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "features/account/callback_listener.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/remote_desktop/protocol/frame.hpp"
#include "features/remote_desktop/service/client_forward.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "features/rpa_triggers/webhook.hpp"
#include "features/scrcpy_link/http_api.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "program/bridge.hpp"
#include "platform/connection_server.hpp"
#include "platform/send_all.hpp"
#include "platform/single_instance.hpp"
#include "program/register.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/test_support.hpp"
#include "json/json.hpp"
#include "util/files.hpp"

namespace halcyra {
namespace {

using namespace std::chrono_literals;

// A started server; it stops when the value goes.
struct Running {
  virtual ~Running() = default;
  testing::Endpoint at;  // where it listens
  std::string request;   // a valid request, whole
  // An HTTP server's route whose body is read, with what lets it through, up to its
  // Content-Length (empty: not an HTTP server).
  std::string body_head;
  // The route reads chunked bodies (else they are refused 411, their chunks unread).
  bool chunked = false;
  // What peers that read nothing send again and again (empty: the valid request).
  std::string pipelined;
  // How often the server did what the valid request makes it do (a webhook fired).
  virtual std::size_t fired() { return 0; }
};

struct Row {
  const char* name;
  std::function<std::unique_ptr<Running>()> start;
  std::string answer_start;  // what the answer to the valid request begins with
  std::string half_open;     // the start of a request that never ends (empty: none)
  std::size_t drip_length = 0;  // the body a dripping peer announces (within the route's limit)
  // Why the server cannot run here (a test server it needs is not started), or empty.
  std::function<std::string()> missing = [] { return std::string(); };
};

// A row prints as its server's name, so that the test names stay the same from run to run.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the server answers (a server that binds on a thread of its own).
void wait_answering(const Running& running) {
  for (int i = 0; i < 200; ++i) {
    int fd = testing::connect_to(running.at);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

const std::string kHalfOpenHead = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: 127.0.0.1\r\n";

struct BridgeRunning : Running {
  testing::TestApp app;
  ipc::CommandTable table;
  std::unique_ptr<ipc::Invoker> invoker;
  std::unique_ptr<program::Bridge> bridge;
  // Every command of the program (else the dispatcher's own).
  explicit BridgeRunning(bool every_command = false) {
    program::register_ipc_commands(table);
    invoker = std::make_unique<ipc::Invoker>(
        app.app(), every_command ? program::command_table() : table);
    bridge = std::make_unique<program::Bridge>(app.app(), *invoker, program::BridgeOptions{});
    bridge->start();
    at = bridge->port();
    request = post("/invoke/greet", "Authorization: Bearer " + bridge->token() +
                                        "\r\nContent-Type: application/json\r\n",
                   R"({"name":"flood"})");
    body_head = "POST /invoke/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                bridge->token() + "\r\nContent-Type: application/json\r\n";
    pipelined = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // no token needed
  }
  ~BridgeRunning() override { bridge.reset(); }
};

struct WebhookRunning : Running {
  testing::TestApp app{false};
  WebhookRunning() {
    at = testing::free_loopback_port();
    rpa_triggers::WebhookTriggers::of(app.app())
        .start(app.app(), "wf-flood", static_cast<std::uint16_t>(at.port), "flood-token");
    wait_answering(*this);
    request = post("/rpa/trigger", "Content-Type: application/json\r\nx-rpa-token: flood-token\r\n",
                   "{}");
    body_head =
        "POST /rpa/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "x-rpa-token: flood-token\r\n";
    chunked = true;
    pipelined = "GET /rpa/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // fires nothing
  }
  std::size_t fired() override {
    std::size_t count = 0;
    for (const auto& event : app.events().events()) count += event.name == "rpa:file-trigger";
    return count;
  }
};

struct DeviceApiRunning : Running {
  testing::TestApp app{false};
  DeviceApiRunning() {
    auto reply = scrcpy_link::link_http_start(app.app());
    at = reply.data->at("port").get<int>();
    request = post("/api/task/list",
                   "Authorization: Bearer " + reply.data->at("token").get<std::string>() +
                       "\r\nContent-Type: application/json\r\n",
                   "{}");
    body_head = "POST /api/task/get HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                reply.data->at("token").get<std::string>() +
                "\r\nContent-Type: application/json\r\n";
    chunked = true;
  }
  ~DeviceApiRunning() override { scrcpy_link::link_http_stop(app.app()); }
};

struct CallbackRunning : Running {
  testing::TestApp app{false};
  account::OAuthCallbackListener listener;
  CallbackRunning() {
    listener.start(app.app(), 0);
    at = listener.port();
    request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
};

struct LanRunning : Running {
  testing::TestApp app{false};
  LanRunning() {
    lan_transfer::LocalTransferSettings settings;
    settings.port = 0;
    settings.destination_directory = app.data_dir().string();
    auto& slot = lan_transfer::ReceiveServerSlot::of(app.app());
    slot.start(app.app(), settings);
    at = slot.port();
    request = "GET /api/localsend/v2/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    body_head = "POST /api/localsend/v2/register HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/json\r\n";
  }
  ~LanRunning() override { lan_transfer::ReceiveServerSlot::of(app.app()).stop(); }
};

// The framed servers: the ID server answers a relay to an unknown id and closes; the
// remote-desktop host refuses a "hello" with a wrong password and closes.
struct IdServerRunning : Running {
  testing::TestApp app{false};
  IdServerRunning() {
    auto& store = remote_desktop::SettingsStore::of(app.app());
    auto settings = store.load();
    settings.runIdServer = true;
    store.store(settings);
    auto& rendezvous = remote_desktop::Rendezvous::of(app.app());
    rendezvous.timings.settings_poll = 50ms;
    rendezvous.timings.server_port = 0;
    rendezvous.start();
    for (int i = 0; i < 300 && rendezvous.server_port() == 0; ++i)
      std::this_thread::sleep_for(10ms);
    at = rendezvous.server_port();
    request = "{\"op\":\"relay\",\"id\":\"123456789\"}\n";
  }
};

struct DesktopHostRunning : Running {
  testing::TestApp app{false};
  DesktopHostRunning() {
    auto& store = remote_desktop::SettingsStore::of(app.app());
    auto settings = store.load();
    settings.listenPort = 0;
    settings.password = "FLOOD123";
    settings.passwordMode = "fixed";
    store.store(settings);
    auto& host = remote_desktop::RemoteDesktopService::of(app.app());
    host.stream_screen = false;
    host.host_start(true);
    at = host.listening_port();
    request = remote_desktop::encode_frame(
        remote_desktop::msg::Hello{"111222333", "viewer", "WRONG", false});
  }
};

// The controlling end's port forward: a host and a client connected to it in this process,
// forwarding to a target that holds silent connections on one thread (a line, then its answer
// and its close); the valid request goes through the forward.
struct DesktopForwardRunning : Running {
  platform::RawServer target{
      [](std::string_view bytes) {
        return bytes.find('\n') == std::string_view::npos ? platform::FirstMessage::Incomplete
                                                           : platform::FirstMessage::Complete;
      },
      [](platform::RawConnection c) { (void)platform::send_all(c.fd.get(), "forwarded\n"); },
      [](std::function<void()> job) { job(); }};
  remote_desktop::HostFixture host{true, "temporary", 5000ms};
  testing::TestApp client{false};
  DesktopForwardRunning() {
    target.listen("127.0.0.1", 0);
    target.start();
    auto connected = client.invoke(
        "remote_desktop_connect",
        {{"address", "127.0.0.1:" + std::to_string(host.service.listening_port())},
         {"password", remote_desktop::kPassword},
         {"viewOnly", false}});
    if (!connected.ok) return;
    at = remote_desktop::ClientForwarding::of(client.app())
             .start(0, "127.0.0.1", static_cast<std::uint16_t>(target.port()));
    request = "hello\n";
  }
  ~DesktopForwardRunning() override { client.invoke("remote_desktop_disconnect"); }
};

// The SSH forward, a SOCKS5 one through the test sshd: the client names the sshd itself as its
// target and gets the success reply, then the sshd's greeting, and sends a line that is no SSH
// greeting, on which the sshd closes.
std::string ssh_test_sshd_missing() {
  return testing::ssh_test_services()["SSH_TEST_PORT"].empty()
             ? "no test sshd (scripts/test-services)"
             : "";
}

struct SshForwardRunning : Running {
  testing::TestApp app;
  SshForwardRunning() {
    auto env = testing::ssh_test_services();
    auto host = app.invoke("ssh_save_host", {{"host", testing::ssh_test_saved_host(env)}});
    const int listen = testing::free_loopback_port();
    json::Json rule = {{"hostId", host.value}, {"name", "flood"},         {"kind", "dynamic"},
                       {"listenHost", "127.0.0.1"}, {"listenPort", listen}};
    auto id = app.invoke("ssh_forward_save", {{"rule", rule}}).value;
    if (app.invoke("ssh_forward_start", {{"id", id}}).ok) at = listen;
    const int sshd = std::stoi(testing::ssh_test_value(env, "SSH_TEST_PORT"));
    request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(sshd >> 8),
               static_cast<char>(sshd & 0xFF)};
    request += "no greeting\r\n";
  }
};

// The single-instance socket (a local one): a later start hands over its command line and
// ends its sending; the running instance answers "ok".
struct SingleInstanceRunning : Running {
  std::unique_ptr<platform::SingleInstance> instance;
  SingleInstanceRunning() {
    static std::atomic<int> made{0};
    std::string name =
        "halcyra-flood-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    instance = std::make_unique<platform::SingleInstance>(
        name, [](std::vector<std::string>, std::string) {});
    at = testing::Endpoint::abstract_unix(name, true);
    request = R"({"args":["ferrowind","notes.txt"],"cwd":"/tmp"})";
  }
};

template <class T>
std::function<std::unique_ptr<Running>()> make() {
  return [] { return std::make_unique<T>(); };
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

const Row kRows[] = {
    {"bridge", make<BridgeRunning>(), "HTTP/1.1 200", kHalfOpenHead, 400 * kMiB},
    {"lan_receiver", make<LanRunning>(), "HTTP/1.1 200", kHalfOpenHead, kMiB},
    {"webhook", make<WebhookRunning>(), "HTTP/1.1 200", kHalfOpenHead, kMiB},
    {"device_api", make<DeviceApiRunning>(), "HTTP/1.1 200", kHalfOpenHead, kMiB},
    {"login_callback", make<CallbackRunning>(), "HTTP/1.1 200", kHalfOpenHead},
    {"id_server", make<IdServerRunning>(), R"({"op":"error","message":"对方不在线"})", "{\"op\":"},
    {"desktop_host", make<DesktopHostRunning>(),
     remote_desktop::encode_frame(remote_desktop::msg::AuthFail{"密码不正确"}),
     std::string("\0\0", 2)},
    {"desktop_forward", make<DesktopForwardRunning>(), "forwarded\n", ""},
    {"ssh_forward", make<SshForwardRunning>(),
     std::string("\x05\x00" "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12) + "SSH-2.0-",
     std::string("\x05\x01\x00\x05\x01", 5), 0, ssh_test_sshd_missing},
    {"single_instance", make<SingleInstanceRunning>(), "ok", R"({"args":[)"},
};

class ServerFlood : public ::testing::TestWithParam<Row> {};

std::string answer_of(const Running& running, std::chrono::milliseconds limit) {
  return testing::exchange(running.at, running.request, "\r\n\r\n", limit);
}

// 1,000 connections that send nothing and 400 cut-short requests: the valid request is
// answered within a second, no thread waits for a silent peer, and they hold little memory.
TEST_P(ServerFlood, SilentAndCutShortPeersDoNotHoldBackAValidRequest) {
  if (auto why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(answer_of(*running, 2000ms).starts_with(GetParam().answer_start));
  long memory = testing::resident_kb();
  testing::Flood silent(running->at, 1000);
  testing::Flood half;
  if (!GetParam().half_open.empty()) half.add(running->at, 400, GetParam().half_open);
  std::this_thread::sleep_for(200ms);  // taken and read by the server
  auto began = std::chrono::steady_clock::now();
  std::string answer = answer_of(*running, 1000ms);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(answer.starts_with(GetParam().answer_start)) << answer;
  EXPECT_LT(took, 1s);
  EXPECT_LT(testing::thread_count(), 100);
  EXPECT_LT(testing::resident_kb() - memory, 50 * 1024);
}

// Out of descriptors (a limit of 64) with 300 connections waiting: the server does not spin,
// and answers once they are gone.
TEST_P(ServerFlood, ADescriptorShortageCostsNoCoreAndPassesWhenThePeersGo) {
  if (auto why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
  Row row = GetParam();
  testing::ChildServer child(64, [row](std::string& request) {
    static std::unique_ptr<Running> running = row.start();  // lives as long as the child
    request = running->request;
    return running->at;
  });
  ASSERT_TRUE(child.endpoint().valid());
  testing::Flood pending(child.endpoint(), 300);
  EXPECT_LT(testing::cpu_seconds_over(child.pid(), 5s), 0.25);  // under 5% of a core
  pending.close_all();
  std::string answer = testing::exchange(child.endpoint(), child.note(), "\r\n\r\n", 3000ms);
  EXPECT_TRUE(answer.starts_with(row.answer_start)) << answer;
}

// Heads a reference server refuses, each answered 400 by every HTTP server before its route
// sees it; the server goes on answering.
TEST_P(ServerFlood, AmbiguousHeadsAreRefused400) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  const std::string& head = running->body_head;
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"two different lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}"},
      {"a length beside chunked",
       head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"a folded line", head + " Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"NUL in a field",
       head + "X-Note: a" + std::string(1, '\0') + "b\r\nContent-Length: 2\r\n\r\n{}"},
      {"a bare CR in a field", head + "X-Note: a\rb\r\nContent-Length: 2\r\n\r\n{}"},
      {"HTTP/1.1 without Host", "GET /api/localsend/v2/info HTTP/1.1\r\nX-Note: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = testing::exchange(running->at, c.request, "\r\n\r\n", 3000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  }
  EXPECT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
}

// A declared length past the route's limit is refused on the head, the body never awaited.
TEST_P(ServerFlood, ALengthPastTheRoutesLimitIsRefusedOnTheHead) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  for (const char* length : {"18446744073709551615", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    std::string answer = testing::exchange(
        running->at, running->body_head + "Content-Length: " + length + "\r\n\r\n", "\r\n\r\n",
        5000ms);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer;
  }
}

// 100 peers announce a body (400 MiB to the bridge, within each route's limit) and drip it a
// byte at a time: they hold memory for what they sent, not for what they announced, and no
// worker, so valid requests are answered beside them (each within a second; the p99 is
// printed, and measured by bench/program/bridge_latency_bench).
TEST_P(ServerFlood, DrippedBodiesHoldNeitherMemoryNorWorkers) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
  long memory = testing::resident_kb();
  testing::Flood drippers;
  drippers.add(running->at, 100,
               running->body_head + "Content-Length: " + std::to_string(GetParam().drip_length) +
                   "\r\n\r\n{");
  ASSERT_EQ(drippers.fds.size(), 100u);
  std::vector<double> took_ms;
  auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : drippers.fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL);
    auto began = std::chrono::steady_clock::now();
    std::string answer = answer_of(*running, 1000ms);
    took_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
    EXPECT_TRUE(answer.starts_with(GetParam().answer_start)) << answer;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(took_ms.begin(), took_ms.end());
  ASSERT_FALSE(took_ms.empty());
  double p99 = took_ms[std::min(took_ms.size() - 1, took_ms.size() * 99 / 100)];
  std::printf("%s: %zu valid requests beside 100 dripping peers, p99 %.2f ms\n", GetParam().name,
              took_ms.size(), p99);
  EXPECT_LT(took_ms.back(), 1000.0);
  EXPECT_LT(testing::resident_kb() - memory, 100 * 1024);
  EXPECT_LT(testing::thread_count(), 100);
}

// The answers that came back in what was read: status lines, not the text of a request.
std::size_t answers_in(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1))
    count += at + 9 < text.size() && text[at + 9] >= '1' && text[at + 9] <= '5';
  return count;
}

// A bare LF ends a line as it does for a proxy in front: a coding it would hide is seen (and
// refused beside a length), a length behind one frames the body (one answer, not two), a head
// of LF-ended lines is answered; several Transfer-Encoding headers are refused, and so are a
// chunk size with a blank before it and a CR or NUL in a chunk-size or trailer line, where the
// route reads chunked bodies at all (elsewhere chunked is refused 411 before a chunk is read).
// None of them fires the webhook.
TEST_P(ServerFlood, LineEndsAndCodingsAreReadAsAProxyInFrontReadsThem) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  const std::string& head = running->body_head;
  const std::string chunked_refusal =
      running->chunked ? "HTTP/1.1 400 Bad Request\r\n" : "HTTP/1.1 411 Length Required\r\n";
  const std::string te = "Transfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    std::string answer_start;
  } cases[] = {
      {"a coding behind a bare LF beside a length",
       head + "X-A: a\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two Transfer-Encoding headers",
       head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a blank before a chunk size", head + te + " 2\r\n{}\r\n0\r\n\r\n", chunked_refusal},
      {"a bare CR in a chunk-size line", head + te + "2;a\rb\r\n{}\r\n0\r\n\r\n", chunked_refusal},
      {"NUL in a trailer field",
       head + te + "2\r\n{}\r\n0\r\nX-T: a" + std::string(1, '\0') + "b\r\n\r\n", chunked_refusal},
      {"a bare CR in a trailer field", head + te + "2\r\n{}\r\n0\r\nX-T: a\rb\r\n\r\n",
       chunked_refusal},
      {"a head of LF-ended lines", "GET /api/localsend/v2/info HTTP/1.1\nHost: 127.0.0.1\n\n",
       "HTTP/1.1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = testing::exchange(running->at, c.request, "\r\n\r\n", 1000ms);
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
  }
  const std::string smuggled = kHalfOpenHead + "\r\n";
  std::string both = testing::exchange(
      running->at,
      head + "X-A: a\nContent-Length: " + std::to_string(smuggled.size()) +
          "\r\nConnection: close\r\n\r\n" + smuggled,
      "\x01", 3000ms);
  EXPECT_EQ(answers_in(both), 1u) << both;
  EXPECT_EQ(running->fired(), 0u);
  EXPECT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
}

// 300 peers pipeline requests and read none of the answers (each with a small receive buffer,
// as a peer's that does not read): once their sockets are full the loop holds their answers
// and reads no more of them, so no worker waits for them and a valid call is answered within
// 100 ms beside them.
TEST_P(ServerFlood, PeersPipeliningWithoutReadingHoldNoWorker) {
  if (GetParam().drip_length == 0) GTEST_SKIP() << "not an HTTP server";
  auto running = GetParam().start();
  ASSERT_TRUE(running->at.valid());
  ASSERT_TRUE(answer_of(*running, 3000ms).starts_with(GetParam().answer_start));
  const std::string& one = running->pipelined.empty() ? running->request : running->pipelined;
  std::string many;
  while (many.size() < 64 * 1024) many += one;
  std::vector<int> peers;
  for (int i = 0; i < 300; ++i) {
    int fd = testing::connect_loopback(running->at.port, nullptr, 16 * 1024);
    if (fd < 0) continue;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    peers.push_back(fd);
  }
  ASSERT_EQ(peers.size(), 300u);
  // They send until the server stops reading them (or closes them: the webhook answers once).
  auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : peers) (void)::send(fd, many.data(), many.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(50ms);
  }
  std::vector<double> took_ms;
  for (int i = 0; i < 20; ++i) {
    auto began = std::chrono::steady_clock::now();
    std::string answer = answer_of(*running, 2000ms);
    took_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
            .count());
    EXPECT_TRUE(answer.starts_with(GetParam().answer_start)) << answer;
    std::this_thread::sleep_for(50ms);
  }
  std::sort(took_ms.begin(), took_ms.end());
  std::printf("%s: valid calls beside 300 pipelining peers that read nothing: median %.2f ms, "
              "slowest %.2f ms\n",
              GetParam().name, took_ms[took_ms.size() / 2], took_ms.back());
  EXPECT_LT(took_ms.back(), 100.0);
  for (int fd : peers) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerFlood, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// A bridge call whose answer is a 40 MB text (read_text_file of a 40 MB file).
struct LargeAnswer {
  BridgeRunning bridge{true};
  std::string request;
  std::string body;  // the answer's body: the text as a JSON string
  LargeAnswer() {
    const std::string text(40'000'000, 'a');
    auto path = bridge.app.data_dir() / "large.txt";
    util::write_file(path, text);
    request = post("/invoke/read_text_file",
                   "Authorization: Bearer " + bridge.bridge->token() +
                       "\r\nContent-Type: application/json\r\n",
                   json::dump(json::Json{{"path", path.string()}}));
    body = "\"" + text + "\"";
  }
  // A connection that sent the call (with a small receive buffer: a slow reader's).
  int call(bool small_buffer) const {
    int fd = testing::connect_loopback(bridge.at.port, nullptr, small_buffer ? 16 * 1024 : 0);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
  }
};

// Reads up to `bytes` of what the peer sent within the limit; false when it ended or failed.
bool read_some(int fd, std::string& into, std::size_t bytes, std::chrono::milliseconds limit) {
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, static_cast<int>(limit.count())) <= 0) return true;
  std::string buffer(bytes, '\0');
  ssize_t n = ::recv(fd, buffer.data(), bytes, 0);
  if (n <= 0) return false;
  into.append(buffer, 0, static_cast<std::size_t>(n));
  return true;
}

// 50 callers reading a 40 MB answer at about 1 KB/s each: the answers wait in temporary files,
// not in the process, which grows by less than 256 MB in all (2 GB if it held them).
TEST(BridgeLargeAnswers, SlowReadersOfLargeAnswersHoldLittleMemory) {
  LargeAnswer large;
  long memory = testing::resident_kb();
  std::vector<int> readers;
  std::vector<std::string> got(50);
  for (int i = 0; i < 50; ++i) {
    readers.push_back(large.call(true));
    // Each answer is made before the next call: what is measured is what they hold.
    for (int wait = 0; wait < 100 && got[i].find("\r\n\r\n") == std::string::npos; ++wait)
      ASSERT_TRUE(read_some(readers[i], got[i], 1024, 100ms));
    ASSERT_TRUE(got[i].starts_with("HTTP/1.1 200 OK\r\n")) << got[i];
  }
  for (int second = 0; second < 3; ++second) {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(read_some(readers[i], got[i], 1024, 1ms));
    std::this_thread::sleep_for(1s);
  }
  long grown = testing::resident_kb() - memory;
  std::printf("50 slow readers of a 40 MB answer: the process grew by %ld kB\n", grown);
  EXPECT_LT(grown, 256 * 1024);
  for (int fd : readers) ::close(fd);
  EXPECT_TRUE(answer_of(large.bridge, 3000ms).starts_with("HTTP/1.1 200"));
}

// A caller reading at about 2 MB/s gets the whole 40 MB answer, though that takes twice the
// write time-out (10 s): the time-out is a time without progress.
TEST(BridgeLargeAnswers, AReaderAtTwoMegabytesASecondGetsTheWholeAnswer) {
  LargeAnswer large;
  int fd = large.call(false);
  std::string got;
  auto until = std::chrono::steady_clock::now() + 40s;
  std::size_t want = large.body.size();
  while (std::chrono::steady_clock::now() < until) {
    std::size_t body_at = got.find("\r\n\r\n");
    if (body_at != std::string::npos && got.size() - body_at - 4 >= want) break;
    if (!read_some(fd, got, 64 * 1024, 1000ms)) break;
    std::this_thread::sleep_for(30ms);  // about 2 MB/s
  }
  ::close(fd);
  std::size_t body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 300);
  EXPECT_EQ(got.size() - body_at - 4, want);
  EXPECT_TRUE(got.compare(body_at + 4, std::string::npos, large.body) == 0);
}

}  // namespace
}  // namespace halcyra
