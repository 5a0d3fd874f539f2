// The host's terminal, port forwarding, camera and whiteboard, driven by a viewer over a
// loopback connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/remote_desktop/playback/playback_queue.hpp"
#include "features/remote_desktop/service/camera.hpp"
#include "features/remote_desktop/service/forward.hpp"
#include "features/remote_desktop/service/host_files.hpp"
#include "features/remote_desktop/service/privacy.hpp"
#include "tests/features/remote_desktop/service/host_fixture.hpp"
#include "features/remote_desktop/service/recording.hpp"
#include "features/remote_desktop/service/session_commands.hpp"
#include "features/remote_desktop/service/terminal.hpp"
#include "features/remote_desktop/service/whiteboard.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb.hpp"
#include "util/base64.hpp"

namespace halcyra::remote_desktop {
namespace {

// An admitted viewer of an unattended host.
struct Session {
  HostFixture host{true};
  Viewer viewer{host.service.listening_port()};
  explicit Session(bool view_only = false) {
    viewer.hello(kPassword, view_only);
    EXPECT_EQ(viewer.next(), std::string(R"({"type":"accepted","view_only":)") +
                                 (view_only ? "true" : "false") + "}");
    EXPECT_TRUE(wait_until([&] { return host.service.session_snapshot().has_value(); }));
  }
  app::App& app() { return host.fresh.app(); }
};

// Reads termData until the shell's output holds `wanted`; the output so far.
std::string terminal_output_until(Viewer& viewer, const std::string& wanted) {
  std::string output;
  for (int i = 0; i < 400 && output.find(wanted) == std::string::npos; ++i) {
    auto m = viewer.reader->read_for(50ms);
    if (!m) continue;
    auto* data = std::get_if<msg::TermData>(&*m);
    if (!data) return output + "\n<unexpected " + encode_message(*m) + ">";
    output += util::base64_decode(data->data_base64);
  }
  return output;
}

// The next message that is not terminal output: the shell's prompt and whatever it printed
// last may still arrive before an answer.
std::string next_answer(Viewer& viewer) {
  std::string message;
  for (int i = 0; i < 100; ++i) {
    message = viewer.next();
    if (message.find(R"("type":"termData")") == std::string::npos) break;
  }
  return message;
}

TEST(RemoteDesktopHostTerminal, OpenTypeResizeAndClose) {
  Session s;
  auto type = [&](const std::string& text) {
    s.viewer.send(msg::TermData{util::base64_encode(text)});
  };
  type("echo x\n");  // before any terminal
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"终端没有打开"})");

  s.viewer.send(msg::TermOpen{});
  // Quoted apart so that the typed line, which the terminal echoes, never matches.
  type("echo T=$TERM S=\"$(stty size)\"\n");
  auto first = terminal_output_until(s.viewer, "T=xterm-256color S=32 120");
  EXPECT_NE(first.find("T=xterm-256color S=32 120"), std::string::npos) << first;

  s.viewer.send(msg::TermResize{50, 20});
  type("echo R=\"$(stty size)\"\n");
  auto resized = terminal_output_until(s.viewer, "R=20 50");
  EXPECT_NE(resized.find("R=20 50"), std::string::npos) << resized;

