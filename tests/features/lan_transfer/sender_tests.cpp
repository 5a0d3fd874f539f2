// Sending: a full send between two instances, a LocalSend peer of our own (written from the
// protocol) receiving from us and sending to us, and the texts of a peer added by address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/lan_transfer/items.hpp"
#include "features/lan_transfer/records.hpp"
#include "features/lan_transfer/server.hpp"
#include "json/json.hpp"
#include "platform/serve/loopback_listener.hpp"
#include "tests/features/account/support/fake_service.hpp"
#include "tests/features/lan_transfer/lan_transfer_fixture.hpp"
#include "tests/support/test_support.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::lan_transfer {
namespace {

using test::Receiver;
using test::register_body;
using test::write_file;
using testing::FakeService;
using testing::TestApp;

json::Json device_for(const std::string& ip, int port, const std::string& alias = "B") {
  NearbyDevice device;
  device.id = device.fingerprint = "peer-" + alias;
  device.alias = alias;
  device.ip = ip;
  device.port = std::uint16_t(port);
  device.platform = device.device_type = "desktop";
  device.version = "2.1";
  device.discovery_method = "http";
  return json::encode(device);
}

TEST(Sender, FullSendBetweenTwoInstancesIsByteIdentical) {
  Receiver b;
  TestApp a(false);
  // Several blocks and a piece: all but the first are written behind, and must land in order.
  std::string big((3 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  auto folder = a.data_dir() / "out";
  write_file(folder / "big.bin", big);
  write_file(folder / "sub" / "note.md", "hello");
  auto items = items_from_folder(folder.string());
  ASSERT_EQ(items.size(), 2u);
  int port = ReceiveServerSlot::of(b.app.app()).port();
  auto sent = a.invoke("local_transfer_send_request",
                       {{"request", {{"device", device_for("127.0.0.1", port)},
                                     {"items", json::encode(items)}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["status"], "finished");
  EXPECT_EQ(sent.value["itemName"], "2 个项目");
  EXPECT_EQ(sent.value["progress"], 100);
  EXPECT_EQ(util::read_file(b.dest() / "big.bin"), big);
  EXPECT_EQ(util::read_file(b.dest() / "sub" / "note.md"), "hello");
  EXPECT_FALSE(b.has_session());
  auto sender_records = a.invoke("local_transfer_get_transfer_records").value;
  ASSERT_EQ(sender_records.size(), 1u);
  EXPECT_EQ(sender_records[0]["direction"], "send");

  // A second send of the same file lands under a free name.
  auto again = a.invoke("local_transfer_send_request",
                        {{"request", {{"device", device_for("127.0.0.1", port)},
                                      {"items", json::encode(std::vector{item_from_file((folder / "big.bin").string())})}}}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(util::read_file(b.dest() / "big (1).bin"), big);

  auto nothing = a.invoke("local_transfer_send_request",
                          {{"request", {{"device", device_for("127.0.0.1", port)},
                                        {"items", json::Json::array()}}}});
  EXPECT_EQ(nothing.error, "发送队列为空");
}

// A LocalSend v2 peer of our own, written from the protocol: it answers info, accepts every
// prepare-upload and keeps the uploaded bytes; and it sends files to a receiver.
struct TestPeer {
  FakeService service;
  std::mutex mutex;
  std::map<std::string, std::string> received;  // file name -> bytes
  std::map<std::string, std::string> names;     // file id -> name
  std::string session = "peer-session";
  std::optional<std::string> pin_header;  // none when the request carried no such header
  // How the prepare-upload answer is written: "repeat-ids" gives every file id twice, a stale
  // token first; "repeat-session" gives "sessionId" twice.
  std::string answer_form;

  TestPeer() {
    auto& s = service.on();
    s.Get("/api/localsend/v2/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"alias":"TestPeer","version":"2.1","deviceModel":"Linux",)"
                      R"("deviceType":"desktop","fingerprint":"test-peer","download":false})",
                      "application/json");
    });
    s.Post("/api/localsend/v2/prepare-upload", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse(req.body);
      json::Json tokens = json::Json::object();
      std::lock_guard<std::mutex> lock(mutex);
      pin_header.reset();
      if (req.has_header("x-localsend-pin")) pin_header = req.get_header_value("x-localsend-pin");
      for (auto& [key, file] : body["files"].items()) {
        tokens[file["id"].get<std::string>()] = "tok-" + file["id"].get<std::string>();
        names[file["id"]] = file["fileName"];
      }
      std::string text = json::dump(json::Json{{"sessionId", session}, {"files", tokens}});
      if (answer_form == "repeat-ids") {
        std::string files;
        for (auto& [id, token] : tokens.items())
          files += (files.empty() ? "" : ",") + json::dump(json::Json(id)) + R"(:"stale",)" +
                   json::dump(json::Json(id)) + ":" + json::dump(token);
        text = R"({"sessionId":")" + session + R"(","files":{)" + files + "}}";
      } else if (answer_form == "repeat-session") {
        text = R"({"sessionId":"a","sessionId":")" + session + R"(","files":)" +
               json::dump(tokens) + "}";
      }
      res.set_content(text, "application/json");
    });
    s.Post("/api/localsend/v2/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mutex);
      auto id = req.get_param_value("fileId");
      if (req.get_param_value("sessionId") != session || req.get_param_value("token") != "tok-" + id) {
        res.status = 403;
        return;
      }
      received[names[id]] = req.body;
      res.set_content(R"({"success":true})", "application/json");
    });
    service.start();
  }

  // Sends files (name -> bytes) to a receiver's v2 base address as a LocalSend sender does.
  static int send(const std::string& host, int port,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    httplib::Client client(host, port);
    json::Json entries = json::Json::object();
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string id = "id" + std::to_string(i);
      entries[id] = {{"id", id}, {"fileName", files[i].first}, {"size", files[i].second.size()},
                     {"fileType", "application/octet-stream"}};
    }
    json::Json request{{"info", json::parse(register_body("test-peer", "TestPeer"))},
                       {"files", entries}};
    auto prepared = client.Post("/api/localsend/v2/prepare-upload", json::dump(request),
                                "application/json");
    if (!prepared || prepared->status != 200) return prepared ? prepared->status : -1;
    auto answer = json::parse(prepared->body);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string id = "id" + std::to_string(i);
      auto uploaded = client.Post("/api/localsend/v2/upload?sessionId=" +
                                      answer["sessionId"].get<std::string>() + "&fileId=" + id +
                                      "&token=" + answer["files"][id].get<std::string>(),
                                  files[i].second, "application/octet-stream");
      if (!uploaded || uploaded->status != 200) return uploaded ? uploaded->status : -1;
    }
    return 200;
  }
};

TEST(Sender, OurTestPeerReceivesFromUsAndSendsToUs) {
  TestPeer peer;
  TestApp a(false);
  write_file(a.data_dir() / "photo.png", std::string(70000, 'p'));
  auto item = item_from_file((a.data_dir() / "photo.png").string());
  EXPECT_EQ(item.mime, "image/png");
  SelectedTransferItem text{"t1", "hi", "clipboard", "2 B", "text/plain", std::nullopt, 2,
                            "text/plain", "hi"};
  auto sent = a.invoke("local_transfer_send_request",
                       {{"request", {{"device", device_for("127.0.0.1", peer.service.port())},
                                     {"items", json::encode(std::vector{item, text})},
                                     {"pin", "p 1"}}}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(sent.value["status"], "finished");
  {
    std::lock_guard<std::mutex> lock(peer.mutex);
    EXPECT_EQ(peer.received["photo.png"], std::string(70000, 'p'));
    EXPECT_EQ(peer.received["hi"], "hi");
    EXPECT_EQ(peer.pin_header, std::optional<std::string>("p 1"));
  }
  // 70000 bytes go in two 64 KiB chunks, one report each (however many chunks the HTTP client
  // takes at a time), then the text's chunk, then the closing report.
  std::vector<std::uint64_t> done;
  for (const auto& event : a.events().events())
    if (event.name == "local-transfer:progress")
      done.push_back(json::parse(event.payload)["bytesDone"].get<std::uint64_t>());
  EXPECT_EQ(done, (std::vector<std::uint64_t>{65536, 70000, 70002, 70002}));

  auto added = a.invoke("local_transfer_add_manual_device",
                        {{"address", "  127.0.0.1:" + std::to_string(peer.service.port()) + " "}});
  ASSERT_TRUE(added.ok) << added.error;
  EXPECT_EQ(added.value["fingerprint"], "test-peer");
  EXPECT_EQ(added.value["alias"], "TestPeer");

  Receiver b;
  int port = ReceiveServerSlot::of(b.app.app()).port();
  EXPECT_EQ(TestPeer::send("127.0.0.1", port, {{"x/one.bin", "first"}, {"two.bin", "second"}}), 200);
  EXPECT_EQ(util::read_file(b.dest() / "x" / "one.bin"), "first");
  EXPECT_EQ(util::read_file(b.dest() / "two.bin"), "second");
}

// A peer that keeps each request's head as it came on the wire (the test HTTP server drops a
// header whose value is empty): prepare-upload gets a session with a token for "t1", every
// other request an empty JSON object; one request per connection.
class WirePeer {
 public:
  WirePeer() : fd_(platform::listen_on_loopback(0, 16)) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~WirePeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }
  // The value of a header of the head whose request line starts with `request`, if sent.
  std::optional<std::string> header(const std::string& request, const std::string& name) {
    for (const std::string& head : heads()) {
      if (!head.starts_with(request)) continue;
      for (std::string_view line : util::split(head, "\r\n")) {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || util::to_ascii_lower(line.substr(0, colon)) != name)
          continue;
        return std::string(util::trim_unicode(line.substr(colon + 1)));
      }
    }
    return std::nullopt;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK);
      timeval limit{10, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      answer(client);
      ::close(client);
    }
  }
  void answer(int client) {
    std::string bytes;
    char buffer[4096];
    std::size_t end = std::string::npos;
    while ((end = bytes.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) return;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    std::string head = bytes.substr(0, end);
    std::size_t body = 0;
    for (std::string_view line : util::split(head, "\r\n"))
      if (util::to_ascii_lower(line).starts_with("content-length:"))
        body = std::stoul(std::string(line.substr(15)));
    while (bytes.size() < end + 4 + body) {
      ssize_t got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      heads_.push_back(head);
    }
    std::string reply = head.find("/prepare-upload") != std::string::npos
                            ? R"({"sessionId":"s1","files":{"t1":"tok"}})"
                            : "{}";
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
    (void)::write(client, answer.data(), answer.size());
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// The PIN header goes with every prepare-upload, with an empty value when there is no PIN; an
// upload's Content-Type is the item's mime type, sent empty when that is empty.
TEST(Sender, HeadersWithEmptyValuesAreSentEmpty) {
  struct Case {
    const char* name;
    json::Json pin;  // null: the key left out
    std::string header;
  };
  for (const Case& c : {Case{"no pin", nullptr, ""}, Case{"empty pin", "", ""},
                        Case{"a pin", "4 2", "4 2"}}) {
    SCOPED_TRACE(c.name);
    WirePeer peer;
    TestApp a(false);
    SelectedTransferItem text{"t1", "note", "text", "1 B", "plain", std::nullopt, 1, "", "x"};
    json::Json request = {{"device", device_for("127.0.0.1", peer.port())},
                          {"items", json::encode(std::vector{text})}};
    if (!c.pin.is_null()) request["pin"] = c.pin;
    auto sent = a.invoke("local_transfer_send_request", {{"request", request}});
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.value["status"], "finished") << json::dump(sent.value);
    EXPECT_EQ(peer.header("POST /api/localsend/v2/prepare-upload", "x-localsend-pin"),
              std::optional<std::string>(c.header));
    EXPECT_EQ(peer.header("POST /api/localsend/v2/upload", "content-type"),
              std::optional<std::string>(""));
    EXPECT_EQ(peer.heads().size(), 2u);
  }
}

// A prepare-upload answer that gives a file id twice keeps the later token; one that gives its
// session twice is refused whole.
TEST(Sender, ARepeatedFileIdInThePeersAnswerKeepsTheLaterToken) {
  struct Case {
    std::string form;
    std::string error;
  };
  for (const Case& c : {Case{"repeat-ids", ""},
                        Case{"repeat-session", "解析准备响应失败: duplicate field `sessionId`"}}) {
    SCOPED_TRACE(c.form);
    TestPeer peer;
    peer.answer_form = c.form;
    TestApp a(false);
    write_file(a.data_dir() / "one.bin", "first");
    write_file(a.data_dir() / "two.bin", "second");
    auto items = std::vector{item_from_file((a.data_dir() / "one.bin").string()),
                             item_from_file((a.data_dir() / "two.bin").string())};
    auto sent = a.invoke("local_transfer_send_request",
                         {{"request", {{"device", device_for("127.0.0.1", peer.service.port())},
                                       {"items", json::encode(items)}}}});
    if (!c.error.empty()) {
      EXPECT_EQ(sent.error, c.error);
      continue;
    }
    ASSERT_TRUE(sent.ok) << sent.error;
    EXPECT_EQ(sent.value["status"], "finished");
    std::lock_guard<std::mutex> lock(peer.mutex);
    EXPECT_EQ(peer.received["one.bin"], "first");
    EXPECT_EQ(peer.received["two.bin"], "second");
  }
}

TEST(ManualAdd, AddressTexts) {
  Receiver r;
  int port = ReceiveServerSlot::of(r.app.app()).port();
  struct Case {
    std::string address;
    std::string error;
  };
  for (const Case& c : {Case{"", "设备地址不能为空"},
                        Case{" \t ", "设备地址不能为空"},
                        Case{"://x", "设备地址格式无效: relative URL without a base"},
                        Case{"1.2.3.4:70000", "设备地址格式无效: invalid port number"},
                        Case{"file:///tmp", "设备地址缺少主机名或 IP"},
                        Case{"127.0.0.1:" + std::to_string(port),
                             "无法连接设备 127.0.0.1:" + std::to_string(port) +
                                 "，请确认对方已开启局域网传输"}}) {
    auto result = r.app.invoke("local_transfer_add_manual_device", {{"address", c.address}});
    EXPECT_FALSE(result.ok) << c.address;
    EXPECT_EQ(result.error, c.error) << c.address;
  }
}

}  // namespace
}  // namespace halcyra::lan_transfer
