#include "features/scrcpy/session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/events.hpp"
#include "features/scrcpy/control.hpp"
#include "features/scrcpy/devices.hpp"
#include "features/scrcpy/server_args.hpp"
#include "features/scrcpy_stream/audio.hpp"
#include "features/scrcpy_stream/jpeg.hpp"
#include "features/scrcpy_stream/stream_threads.hpp"
#include "features/scrcpy_stream/recorder.hpp"
#include "features/scrcpy_stream/socket_io.hpp"
#include "features/scrcpy_stream/video.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "platform/serve/connection_server.hpp"
#include "platform/serve/loopback_listener.hpp"
#include "platform/serve/send_all.hpp"
#include "util/text_parse.hpp"
#include "util/unique_fd.hpp"

#ifndef HALCYRA_SCRCPY_SOURCE_DIR
#define HALCYRA_SCRCPY_SOURCE_DIR ""
#endif

namespace halcyra::scrcpy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

using scrcpy_stream::set_blocking;
using scrcpy_stream::set_read_timeout;

// Reads exactly n bytes; false with errno set (0 for an early end).
bool read_exact(int fd, char* out, std::size_t n) {
  scrcpy_stream::ReadEnd end = scrcpy_stream::read_exact(fd, out, n);
  if (end == scrcpy_stream::ReadEnd::Closed) errno = 0;
  return end == scrcpy_stream::ReadEnd::Done;
}

std::string read_error_text() { return errno == 0 ? "连接已关闭" : errno_text(errno); }

void emit(app::App& app, const char* name, const Json& payload) {
  try {
    app.events().emit(name, payload);
  } catch (...) {
  }
}

constexpr const char* kPermissionMessage =
    "手机拒绝了按键和触控。请打开「USB 调试（安全设置）」并重启手机，然后重新开始投屏。"
    "旋转、熄屏、亮屏不需要这个权限。";

// Keeps one of the server's output pipes in the tail until the pipe ends or the session
// stops (stop_fd turns readable); the missing input permission is reported once.
void watch_server_output(app::App& app, const std::string& scid, int fd, int stop_fd,
                         ServerOutputTail& tail) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  char buf[1024];
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (waits[1].revents != 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    append_server_output(tail, std::string_view(buf, static_cast<std::size_t>(n)));
    if (output_tail_snapshot(tail).find("INJECT_EVENTS") != std::string::npos) {
      bool expected = false;
      if (tail.permission_warned.compare_exchange_strong(expected, true))
        emit(app, "scrcpy:server-error", Json{{"scid", scid}, {"message", kPermissionMessage}});
    }
  }
}

std::optional<int> exit_code_now(platform::ChildProcess& process) {
  try {
    return process.try_wait();
  } catch (...) {
    return std::nullopt;
  }
}

std::string server_failure_text(platform::ChildProcess& server, ServerOutputTail& tail,
                                const std::string& reason) {
  auto code = exit_code_now(server);
  auto snapshot = output_tail_snapshot(tail);
  std::string text = "手机端 server 没有连上: " + reason;
  if (code) text += "，进程已退出 " + adb::exit_status_text(*code);
  if (!snapshot.empty()) text += "\n" + snapshot;
  return text;
}

// A connected socket, or none with error set.
util::UniqueFd connect_tcp(const std::string& host, std::uint16_t port, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    error = EHOSTUNREACH;
    return {};
  }
  util::UniqueFd fd;
  error = ECONNREFUSED;
  for (auto* a = found; a; a = a->ai_next) {
    fd.reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd.valid()) {
      error = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) break;
    error = errno;
    fd.reset();
  }
  ::freeaddrinfo(found);
  return fd;
}

// The session's connections in the order the device opened them.
struct Connections {
  std::vector<util::UniqueFd> fds;
  util::UniqueFd take_front() {
    util::UniqueFd fd = std::move(fds.front());
    fds.erase(fds.begin());
    return fd;
  }
};