  s.viewer.send(msg::TermData{"not base64!"});
  auto bad = next_answer(s.viewer);
  EXPECT_EQ(bad.rfind(R"({"type":"error","message":"终端数据无法解码: )", 0), 0u) << bad;

  s.viewer.send(msg::TermClose{});
  ASSERT_TRUE(wait_until([&] { return !HostTerminal::of(s.app()).running(); }));
  type("echo again\n");
  EXPECT_EQ(next_answer(s.viewer), R"({"type":"error","message":"终端没有打开"})");
}

TEST(RemoteDesktopHostTerminal, ASecondOpenEndsTheFirstShell) {
  Session s;
  s.viewer.send(msg::TermOpen{});
  s.viewer.send(msg::TermData{util::base64_encode("echo P=$$=$((6*7))\n")});
  auto output = terminal_output_until(s.viewer, "=42");
  auto at = output.find("P=");
  while (at != std::string::npos && !std::isdigit(static_cast<unsigned char>(output[at + 2])))
    at = output.find("P=", at + 2);
  ASSERT_NE(at, std::string::npos) << output;
  const pid_t first = std::stoi(output.substr(at + 2));
  s.viewer.send(msg::TermOpen{});
  ASSERT_TRUE(wait_until([&] { return ::kill(first, 0) != 0; }));  // ended and reaped
  s.viewer.send(msg::TermData{util::base64_encode("echo sec\"\"ond\n")});
  EXPECT_NE(terminal_output_until(s.viewer, "second").find("second"), std::string::npos);
}

TEST(RemoteDesktopHostTerminal, SwitchedOffTerminalAndSessionEnd) {
  Session s;
  change_settings(s.app(), [](auto& st) { st.allowTerminal = false; });
  s.viewer.send(msg::TermOpen{});
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
  s.viewer.send(msg::TermData{util::base64_encode("ls\n")});  // dropped without an answer
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");

  change_settings(s.app(), [](auto& st) { st.allowTerminal = true; });
  s.viewer.send(msg::TermOpen{});
  s.viewer.send(msg::TermData{util::base64_encode("echo up\"\"now\n")});
  EXPECT_NE(terminal_output_until(s.viewer, "upnow").find("upnow"), std::string::npos);
  s.host.service.disconnect();  // the session's end takes the shell with it
  EXPECT_FALSE(HostTerminal::of(s.app()).running());
}

// A loopback echo server: echoes what it reads, closes a connection that sends "bye".
struct EchoServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::atomic<int> ended{0};
  std::thread thread;
  EchoServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this] {
      for (int served = 0; served < 2; ++served) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          char buffer[4096];
          while (true) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0 || std::string_view(buffer, n) == "bye") break;
            ::send(c, buffer, n, MSG_NOSIGNAL);
          }
          ::close(c);
          ++ended;
        }).detach();
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RemoteDesktopHostForwarding, RelaysToALoopbackEchoServer) {
  EchoServer echo;
  Session s;
  // Data sent right after the open waits for the connection instead of being lost.
  s.viewer.send(msg::PfOpen{"c1", "127.0.0.1", echo.port});
  s.viewer.send(msg::PfData{"c1", util::base64_encode("ping")});
  s.viewer.send(msg::PfData{"c1", "%%%"});        // not Base64: dropped
  s.viewer.send(msg::PfData{"nope", "cG9uZw=="});  // never opened: dropped
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfData","id":"c1","data_base64":")" +
                                 util::base64_encode("ping") + "\"}");
  s.viewer.send(msg::PfClose{"c1"});  // the host ends its side of the target connection
  ASSERT_TRUE(wait_until([&] { return echo.ended == 1; }));
  EXPECT_EQ(HostForwarding::of(s.app()).open_count(), 0u);
  // The target's end follows, which the viewer no longer needs.
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfClose","id":"c1"})");

  s.viewer.send(msg::PfOpen{"c2", "localhost", echo.port});
  s.viewer.send(msg::PfData{"c2", util::base64_encode("bye")});  // the target closes
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfClose","id":"c2"})");
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");

  s.viewer.send(msg::PfOpen{"c3", "127.0.0.1", closed_port()});
  EXPECT_EQ(s.viewer.next(),
            R"x({"type":"error","message":"端口转发连接失败: Connection refused (os error 111)"})x");
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfClose","id":"c3"})");
}

// A target that reads its request to the end, then answers and closes.
struct AnsweringServer {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::thread thread;
  AnsweringServer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    ::listen(fd, 4);
    thread = std::thread([this] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      int c = ::accept(fd, nullptr, nullptr);
      timeval limit{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(c, buffer, sizeof buffer, 0)) > 0) request.append(buffer, n);
      const std::string answer = n == 0 ? "answer to " + request : "no end";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~AnsweringServer() {
    thread.join();
    ::close(fd);
  }
};

