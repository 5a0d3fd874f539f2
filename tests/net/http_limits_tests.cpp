// The HTTP client against peers that do not behave: a body past the client's limit, a body that
// never ends within the time limit, and a peer that stays silent, which the waiting transfer must
// not pay for with wake-ups.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "ipc/invoke.hpp"
#include "json/json.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/response_record.hpp"
#include "tests/support/resident_memory.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/wake_ups.hpp"

namespace halcyra::net::http {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

// A peer on loopback that answers one request with a head and then `body(fd)`, on a thread of
// its own, until the client goes or the body ends.
class Peer {
 public:
  template <class Body>
  explicit Peer(Body body) : listener_(testing::listen_on_free_loopback_port(port_)) {
    thread_ = std::thread([this, body] {
      int fd = -1;
      for (int i = 0; i < 300 && fd < 0 && !done_; ++i) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      body(fd, done_);
      ::close(fd);
    });
  }
  ~Peer() {
    done_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

bool send_all(int fd, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

json::Json send(TestApp& t, json::Json options) {
  auto r = t.invoke("http_send_request", {{"options", std::move(options)}});
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

TEST(HttpLimits, ABodyPastTheLimitAnswersAnErrorWithItsMemoryBounded) {
  // 1500 MiB, chunked, as fast as the client reads it.
  Peer peer([](int fd, const std::atomic<bool>& done) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    char size[32];
    std::snprintf(size, sizeof size, "%x\r\n", 1u << 20);
    const std::string chunk = size + std::string(1u << 20, 'z') + "\r\n";
    for (int i = 0; i < 1500 && !done; ++i)
      if (!send_all(fd, chunk)) return;
    send_all(fd, "0\r\n\r\n");
  });
  TestApp t(false);
  json::Json r;
  const std::uint64_t added = testing::added_peak_mib(
      [&] { r = send(t, {{"url", peer.url()}, {"timeout", 30000}}); });
  EXPECT_EQ(r["success"], false) << r.dump().substr(0, 300);
  EXPECT_EQ(r["code"], "READ_RESPONSE_FAILED");
  EXPECT_EQ(r["error"], "response larger than " + std::to_string(CurlHandle::kDefaultBodyLimit) +
                            " bytes");
  EXPECT_EQ(r["statusCode"], 200);
  EXPECT_LT(added, 700u);
}

// A JSON body within the body limit whose value would hold far more than its text (40 million
// numbers, 80 MiB of text, 640 MiB of nodes) fails the request with the value's budget, its
// text kept, without a tree of gigabytes; a body of the same shape and a few values reads as
// its value.
TEST(HttpLimits, AJsonBodyWhoseValuePassesTheBudgetFailsTheRequestWithItsText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the reader";
#endif
  struct Case {
    std::size_t values;
    bool refused;
  };
  for (const Case c : {Case{40'000'000, true}, Case{3, false}}) {
    SCOPED_TRACE(c.values);
    std::string body = "[";
    body.reserve(2 * c.values + 1);
    for (std::size_t i = 0; i < c.values; ++i) body += i ? ",0" : "0";
    body += "]";
    Peer peer([&](int fd, const std::atomic<bool>&) {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    TestApp t(false);
    json::Json r;
    const std::uint64_t added = testing::added_peak_mib(
        [&] { r = send(t, {{"url", peer.url()}, {"timeout", 60000}}); });
    if (c.refused) {
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["code"], "RESPONSE_TOO_LARGE");
      EXPECT_EQ(r["error"], "response JSON larger than " +
                                std::to_string(kResponseValueHeldBytes) +
                                " bytes once held as a value");
      EXPECT_TRUE(r["data"].is_string() && r["data"].get_ref<const std::string&>() == body);
      EXPECT_EQ(r["statusCode"], 200);
      EXPECT_LT(added, 1100u);
      std::printf("40M numbers: peak %llu MiB above the start\n",
                  static_cast<unsigned long long>(added));
    } else {
      EXPECT_EQ(r["success"], true);
      EXPECT_EQ(json::dump(r["data"]), "[0,0,0]");
      EXPECT_TRUE(r["error"].is_null());
    }
  }
}

// The body is checked before it grows: refused at the limit, never after copying itself into
// twice its size on the way. A few runs, as the growth's moment varies with the pieces libcurl
// hands over.
TEST(HttpLimits, ABodyPastTheLimitIsRefusedWithinAQuarterAboveTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the client";
#endif
  const std::uint64_t bound_mib = (CurlHandle::kDefaultBodyLimit >> 20) * 5 / 4;
  TestApp t(false);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Chunked: no length announced, so the body grows as it arrives.
    Peer peer([](int fd, const std::atomic<bool>& done) {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      char size[32];
      std::snprintf(size, sizeof size, "%x\r\n", 1u << 20);
      const std::string chunk = size + std::string(1u << 20, 'z') + "\r\n";
      for (int i = 0; i < 400 && !done; ++i)
        if (!send_all(fd, chunk)) return;
      send_all(fd, "0\r\n\r\n");
    });
    json::Json r;
    const std::uint64_t added = testing::added_peak_mib(
        [&] { r = send(t, {{"url", peer.url()}, {"timeout", 30000}}); });
    EXPECT_EQ(r["error"], "response larger than " +
                              std::to_string(CurlHandle::kDefaultBodyLimit) + " bytes");
    EXPECT_LE(added, bound_mib);
  }
}

TEST(HttpLimits, ABodyThatNeverEndsIsCutAtTheTimeLimit) {
  // A byte every 50 ms, for much longer than the request's limit of 1.5 s.
  Peer peer([](int fd, const std::atomic<bool>& done) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    for (int i = 0; i < 1200 && !done; ++i) {
      if (!send_all(fd, "x")) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  TestApp t(false);
  json::Json r = send(t, {{"url", peer.url()}, {"timeout", 1500}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["code"], "READ_RESPONSE_FAILED");
  EXPECT_NE(r["error"].get<std::string>().find("timed out"), std::string::npos) << r.dump();
}

// A body read from a named pipe whose writer never ends it would hold the request's task past
// its limit: it is refused at once, with what the file is, and the caller is answered.
TEST(HttpLimits, ABodyFromANamedPipeIsRefusedAtOnce) {
  testing::TempDir scratch;
  const std::string fifo = (scratch.path() / "body").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // held open, never written
  ASSERT_GE(writer, 0);
  testing::SilentServer peer;
  TestApp t(false);
  json::Json r = send(t, {{"url", "http://127.0.0.1:" + std::to_string(peer.port()) + "/"},
                          {"method", "POST"},
                          {"bodyFilePath", fifo},
                          {"timeout", 60000}});
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["code"], "READ_BODY_FILE_FAILED");
  EXPECT_EQ(r["error"], "读取文件失败: 不是普通文件（命名管道）");
  EXPECT_EQ(t.invoke("http_get_active_requests").value["count"], 0);
  ::close(writer);
}

TEST(HttpLimits, ARequestToASilentPeerSleepsUntilItsDeadlineOrItsCancel) {
  testing::SilentServer peer;
  TestApp t(false);
  json::Json result;
  std::thread caller([&] {
    result = send(t, {{"url", "http://127.0.0.1:" + std::to_string(peer.port()) + "/"},
                      {"timeout", 120000}});
  });
  for (int i = 0; i < 500 && peer.open_connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.open_connections(), 1u);
  std::this_thread::sleep_for(1s);  // the connect and the request's sending settle
  constexpr auto kSpan = 10s;
  auto woke = testing::wake_ups_over(kSpan);
  std::printf("an HTTP request to a silent peer over 10 s: %.2f wake-ups a second (%zu threads)%s\n",
              woke.per_second(kSpan), woke.threads, woke.busiest.c_str());
  EXPECT_LE(woke.per_second(kSpan), 0.3) << woke.busiest;
  // The cancel wakes the transfer at once.
  EXPECT_EQ(t.invoke("http_cancel_all_requests").value["success"], true);
  caller.join();
  EXPECT_EQ(result["code"], "ABORTED");
  for (int i = 0; i < 500 && peer.open_connections() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer.open_connections(), 0u);
}

// A caller the test makes leave, as the bridge's watch of its connection tells.
struct LeavingCaller final : ipc::ReplyOutlet {
  std::stop_source gone;
  bool send(std::string_view) override { return !gone.stop_requested(); }
  std::stop_token caller_gone() override { return gone.get_token(); }
};

ipc::Reply invoke_with(TestApp& t, const std::string& name, const json::Json& args,
                       ipc::ReplyOutlet* outlet) {
  ipc::Request request;
  request.command = name;
  request.payload = ipc::Payload::from_json(args);
  request.outlet = outlet;
  return t.invoker().invoke_and_wait(std::move(request));
}

// A request to a server that sends a byte every 100 ms, whose caller leaves: it is out of the
// active list at once and its connection is closed, the server sees its end. So for a form.
TEST(HttpLimits, ARequestWhoseCallerLeavesIsClosedAndUnlisted) {
  for (const char* command : {"http_send_request", "http_send_multipart_form_data"}) {
    SCOPED_TRACE(command);
    std::atomic<bool> peer_saw_end{false};
    std::atomic<bool> dribbling{false};
    Peer peer([&](int fd, const std::atomic<bool>& done) {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
      dribbling = true;
      for (int i = 0; i < 3000 && !done; ++i) {
        if (!send_all(fd, "x")) break;
        std::this_thread::sleep_for(100ms);
      }
      peer_saw_end = !done;
    });
    const bool form = std::string(command) == "http_send_multipart_form_data";
    json::Json options = {{"url", peer.url()}, {"timeout", 600000}};
    if (form) {
      options["method"] = "POST";
      options["parts"] = json::Json::array({{{"type", "text"}, {"name", "a"}, {"value", "b"}}});
    }
    TestApp t(false);
    LeavingCaller caller;
    ipc::Reply reply;
    std::thread call([&] { reply = invoke_with(t, command, {{"options", options}}, &caller); });
    for (int i = 0; i < 500 && !dribbling; ++i) std::this_thread::sleep_for(10ms);
    if (!form) {
      EXPECT_EQ(t.invoke("http_get_active_requests").value["count"], 1);
    }
    std::this_thread::sleep_for(500ms);  // some bytes dribble in
    caller.gone.request_stop();
    call.join();
    if (!form) {
      EXPECT_EQ(json::parse(reply.text())["code"], "ABORTED");
    }
    EXPECT_EQ(t.invoke("http_get_active_requests").value["count"], 0);
    for (int i = 0; i < 200 && !peer_saw_end; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer_saw_end) << "the connection stayed open after its caller left";
  }
}

// A text body of 250 MiB is answered within the answer's text (the text twice, as data and
// rawData) and a fifth more: the body's own text is gone before its second JSON string is
// made, and there are no other copies of it.
TEST(HttpLimits, ATextBodyIsAnsweredWithinItsTextAndAFifthMore) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident sizes of the sanitizer build do not measure the client";
#endif
  constexpr std::size_t kBody = std::size_t{250} << 20;
  Peer peer([](int fd, const std::atomic<bool>& done) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(kBody) + "\r\n\r\n"))
      return;
    const std::string block(1u << 20, 'z');
    for (std::size_t sent = 0; sent < kBody && !done; sent += block.size())
      if (!send_all(fd, block)) return;
  });
  TestApp t(false);
  ipc::Reply reply;
  const std::uint64_t added = testing::added_peak_mib([&] {
    reply = invoke_with(t, "http_send_request",
                        {{"options", {{"url", peer.url()}, {"timeout", 60000}}}}, nullptr);
  });
  std::printf("a 250 MiB text body: peak %llu MiB above the start\n",
              static_cast<unsigned long long>(added));
  ASSERT_TRUE(reply.ok);
  // The answer says what it said before: the text under data and under rawData.
  std::string head, tail;
  std::size_t texts = 0;
  for (std::size_t i = 0; i < reply.body.piece_count(); ++i) {
    std::string_view piece = reply.body.piece(i);
    if (piece.size() >= kBody) {
      ++texts;
      EXPECT_EQ(piece.size(), kBody + 2);
      EXPECT_EQ(piece.substr(0, 4), "\"zzz");
    } else if (texts == 0) {
      head += piece;
    } else {
      tail += piece;
    }
  }
  EXPECT_EQ(texts, 2u);
  EXPECT_NE(head.find("\"success\":true"), std::string::npos) << head;
  EXPECT_EQ(head.substr(head.size() - 7), "\"data\":") << head;
  EXPECT_EQ(tail.substr(0, 11), ",\"rawData\":") << tail;
  EXPECT_LE(added, ((kBody >> 20) * 2) * 6 / 5);
}

}  // namespace
}  // namespace halcyra::net::http