void open_forward(const std::string& host, std::uint16_t port, int count, Connections& out) {
  util::UniqueFd first;
  for (int attempt = 0; attempt < 100 && !first.valid(); ++attempt) {
    int error = 0;
    util::UniqueFd fd = connect_tcp(host, port, error);
    if (!fd.valid()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    if (!set_read_timeout(fd.get(), 200ms))
      throw util::Error("设置 forward 读超时失败: " + errno_text(errno));
    char handshake;
    if (!read_exact(fd.get(), &handshake, 1)) continue;
    if (!set_read_timeout(fd.get(), 0ms))
      throw util::Error("取消 forward 读超时失败: " + errno_text(errno));
    first = std::move(fd);
  }
  if (!first.valid()) throw util::Error("forward 隧道没有读到握手字节。");
  out.fds.push_back(std::move(first));
  for (int i = 1; i < count; ++i) {
    int error = 0;
    util::UniqueFd fd = connect_tcp(host, port, error);
    if (!fd.valid()) throw util::Error("连接 forward 隧道失败: " + errno_text(error));
    out.fds.push_back(std::move(fd));
  }
}

void open_reverse(int listener, int count, platform::ChildProcess& server, ServerOutputTail& tail,
                  Connections& out) {
  if (listener < 0) throw util::Error("没有监听端口");
  // The connection facility accepts (the device connects through the reverse tunnel); each
  // connection is taken as it comes, in order, and waited for here.
  util::UniqueFd own(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) throw util::Error(server_failure_text(server, tail, errno_text(errno)));
  std::mutex mutex;
  std::vector<util::UniqueFd> taken;
  // Raised at each connection, so the wait for them wakes on a connection and on the server's
  // end alike.
  util::UniqueFd arrived(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!arrived.valid()) throw util::Error(server_failure_text(server, tail, errno_text(errno)));
  platform::RawServer accepting(
      [](std::string_view) { return platform::FirstMessage::Complete; },
      [&](platform::RawConnection c) {
        std::lock_guard lock(mutex);
        taken.push_back(std::move(c.fd));
        std::uint64_t one = 1;
        (void)!::write(arrived.get(), &one, sizeof one);
      },
      platform::run_in_place);
  accepting.adopt(std::move(own));
  accepting.start();
  for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (taken.size() > i) break;
      }
      bool ended;
      try {
        ended = server.wait_until(deadline, arrived.get()).has_value();
      } catch (const std::system_error&) {
        ended = true;  // no longer this handle's to wait for
      }
      if (ended) throw util::Error(server_failure_text(server, tail, "进程已退出"));
      if (std::chrono::steady_clock::now() >= deadline)
        throw util::Error(server_failure_text(server, tail, "等待连接超时"));
      std::uint64_t count_seen = 0;
      (void)!::read(arrived.get(), &count_seen, sizeof count_seen);
    }
  }
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
      out.fds.push_back(std::move(taken[i]));
  }
  accepting.stop();
}

// Puts the control connection in the registry and starts its device-message reader, a
// thread of the session on a duplicate of the connection.
void register_control_connection(app::App& app, const std::string& scid, util::UniqueFd fd) {
  if (!set_blocking(fd.get(), true)) throw util::Error("设置控制连接失败: " + errno_text(errno));
  if (!platform::set_no_delay(fd.get()))
    throw util::Error("设置控制连接失败: " + errno_text(errno));
  util::UniqueFd duplicate(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) throw util::Error("复制控制连接失败: " + errno_text(errno));
  // The reader must not stop on the device name's read time-out.
  set_read_timeout(duplicate.get(), 0ms);
  const int reader_fd = duplicate.get();
  scrcpy_stream::StreamThreads::of(app).start(
      scid, reader_fd, [&app, scid, reader_fd] { read_device_messages(app, scid, reader_fd); });
  duplicate.release();  // the session's threads own it now
  ControlRegistry::of(app).insert(scid, fd.release());
}

std::unique_ptr<platform::ChildProcess> start_keep_awake() {
  auto program = platform::find_on_path("systemd-inhibit");
  if (!program) return nullptr;
  platform::ChildOptions options;
  options.argv = {program->string(), "--what=idle:sleep", "--who=Halcyra",
                  "--why=Android mirroring", "--mode=block", "sleep", "infinity"};
  options.discard_output = true;
  try {
    return std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(options));
  } catch (...) {
    return nullptr;
  }
}

void stop_process(std::unique_ptr<platform::ChildProcess>& process) {
  if (!process) return;
  try {
    process->kill_group(SIGKILL);
    process->wait();
  } catch (...) {
  }
}

struct Tunnel {
  bool forward = false;
  util::UniqueFd listener;
  std::uint16_t port = 0;
  std::string connect_host = "127.0.0.1";
};