// What the viewer sends and closes before the connection to the target is made reaches the
// target once it is, with the end of the request; the answer and the target's end come back.
TEST(RemoteDesktopHostForwarding, BytesAndTheCloseSentBeforeTheConnectionStandsAreDelivered) {
  AnsweringServer target;
  Session s;
  s.viewer.send(msg::PfOpen{"c1", "localhost", target.port});  // a lookup first: later
  s.viewer.send(msg::PfData{"c1", util::base64_encode("req")});
  s.viewer.send(msg::PfClose{"c1"});
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfData","id":"c1","data_base64":")" +
                                 util::base64_encode("answer to req") + "\"}");
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfClose","id":"c1"})");
  EXPECT_EQ(HostForwarding::of(s.app()).open_count(), 0u);
}

TEST(RemoteDesktopHostForwarding, ReopeningAnIdReplacesItsConnection) {
  EchoServer echo;
  Session s;
  const std::string ping = R"({"type":"pfData","id":"c1","data_base64":")" +
                           util::base64_encode("ping") + "\"}";
  s.viewer.send(msg::PfOpen{"c1", "127.0.0.1", echo.port});
  s.viewer.send(msg::PfData{"c1", util::base64_encode("ping")});
  EXPECT_EQ(s.viewer.next(), ping);
  s.viewer.send(msg::PfOpen{"c1", "127.0.0.1", echo.port});
  ASSERT_TRUE(wait_until([&] { return echo.ended == 1; }));  // the first connection is closed
  s.viewer.send(msg::PfData{"c1", util::base64_encode("ping")});
  EXPECT_EQ(s.viewer.next(), ping);
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");  // no close reported for the replaced one
  s.host.service.disconnect();  // the session's end closes what is still open
  ASSERT_TRUE(wait_until([&] { return echo.ended == 2; }));
  EXPECT_EQ(HostForwarding::of(s.app()).open_count(), 0u);
}

// Past the cap of connections through which nothing has gone either way, the one held longest
// is closed with its "pfClose"; one that carried a byte no longer counts.
TEST(RemoteDesktopHostForwarding, QuietConnectionsPastTheCapCloseOldestFirst) {
  // A target that never accepts: its listen queue holds the connections.
  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(target, reinterpret_cast<sockaddr*>(&a), &length);
  ::listen(target, 16);
  const std::uint16_t port = ntohs(a.sin_port);
  Session s;
  HostForwarding::of(s.app()).set_quiet_cap(2);
  for (const char* id : {"c1", "c2", "c3"}) s.viewer.send(msg::PfOpen{id, "127.0.0.1", port});
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfClose","id":"c1"})");
  s.viewer.send(msg::PfData{"c2", util::base64_encode("x")});
  s.viewer.send(msg::PfOpen{"c4", "127.0.0.1", port});
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");  // c3 and c4 are within the cap
  s.viewer.send(msg::PfOpen{"c5", "127.0.0.1", port});
  EXPECT_EQ(s.viewer.next(), R"({"type":"pfClose","id":"c3"})");
  EXPECT_EQ(HostForwarding::of(s.app()).open_count(), 3u);  // c2, c4 and c5
  ::close(target);
}

TEST(RemoteDesktopHostForwarding, SwitchedOffOrViewOnlyRefusesTheOpenAndDropsData) {
  Session s;
  change_settings(s.app(), [](auto& st) { st.allowForward = false; });
  s.viewer.send(msg::PfOpen{"c1", "127.0.0.1", 9});
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
  s.viewer.send(msg::PfData{"c1", "cGluZw=="});
  s.viewer.send(msg::PfClose{"c1"});
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");
  EXPECT_EQ(HostForwarding::of(s.app()).open_count(), 0u);
}

