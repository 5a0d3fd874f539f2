// The servers of the back end as rows of a table: each row starts one server (over a fresh
// application where it has one; on a loopback port or a local socket) and names a valid request
// and the start of its answer; a server added to the back end adds its row. Shared by the
// tables of misbehaving peers (server_flood_tests.cpp) and of the process's budgets and HTTP
// details (server_budget_tests.cpp).
#pragma once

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
#include "platform/serve/connection_server.hpp"
#include "platform/serve/send_all.hpp"
#include "platform/desktop/single_instance.hpp"
#include "program/register.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "tests/features/ssh_client/support/ssh_server_env.hpp"
#include "tests/support/connection_flood.hpp"
#include "tests/support/test_support.hpp"
#include "json/json.hpp"

namespace halcyra::testing_rows {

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
  // The head of a route whose body is read from a caller without the token, up to its
  // Content-Length (the bridge refuses it on the head).
  std::string tokenless_body_head;
  // A GET the server answers (HEAD is asked as it).
  std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

inline std::string post(const std::string& path, const std::string& headers,
                        const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Waits until the server answers (a server that binds on a thread of its own).
inline void wait_answering(const Running& running) {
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
    tokenless_body_head =
        "POST /invoke/greet HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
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
    tokenless_body_head =
        "POST /rpa/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "x-rpa-token: wrong\r\n";
    get = pipelined;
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
    tokenless_body_head =
        "POST /api/task/get HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
        "Content-Type: application/json\r\n";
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
    tokenless_body_head = body_head;  // no route takes a token
    get = request;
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
      platform::run_in_place};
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
inline std::string ssh_test_sshd_missing() {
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

}  // namespace halcyra::testing_rows