void remove_tunnel(const AdbContext& context, const std::string& serial,
                   const std::string& socket_name, bool forward, std::uint16_t forward_port) {
  try {
    if (forward)
      context.run({"-s", serial, "forward", "--remove", "tcp:" + std::to_string(forward_port)});
    else
      context.run({"-s", serial, "reverse", "--remove", "localabstract:" + socket_name});
  } catch (...) {
  }
}

Tunnel set_up_tunnel(const AdbContext& context, const std::string& serial,
                     const std::string& socket_name, const ScrcpyStartOptions& o) {
  Tunnel tunnel;
  bool forward = o.tunnelForward.value_or(false) || trimmed_option_text(o.tunnelHost) ||
                 (o.tunnelPort && *o.tunnelPort != 0);
  if (!forward) {
    util::UniqueFd listener(bind_listen_port(o.listenPort));
    if (!set_blocking(listener.get(), false))
      throw util::Error("设置监听失败: " + errno_text(errno));
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw util::Error("读取端口失败: " + errno_text(errno));
    auto port = ntohs(address.sin_port);
    try {
      context.run({"-s", serial, "reverse", "localabstract:" + socket_name,
                   "tcp:" + std::to_string(port)});
      tunnel.listener = std::move(listener);
      tunnel.port = port;
      return tunnel;
    } catch (const util::Error&) {
      // Left for the forward tunnel; the listener closes here.
    }
  }
  tunnel.forward = true;
  std::uint16_t asked = forward_local_port(o);
  std::string output;
  try {
    output = context.run({"-s", serial, "forward", "tcp:" + std::to_string(asked),
                          "localabstract:" + socket_name});
  } catch (const util::Error& e) {
    throw util::Error(std::string("adb reverse 和 forward 都失败: ") + e.what());
  }
  if (asked != 0) {
    tunnel.port = asked;
  } else {
    auto trimmed = util::trim_unicode(output);
    auto line = trimmed.substr(0, trimmed.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto port = parse_port(util::trim_unicode(line));
    if (!port) throw util::Error("adb forward 没有返回端口: " + output);
    tunnel.port = *port;
  }
  if (auto host = trimmed_option_text(o.tunnelHost)) tunnel.connect_host = *host;
  return tunnel;
}

}  // namespace

void append_server_output(ServerOutputTail& tail, std::string_view bytes) {
  auto text = util::to_valid_utf8(bytes);
  if (text.empty()) return;
  std::lock_guard<std::mutex> lock(tail.mutex);
  tail.text += text;
  constexpr std::size_t kLimit = 16384;
  if (tail.text.size() > kLimit) {
    std::size_t cut = tail.text.size() - kLimit;
    while (cut < tail.text.size() && (static_cast<unsigned char>(tail.text[cut]) & 0xC0) == 0x80)
      ++cut;
    tail.text.erase(0, cut);
  }
}

std::string output_tail_snapshot(ServerOutputTail& tail) {
  std::lock_guard<std::mutex> lock(tail.mutex);
  return std::string(util::trim_unicode(tail.text));
}

fs::path find_scrcpy_server_jar() {
  std::vector<fs::path> candidates;
  try {
    auto resources = platform::current_executable().parent_path();
    candidates.push_back(resources / "resources" / "scrcpy" / "scrcpy-server.jar");
    candidates.push_back(resources / "scrcpy" / "scrcpy-server.jar");
  } catch (...) {
  }
  if (*HALCYRA_SCRCPY_SOURCE_DIR)
    candidates.push_back(fs::path(HALCYRA_SCRCPY_SOURCE_DIR) / "resources" / "scrcpy" /
                         "scrcpy-server.jar");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  throw util::Error("缺少 scrcpy-server.jar。");
}

std::string scid_text(std::uint32_t drawn) {
  drawn &= 0x7FFFFFFFu;
  if (drawn == 0) drawn = 1;
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", drawn);
  return buf;
}

std::string draw_scid() {
  auto uuid = util::new_uuid_v4();  // its first eight hexadecimal digits are random
  return scid_text(static_cast<std::uint32_t>(
      util::parse_hex_uint64(std::string_view(uuid).substr(0, 8), UINT32_MAX).value_or(0)));
}