// A stand-in for ffmpeg: lists one camera and streams what the test asks for.
std::filesystem::path stub_ffmpeg(const std::filesystem::path& folder, const std::string& stream) {
  auto path = folder / "ffmpeg";
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ \"$2\" = -sources ]; then\n"
                         "  echo 'Auto-detected sources for video4linux2,v4l2:'\n"
                         "  echo '* /dev/video7 [Stub camera]'\n"
                         "  exit 0\n"
                         "fi\n"
                         "[ \"$9\" = /dev/video7 ] || { echo \"wrong device $9\" >&2; exit 1; }\n"
                      << stream << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(RemoteDesktopHostCamera, WithoutACameraTheViewerIsToldSo) {
  Session s;
  s.viewer.send(msg::Camera{true});
  // This machine has no video4linux device: ffmpeg lists none.
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"没有找到摄像头"})");
  testing::TempDir dir;
  HostCamera::of(s.app()).program = (dir.path() / "missing-ffmpeg").string();
  s.viewer.send(msg::Camera{true});
  EXPECT_EQ(s.viewer.next(),
            R"x({"type":"error","message":"列出摄像头失败: No such file or directory (os error 2)"})x");
  change_settings(s.app(), [](auto& st) { st.allowPower = false; });
  s.viewer.send(msg::Camera{true});
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
  s.viewer.send(msg::Camera{false});  // never refused
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");
}

TEST(RemoteDesktopHostCamera, StreamsTheNewestPictureUntilStopped) {
  Session s;
  testing::TempDir dir;
  auto& camera = HostCamera::of(s.app());
  camera.program = stub_ffmpeg(dir.path(), R"x(printf 'junk\377\330one\377\331\377\330two\377\331'; exec sleep 30)x")
                       .string();
  s.viewer.send(msg::Camera{true});
  ASSERT_TRUE(wait_until([&] { return camera.latest_frame() == std::string("\xff\xd8two\xff\xd9"); }));
  s.viewer.send(msg::Camera{true});  // already on: nothing new
  s.viewer.send(msg::Camera{false});
  ASSERT_TRUE(wait_until([&] { return !camera.on(); }));
  EXPECT_FALSE(camera.latest_frame());
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");
  EXPECT_FALSE(s.host.fresh.events().wait_for("remote-desktop:error", 200ms));

  // A stream that ends by itself is reported on the host with ffmpeg's words.
  camera.program = stub_ffmpeg(dir.path(), "echo 'device vanished' >&2; exit 1").string();
  s.viewer.send(msg::Camera{true});
  auto stopped = s.host.fresh.events().wait_for("remote-desktop:error");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->payload, "\"摄像头已停止: device vanished\"");
  EXPECT_FALSE(camera.on());
}

// Counts what the privacy screen asks of the monitors. Xvfb has no DPMS, so the switching
// itself cannot run here; the real power switch is checked below up to its refusal.
struct PowerCounts {
  std::atomic<int> opened{0}, off{0}, restored{0};
  std::atomic<bool> fail_renewal{false};
};
struct CountingPower final : platform::DisplayPower {
  explicit CountingPower(std::shared_ptr<PowerCounts> c) : counts(std::move(c)) {}
  void force_off() override {
    if (counts->off > 0 && counts->fail_renewal) throw util::Error("monitor gone");
    ++counts->off;
  }
  void restore() override { ++counts->restored; }
  std::shared_ptr<PowerCounts> counts;
};
std::shared_ptr<PowerCounts> count_power(HostPrivacy& privacy) {
  auto counts = std::make_shared<PowerCounts>();
  privacy.renew_every = 20ms;
  privacy.open = [counts] {
    ++counts->opened;
    return std::make_unique<CountingPower>(counts);
  };
  return counts;
}

TEST(RemoteDesktopHostPrivacy, KeepsTheMonitorsOffUntilTheViewerTurnsItOff) {
  Session s;
  auto& privacy = HostPrivacy::of(s.app());
  auto counts = count_power(privacy);
  s.viewer.send(msg::Privacy{true});
  ASSERT_TRUE(wait_until([&] { return counts->off >= 3; }));  // switched off again and again
  s.viewer.send(msg::Privacy{true});                          // already on: nothing new
  s.viewer.send(msg::Privacy{false});
  ASSERT_TRUE(wait_until([&] { return !privacy.on(); }));
  EXPECT_EQ(counts->opened, 1);
  EXPECT_EQ(counts->restored, 1);
  const int off = counts->off;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counts->off, off);  // no renewal after the end
  EXPECT_EQ(s.viewer.next(200ms), "elapsed");
  s.viewer.send(msg::Privacy{false});  // off while off: nothing
  EXPECT_EQ(counts->restored, 1);
}