int bind_listen_port(const std::optional<std::string>& listen_port) {
  auto bind_port = [](std::uint16_t port, int& error) {
    const int fd = platform::listen_on_loopback(port, 8);
    if (fd < 0) error = errno;
    return fd;
  };
  auto text = trimmed_option_text(listen_port).value_or("");
  int error = 0;
  if (text.empty()) {
    int fd = bind_port(0, error);
    if (fd < 0) throw util::Error("监听失败: " + errno_text(error));
    return fd;
  }
  auto colon = text.find(':');
  if (colon != std::string::npos) {
    auto first = parse_port(std::string_view(text).substr(0, colon));
    auto last = parse_port(std::string_view(text).substr(colon + 1));
    if (!first || !last || *last < *first) throw util::Error("监听端口范围不合法。");
    for (unsigned p = *first; p <= *last; ++p) {
      int fd = bind_port(static_cast<std::uint16_t>(p), error);
      if (fd >= 0) return fd;
    }
    throw util::Error("监听端口范围内没有可用端口。");
  }
  auto port = parse_port(text);
  if (!port) throw util::Error("监听端口不合法。");
  int fd = bind_port(*port, error);
  if (fd < 0) throw util::Error("端口 " + std::to_string(*port) + " 被占用。");
  return fd;
}

std::uint16_t forward_local_port(const ScrcpyStartOptions& o) {
  if (o.tunnelPort && *o.tunnelPort != 0) return *o.tunnelPort;
  if (auto text = trimmed_option_text(o.listenPort); text && text->find(':') == std::string::npos) {
    if (auto port = parse_port(*text); port && *port != 0) return *port;
  }
  return 0;
}

std::string push_target_or_default(const ScrcpyStartOptions& o) {
  return trimmed_option_text(o.pushTarget).value_or("/sdcard/Download/");
}

bool is_h264_mode(const ScrcpyStartOptions& o) {
  return trimmed_option_text(o.videoMode) != std::optional<std::string>("jpeg");
}

std::string decode_device_name(std::string_view field) {
  auto nul = field.find('\0');
  if (nul != std::string_view::npos) field = field.substr(0, nul);
  auto text = util::to_valid_utf8(field);
  return std::string(util::trim_unicode(text));
}

std::string read_device_name(int fd) {
  if (!set_blocking(fd, true)) throw util::Error("设置视频连接为阻塞失败: " + errno_text(errno));
  if (!set_read_timeout(fd, 20s)) throw util::Error("设置读超时失败: " + errno_text(errno));
  char field[64];
  if (!read_exact(fd, field, sizeof field)) throw util::Error("读取设备名失败: " + read_error_text());
  return decode_device_name(std::string_view(field, sizeof field));
}

void read_device_messages(app::App& app, const std::string& scid, int fd) {
  auto be = [](const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  };
  for (;;) {
    char type;
    if (!read_exact(fd, &type, 1)) break;
    if (type == 0) {
      char len[4];
      if (!read_exact(fd, len, 4)) break;
      auto length = be(len, 4);
      if (length > 1048576) break;
      std::string body(length, '\0');
      if (length && !read_exact(fd, body.data(), length)) break;
      emit(app, "scrcpy:clipboard", Json{{"scid", scid}, {"text", util::to_valid_utf8(body)}});
    } else if (type == 1) {
      char sequence[8];
      if (!read_exact(fd, sequence, 8)) break;
    } else if (type == 2) {
      char head[4];
      if (!read_exact(fd, head, 4)) break;
      auto id = be(head, 2);
      auto size = be(head + 2, 2);
      if (size > 4096) break;
      std::string body(size, '\0');
      if (size && !read_exact(fd, body.data(), size)) break;
      Json data = Json::array();
      for (char c : body) data.push_back(static_cast<unsigned char>(c));
      emit(app, "scrcpy:uhid-output", Json{{"scid", scid}, {"id", id}, {"data", data}});
    } else {
      break;
    }
  }
}