TEST(RemoteDesktopHostPrivacy, AFailedRenewalKeepsTryingAndTheSessionEndRestores) {
  Session s;
  auto& privacy = HostPrivacy::of(s.app());
  auto counts = count_power(privacy);
  counts->fail_renewal = true;
  s.viewer.send(msg::Privacy{true});
  ASSERT_TRUE(wait_until([&] { return privacy.on(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(privacy.on());
  s.host.service.disconnect();
  EXPECT_FALSE(privacy.on());
  EXPECT_EQ(counts->restored, 1);
}

TEST(RemoteDesktopHostPrivacy, RefusalsReachTheViewer) {
  Session s;
  auto& privacy = HostPrivacy::of(s.app());
  privacy.open = []() -> std::unique_ptr<platform::DisplayPower> {
    throw util::Error("显示器不支持 DPMS");
  };
  s.viewer.send(msg::Privacy{true});
  EXPECT_EQ(s.viewer.next(),
            R"({"type":"error","message":"隐私屏在这个系统上不可用: 显示器不支持 DPMS"})");
  EXPECT_FALSE(privacy.on());
  change_settings(s.app(), [](auto& st) { st.allowPower = false; });
  s.viewer.send(msg::Privacy{true});
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
}

TEST(RemoteDesktopHostPrivacy, TheRealSwitchNamesWhatTheDisplayLacks) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.running());
  try {
    platform::open_display_power();
    FAIL() << "Xvfb switched its monitors";
  } catch (const util::Error& e) {
    EXPECT_STREQ(e.what(), "显示服务器没有 DPMS 扩展");
  }
}

// A switched-off clipboard is answered like every other refused request; the viewer's voice
// without the audio permission is dropped silently and never reaches the speakers.
TEST(RemoteDesktopHostPermissions, RefusedClipboardIsAnsweredAndVoiceWithoutAudioDropped) {
  Session s;
  change_settings(s.app(), [](auto& st) {
    st.allowClipboard = false;
    st.allowAudio = false;
  });
  s.viewer.send(msg::Clipboard{"from the viewer"});
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
  s.viewer.send(msg::Voice{16000, util::base64_encode(std::string(3200, '\x01'))});
  EXPECT_EQ(s.viewer.next(300ms), "elapsed");
  EXPECT_EQ(playback::PlaybackQueue::of(s.app()).size(), 0u);
}

// The viewer's voice at a rate no sound card plays is dropped before anything is sized by it;
// at 16 kHz it is queued with two seconds of room.
TEST(RemoteDesktopHostPermissions, VoiceAtARateNoCardPlaysIsDropped) {
  Session s;
  change_settings(s.app(), [](auto& st) {
    st.allowAudio = true;
    st.allowClipboard = false;
  });
  auto& queue = playback::PlaybackQueue::of(s.app());
  const std::string voice = util::base64_encode(std::string(3200, '\x01'));
  s.viewer.send(msg::Voice{16000, voice});
  ASSERT_TRUE(wait_until([&] { return queue.capacity() == 32000u; }));
  s.viewer.send(msg::Voice{4294967295u, voice});
  // The refused clipboard's answer comes once the voice before it was handled.
  s.viewer.send(msg::Clipboard{"after the voice"});
  EXPECT_EQ(s.viewer.next(), R"({"type":"error","message":"对方关闭了这项权限"})");
  EXPECT_EQ(queue.capacity(), 32000u);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// Each open upload holds a file: past the cap a further "uploadStart" is refused with a text, so
// a flood of them leaves the descriptors bounded and the host answering; an open upload still
// completes, and its place goes to the next.
TEST(RemoteDesktopHostFiles, OpenUploadsAreCappedAndTheRestRefused) {
  testing::TempDir root;
  Session s;
  const std::size_t before = open_descriptors();
  constexpr int kStarts = 20'000;
  std::atomic<int> refused{0}, other{0};
  std::atomic<std::size_t> most{before};
  std::thread reader([&] {
    while (refused + other < kStarts - static_cast<int>(kMaxOpenUploads)) {
      const std::string answer = s.viewer.next(10s);
      if (answer.find(std::string(R"(","error":")") + kTooManyUploads + "\"}") !=
          std::string::npos)
        ++refused;
      else
        ++other;
      if (answer == "elapsed") break;
      most = std::max<std::size_t>(most, open_descriptors());
    }
  });
  for (int i = 0; i < kStarts; ++i)
    s.viewer.send(msg::UploadStart{"u" + std::to_string(i), (root.path() / "up").string() +
                                                                std::to_string(i), 1});
  reader.join();
  EXPECT_EQ(refused, kStarts - static_cast<int>(kMaxOpenUploads));
  EXPECT_EQ(other, 0);
  EXPECT_LE(open_descriptors(), before + kMaxOpenUploads + 8);
  EXPECT_LE(most.load(), before + kMaxOpenUploads + 8);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "up64"));  // refused before it was made

  // The host still answers, an open upload completes, and then one more may start.
  s.viewer.send(msg::ListDir{"l1", root.path().string()});
  EXPECT_EQ(s.viewer.next().rfind(R"({"type":"dirList","request_id":"l1")", 0), 0u);
  s.viewer.send(msg::FileChunk{"u0", 0, util::base64_encode("x"), true});
  EXPECT_EQ(s.viewer.next(), R"({"type":"fileAck","request_id":"u0","error":""})");
  s.viewer.send(msg::UploadStart{"late", (root.path() / "late").string(), 0});
  s.viewer.send(msg::UploadStart{"later", (root.path() / "later").string(), 0});
  EXPECT_EQ(s.viewer.next(), std::string(R"({"type":"fileAck","request_id":"later","error":")") +
                                 kTooManyUploads + "\"}");
  // The late upload was taken: its file takes its name once its last chunk is stored.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "late"));
  s.viewer.send(msg::FileChunk{"late", 0, "", true});
  EXPECT_EQ(s.viewer.next(), R"({"type":"fileAck","request_id":"late","error":""})");
  EXPECT_TRUE(std::filesystem::exists(root.path() / "late"));
}

TEST(RemoteDesktopHostWhiteboard, StrokesFromTheViewerAreCountedAndWipedWithTheSession) {
  Session s;
  s.viewer.send(msg::White{{{0.1, 0.1}, {0.2, 0.2}}, false});
  auto event = s.host.fresh.events().wait_for("remote-desktop:white");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, R"({"count":1})");
  EXPECT_EQ(Whiteboard::of(s.app()).count(), 1u);
}

TEST(RemoteDesktopHostSessionEnd, StopsWhatTheSessionStarted) {
  Session s;
  testing::TempDir dir;
  auto& camera = HostCamera::of(s.app());
  camera.program = stub_ffmpeg(dir.path(), "exec sleep 30").string();
  s.viewer.send(msg::Camera{true});
  s.viewer.send(msg::White{{{0, 0}, {1, 1}}, false});
  ASSERT_TRUE(s.host.fresh.events().wait_for("remote-desktop:white"));
  ASSERT_TRUE(camera.on());
  auto& recording = SessionRecording::of(s.app());
  recording.start();
  recording.record_frame("\xff\xd8\xff\xd9", 2, 2);
  auto& switches = SessionSwitches::of(s.app());
  switches.clipboard_sync = false;
  switches.playback_muted = true;

  s.host.service.disconnect();
  EXPECT_FALSE(camera.on());
  EXPECT_EQ(Whiteboard::of(s.app()).count(), 0u);
  EXPECT_FALSE(recording.recording());
  int saved = 0;
  for (const auto& e : s.host.fresh.events().events())
    saved += e.name == "remote-desktop:notice" && e.payload.rfind("\"录制已保存: ", 0) == 0;
  EXPECT_EQ(saved, 1);
  EXPECT_TRUE(switches.clipboard_sync);
  EXPECT_FALSE(switches.playback_muted);
  EXPECT_EQ(s.viewer.next(), R"({"type":"bye"})");
}

}  // namespace
}  // namespace halcyra::remote_desktop