ScrcpyStartReply start_mirroring_session(app::App& app, const std::optional<std::string>& serial,
                                         ScrcpyStartOptions o) {
  AdbContext context{{}, adb::resolve_adb_server(o.adbHost, o.adbPort)};
  context.adb = adb::resolve_adb_path(app);
  const auto jar = find_scrcpy_server_jar();
  const auto asked = serial ? serial : o.serial;
  const auto chosen = choose_device(context, asked, o.select);
  complete_start_options(o);
  if (is_h264_mode(o) && chosen.find(':') == std::string::npos && chosen.rfind("emulator-", 0) != 0)
    o.videoBuffer = 0;
  const auto api_level = read_api_level(context, chosen);
  if (auto message = check_start_options(o, api_level)) throw util::Error(*message);
  const auto streams = choose_streams(o, api_level);
  const bool playback = o.playback.value_or(true);
  const auto scid = draw_scid();
  const auto socket_name = "scrcpy_" + scid;

  auto tunnel = set_up_tunnel(context, chosen, socket_name, o);
  auto undo_tunnel = [&] {
    remove_tunnel(context, chosen, socket_name, tunnel.forward, tunnel.port);
    tunnel.listener.reset();
  };
  try {
    context.run({"-s", chosen, "push", util::to_valid_utf8(jar.string()), kDeviceJarPath},
                adb::kAdbTransferLimit);
  } catch (const util::Error& e) {
    undo_tunnel();
    throw util::Error(std::string("推送 scrcpy-server 失败: ") + e.what());
  }

  platform::ChildOptions server_options;
  server_options.argv.push_back(context.adb.string());
  for (auto& a : adb::adb_server_args(context.server)) server_options.argv.push_back(a);
  for (const char* a : {"-s"}) server_options.argv.push_back(a);
  server_options.argv.push_back(chosen);
  for (const char* a : {"shell", "CLASSPATH=/data/local/tmp/scrcpy-server.jar", "app_process", "/",
                        "com.genymobile.scrcpy.Server", "4.1"})
    server_options.argv.push_back(a);
  for (const auto& item : build_server_arguments(o, scid, tunnel.forward, streams))
    server_options.argv.push_back(quote_for_device_shell(item));
  std::unique_ptr<platform::ChildProcess> server;
  try {
    server =
        std::make_unique<platform::ChildProcess>(platform::ChildProcess::spawn(server_options));
  } catch (const std::system_error& e) {
    undo_tunnel();
    throw util::Error(std::string("启动手机端 server 失败: ") + e.code().message());
  }
  // Every thread of the session (output watchers, control reader, stream readers) runs under
  // the session's StreamThreads, which its stop and the application's shutdown end and join.
  auto& threads = scrcpy_stream::StreamThreads::of(app);
  auto abort_started_server = [&] {
    stop_process(server);
    threads.stop_session(scid);
    undo_tunnel();
  };
  auto tail = std::make_shared<ServerOutputTail>();
  auto [out_fd, err_fd] = server->release_output_fds();
  util::UniqueFd outputs[] = {util::UniqueFd(out_fd), util::UniqueFd(err_fd)};
  try {
    for (auto& output : outputs) {
      if (!output.valid()) continue;
      const int fd = output.get();
      threads.start_with_stop_fd(scid, fd, [&app, scid, fd, tail](int stop_fd) {
        watch_server_output(app, scid, fd, stop_fd, *tail);
      });
      output.release();
    }
  } catch (...) {
    abort_started_server();
    throw;
  }

  const int count = int(streams.video) + int(streams.audio) + int(streams.control);
  Connections connections;
  std::string device_name;
  try {
    if (tunnel.forward)
      open_forward(tunnel.connect_host, tunnel.port, count, connections);
    else
      open_reverse(tunnel.listener.get(), count, *server, *tail, connections);
  } catch (const util::Error&) {
    abort_started_server();
    throw;
  }
  try {
    device_name = read_device_name(connections.fds.front().get());
  } catch (const util::Error& e) {
    abort_started_server();
    auto snapshot = output_tail_snapshot(*tail);
    throw util::Error(snapshot.empty() ? std::string(e.what())
                                       : std::string(e.what()) + "\n" + snapshot);
  }
  util::UniqueFd video_fd = streams.video ? connections.take_front() : util::UniqueFd();
  util::UniqueFd audio_fd = streams.audio ? connections.take_front() : util::UniqueFd();
  if (streams.control) {
    try {
      register_control_connection(app, scid, connections.take_front());
    } catch (...) {
      abort_started_server();
      throw;
    }
    if (auto start_app = o.startApp; start_app && trimmed_option_text(start_app))
      try_send_control(app, text_control_request(scid, "startApp", *start_app));
  }
  // The recording rotation is handed over once the session is connected, so that a start that
  // fails earlier leaves nothing behind in the recorder.
  if (auto orientation = trimmed_option_text(o.recordOrientation))
    if (auto degrees = util::parse_decimal_uint64(*orientation, 270))
      scrcpy_stream::set_record_orientation(app, scid, static_cast<std::uint16_t>(*degrees));
  auto& readers = StreamReaders::of(app);
  if (video_fd.valid()) {
    StreamReaders::VideoArgs args{scid, video_fd.get(), o.videoBuffer.value_or(0), playback,
                                  is_h264_mode(o)};
    if (readers.video) {
      threads.start(scid, args.fd, [&app, reader = readers.video, args] { reader(app, args); });
      video_fd.release();
    } else {
      scrcpy_stream::start_video_stream(
          app, scrcpy_stream::VideoStreamInput{scid, video_fd.release(), playback, is_h264_mode(o),
                                               o.videoBuffer.value_or(0)});
    }
  }
  if (audio_fd.valid()) {
    StreamReaders::AudioArgs args{scid, audio_fd.get(), o.audioBuffer.value_or(0),
                                  o.audioOutputBuffer.value_or(10), playback,
                                  o.requireAudio.value_or(false)};
    if (readers.audio) {
      threads.start(scid, args.fd, [&app, reader = readers.audio, args] { reader(app, args); });
      audio_fd.release();
    } else {
      scrcpy_stream::start_audio_stream(
          app, scrcpy_stream::AudioStreamInput{scid, audio_fd.release(), args.audio_buffer,
                                               args.audio_output_buffer, playback,
                                               args.require_audio});
    }
  }

  auto session = std::make_unique<ScrcpySession>();
  session->server = std::move(server);
  session->serial = chosen;
  session->socket_name = socket_name;
  session->leftover_connections = std::move(connections.fds);
  connections.fds.clear();
  session->push_target = push_target_or_default(o);
  session->adb_server = context.server;
  session->tail = tail;
  session->listener = std::move(tunnel.listener);
  session->tunnel_forward = tunnel.forward;
  session->forward_port = tunnel.forward ? tunnel.port : 0;
  session->kill_adb_on_close = o.killAdbOnClose.value_or(false);
  {
    auto guard = SessionRegistry::of(app).sessions.try_lock_value();
    if (!guard) {
      ControlRegistry::of(app).unregister(scid);
      tunnel.listener = std::move(session->listener);  // closed by the undo below
      server = std::move(session->server);
      abort_started_server();
      throw util::Error(kSessionLockText);
    }
    if (o.inhibitScreensaver.value_or(false)) session->keep_awake = start_keep_awake();
    (**guard)[scid] = std::move(session);
  }

  ScrcpyStartReply reply;
  reply.success = true;
  reply.scid = scid;
  reply.serial = chosen;
  reply.deviceName = device_name;
  reply.port = tunnel.port;
  reply.audio = streams.audio;
  reply.sdk = api_level;
  return reply;
}

void stop_session(app::App& app, const std::string& raw_scid) {
  const std::string scid(util::trim_unicode(raw_scid));
  if (scid.empty()) throw util::Error("缺少 scid。");
  std::unique_ptr<ScrcpySession> session;
  {
    auto guard = SessionRegistry::of(app).sessions.try_lock_value();
    if (!guard) throw util::Error(kSessionLockText);
    auto it = (**guard).find(scid);
    if (it != (**guard).end()) {
      session = std::move(it->second);
      (**guard).erase(it);
    }
  }  // a refusal is thrown once the lock is released, which it would break
  if (!session) throw util::Error("没有 scid 为 " + scid + " 的手机端 server。");
  ControlRegistry::of(app).unregister(scid);
  // A recording of the session ends (and is reported) before its processes are killed; the
  // session's threads (stream readers, control reader, output watchers) are ended and joined
  // first, so nothing writes into it afterwards. The session's latest frame goes with it, so
  // scrcpy_latest_frame answers null for a stopped session (a poisoned slot is left alone).
  scrcpy_stream::StreamThreads::of(app).stop_session(scid);
  scrcpy_stream::end_session_streams(app, scid);
  if (auto frame = scrcpy_stream::LatestFrameSlot::of(app).frame.try_lock_value())
    if (**frame && (**frame)->scid == scid) (**frame).reset();
  stop_process(session->server);
  stop_process(session->keep_awake);
  try {
    AdbContext context{adb::resolve_adb_path(app), session->adb_server};
    remove_tunnel(context, session->serial, session->socket_name, session->tunnel_forward,
                  session->forward_port);
    if (session->kill_adb_on_close) {
      try {
        context.run({"kill-server"});
      } catch (...) {
      }
    }
  } catch (const util::Error&) {
  }
}

}  // namespace halcyra::scrcpy
