#include "features/lan_transfer/peer_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "app/out_of_memory.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "net/http/curl_transfer.hpp"
#include "util/error.hpp"
#include "util/error_texts.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/url.hpp"

namespace halcyra::lan_transfer {

namespace {

constexpr std::uint32_t kProbeTimeoutMs = 800;
constexpr std::uint32_t kRegisterTimeoutMs = 2000;
constexpr std::uint32_t kSendTimeoutMs = 60000;
constexpr std::uint32_t kCancelTimeoutMs = 5000;
constexpr std::size_t kChunkSize = 65536;
// The HTTP client takes this many chunks at a time, so that a large file costs one read and one
// send per 16 chunks rather than one of each per chunk; each chunk is still reported by itself.
constexpr std::size_t kChunksPerTake = 16;
constexpr std::size_t kScanWorkers = 256;

// A client for a LocalSend peer: peers present self-signed certificates.
void prepare_peer_handle(net::http::CurlHandle& handle, const std::string& url,
                         std::uint32_t timeout_ms) {
  handle.set_url(url);
  handle.accept_any_certificate();
  handle.set_timeout_ms(timeout_ms);
}

std::string base_address(const NearbyDevice& device) {
  return std::string(device.https ? "https" : "http") + "://" + device.ip + ":" +
         std::to_string(device.port) + "/api/localsend/v2";
}

std::string status_error(unsigned status, const std::string& url) {
  return std::string("HTTP status ") + (status < 500 ? "client" : "server") + " error (" +
         std::to_string(status) + ") for url (" + url + ")";
}

std::string transfer_error(const net::http::TransferResult& result, const std::string& url) {
  return "error sending request for url (" + url + "): " + result.error;
}

std::optional<std::string> file_time_text(const timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  auto point = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec)));
  return util::format_rfc3339_millis_z(point);
}

FileDto file_dto_from_item(const SelectedTransferItem& item) {
  FileDto file{item.id, item.name, item.size, item.mime, std::nullopt, std::nullopt, std::nullopt};
  if (item.type == "text" || item.type == "clipboard") file.preview = item.text;
  if (item.path) {
    struct stat info {};
    if (::stat(item.path->c_str(), &info) == 0)
      file.metadata = FileMetadata{file_time_text(info.st_mtim), file_time_text(info.st_atim)};
  }
  return file;
}

}  // namespace

NearbyDevice nearby_device_from_info(const InfoDto& info, const std::string& host,
                                     std::uint16_t port, bool https, const std::string& method) {
  NearbyDevice device;
  device.fingerprint = info.fingerprint && !info.fingerprint->empty()
                           ? *info.fingerprint
                           : host + ":" + std::to_string(port);
  device.id = device.fingerprint;
  device.alias = info.alias;
  device.ip = host;
  device.port = port;
  device.platform = info.device_model ? *info.device_model
                    : info.device_type ? *info.device_type
                                       : "desktop";
  device.version = info.version.value_or("1.0");
  device.device_model = info.device_model;
  device.device_type = info.device_type.value_or("desktop");
  device.https = https;
  device.download = info.download.value_or(false);
  device.discovery_method = method;
  return device;
}

std::optional<NearbyDevice> probe_peer_info(const std::string& host, std::uint16_t port,
                                            bool https, const LocalTransferSettings& settings) {
  for (const char* version : {"/api/localsend/v1", "/api/localsend/v2"}) {
    std::string url = std::string(https ? "https" : "http") + "://" + host + ":" +
                      std::to_string(port) + version +
                      "/info?fingerprint=" + util::form_urlencode(settings.fingerprint);
    net::http::CurlHandle handle;
    prepare_peer_handle(handle, url, kProbeTimeoutMs);
    handle.bypass_proxy();
    handle.follow_redirects();
    auto result = handle.perform();
    if (result.code != CURLE_OK || (result.status >= 400 && result.status <= 599)) continue;
    InfoDto info;
    try {
      info = json::decode<InfoDto>(
          json::parse(result.body, json::ParseOptions{.keep_duplicates = true}));
    } catch (const std::exception&) {
      continue;
    }
    if (info.fingerprint && *info.fingerprint == settings.fingerprint) return std::nullopt;
    return nearby_device_from_info(info, host, port, https, "http");
  }
  return std::nullopt;
}

void register_with_peer(const std::string& host, std::uint16_t port, bool https,
                        const LocalTransferSettings& settings) {
  std::string url = std::string(https ? "https" : "http") + "://" + host + ":" +
                    std::to_string(port) + "/api/localsend/v2/register";
  std::string body = json::dump(json::encode(register_dto_from_settings(settings)));
  net::http::CurlHandle handle;
  prepare_peer_handle(handle, url, kRegisterTimeoutMs);
  handle.add_header("Content-Type: application/json");
  handle.set_body(body);
  handle.perform();
}

NearbyDevice add_manual_device(app::App& app, const std::string& address) {
  auto settings = SettingsStore::of(app).load(app);
  std::string text(util::trim_unicode(address));
  if (text.empty()) throw util::Error("设备地址不能为空");
  if (text.find("://") == std::string::npos) text = "http://" + text;
  util::Url url;
  try {
    url = util::parse_url(text);
  } catch (const util::UrlError& failure) {
    throw util::Error(std::string("设备地址格式无效: ") + failure.what());
  }
  if (!url.host || url.host->empty()) throw util::Error("设备地址缺少主机名或 IP");
  bool https = url.scheme == "https";
  std::uint16_t port = url.port.value_or(53317);
  auto device = probe_peer_info(*url.host, port, https, settings);
  if (!device)
    throw util::Error("无法连接设备 " + *url.host + ":" + std::to_string(port) +
                      "，请确认对方已开启局域网传输");
  NearbyDevices::of(app).upsert(*device);
  return *device;
}

void scan_subnets(app::App& app, const LocalTransferSettings& settings,
                  const std::vector<std::string>& addresses,
                  const std::vector<std::uint16_t>& ports) {
  struct Candidate {
    std::string host;
    std::uint16_t port;
  };
  std::vector<Candidate> candidates;
  for (const auto& address : addresses) {
    auto pieces = util::split(address, '.');
    if (pieces.size() != 4 || address == "127.0.0.1") continue;
    std::string base = std::string(pieces[0]) + "." + std::string(pieces[1]) + "." +
                       std::string(pieces[2]) + ".";
    for (int host = 1; host <= 254; ++host) {
      std::string candidate = base + std::to_string(host);
      if (candidate == address) continue;
      for (auto port : ports) candidates.push_back({candidate, port});
    }
  }
  // Every probe runs at once in a bounded crowd of workers; each is bounded by its time limit.
  std::vector<std::optional<NearbyDevice>> found(candidates.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < std::min(kScanWorkers, candidates.size()); ++w)
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < candidates.size();)
        found[i] =
            probe_peer_info(candidates[i].host, candidates[i].port, settings.https, settings);
    });
  for (auto& worker : workers) worker.join();
  for (auto& device : found) {
    if (!device) continue;
    try {
      NearbyDevices::of(app).upsert(*device);
    } catch (const util::Error&) {
    }
  }
}

// ---- sending --------------------------------------------------------------------------------

namespace {

// The sends as the back end's end meets them: the end raises `stopping`, which every chunk of
// a send checks (and the HTTP client between them); the HTTP client's own end shuts the sockets
// the sends run on, so a send waiting on its peer returns at once, and refuses a later one.
class SendStops {
 public:
  static SendStops& of(app::App& app) {
    bool fresh = !app.has_state<SendStops>();
    SendStops& stops = app.state_or_make<SendStops>();
    if (fresh) app.on_shutdown([&stops] { stops.stopping = true; });
    return stops;
  }
  std::atomic<bool> stopping{false};
};

constexpr const char* kSendCancelledText = "已取消";

// Tells the peer that the send of its session ends (its "/cancel"), within kCancelTimeoutMs and
// whoever left: the peer's session must not hold every other sender off. A send the peer
// opened no session for has nothing to tell.
void tell_peer_cancelled(app::App& app, const ActiveSendSession& session) {
  if (session.session_id.empty()) return;
  std::string url = base_address(session.device) + "/cancel?sessionId=" + session.session_id;
  net::http::CurlHandle handle;
  prepare_peer_handle(handle, url, kCancelTimeoutMs);
  handle.set_body({});
  handle.perform(&SendStops::of(app).stopping);
}

// This send in the active slot while it runs, with its stop; the slot is emptied at its end
// unless another send (or the cancel command) took it meanwhile.
class ActiveSendHold {
 public:
  ActiveSendHold(app::App& app, const NearbyDevice& device)
      : app_(app), session_{device, {}, stop} {
    if (auto slot = ActiveSend::of(app_).slot.try_lock_value()) **slot = session_;
  }
  ~ActiveSendHold() { release(); }
  ActiveSendHold(const ActiveSendHold&) = delete;
  ActiveSendHold& operator=(const ActiveSendHold&) = delete;

  // The peer opened its session for this send.
  void opened(const std::string& session_id) {
    session_.session_id = session_id;
    if (auto slot = ActiveSend::of(app_).slot.try_lock_value(); slot && held(**slot))
      (**slot)->session_id = session_id;
    else
      untold_ = true;  // taken (by the cancel command) before its session was known
  }
  // Takes this send out of the slot at its end. True when the peer is still to be told of a
  // send that ends unfinished: the cancel command, which takes the slot, tells it otherwise.
  bool release() {
    bool ours = false;
    if (auto slot = ActiveSend::of(app_).slot.try_lock_value(); slot && held(**slot)) {
      **slot = std::nullopt;
      ours = true;
    }
    return (ours || std::exchange(untold_, false)) && !session_.session_id.empty();
  }
  const ActiveSendSession& session() const { return session_; }

  const std::shared_ptr<std::stop_source> stop = std::make_shared<std::stop_source>();

 private:
  bool held(const std::optional<ActiveSendSession>& slot) const {
    return slot && slot->stop == stop;
  }

  app::App& app_;
  ActiveSendSession session_;
  bool untold_ = false;
};

// The body of one upload: the item's text, or its file read chunk by chunk.
struct UploadBody {
  std::string text;
  std::FILE* file = nullptr;
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  std::function<void(std::size_t)> on_chunk;
  const std::atomic<bool>* stopping = nullptr;
  ~UploadBody() {
    if (file) std::fclose(file);
  }
};

std::size_t read_chunk(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* body = static_cast<UploadBody*>(data);
  if (body->stopping && body->stopping->load()) return CURL_READFUNC_ABORT;
  std::size_t room = std::min<std::uint64_t>(size * count, body->length - body->offset);
  // Whole chunks only, so that every chunk but the last is kChunkSize long.
  if (room > kChunkSize) room -= room % kChunkSize;
  std::size_t got = 0;
  if (body->file) {
    got = std::fread(buffer, 1, room, body->file);
    if (got == 0 && room > 0) return CURL_READFUNC_ABORT;
  } else {
    std::memcpy(buffer, body->text.data() + body->offset, room);
    got = room;
  }
  body->offset += got;
  for (std::size_t reported = 0; reported < got; reported += kChunkSize)
    body->on_chunk(std::min(kChunkSize, got - reported));
  return got;
}

}  // namespace

TransferRecord send_to_peer(app::App& app, const LocalTransferSettings& settings,
                            const SendTransferRequest& request, std::stop_token caller_gone) {
  if (request.items.empty()) throw util::Error("发送队列为空");
  const auto& items = request.items;
  TransferRecord record;
  record.id = "send-" + util::new_uuid_v4();
  record.direction = "send";
  record.peer_name = request.device.alias;
  record.item_name = items.size() == 1 ? items[0].name : std::to_string(items.size()) + " 个项目";
  record.status = "transferring";
  record.timestamp = local_hour_minute();
  if (items.size() == 1) {
    record.file_path = items[0].path;
    if (items[0].type == "text" || items[0].type == "clipboard")
      record.text_content = items[0].text;
  }

  std::string base = base_address(request.device);
  bool has_pin = request.pin && !request.pin->empty();
  std::string url =
      base + "/prepare-upload" + (has_pin ? "?pin=" + util::percent_encode(*request.pin) : "");
  PrepareUploadRequestDto body{register_dto_from_settings(settings), {}};
  for (const auto& item : items) body.files[item.id] = file_dto_from_item(item);
  std::string body_text = json::dump(json::encode(body));

  SendStops& stops = SendStops::of(app);
  // The send ends at once when the cancel command or its caller's leaving raises its stop.
  ActiveSendHold active(app, request.device);
  std::stop_callback on_gone(caller_gone, [stop = active.stop] { stop->request_stop(); });
  const std::stop_token stop = active.stop->get_token();
  net::http::CurlHandle prepare;
  prepare_peer_handle(prepare, url, kSendTimeoutMs);
  // Sent without a PIN too, with an empty value.
  prepare.add_header("x-localsend-pin", request.pin ? *request.pin : std::string());
  prepare.add_header("Content-Type: application/json");
  prepare.set_body(body_text);
  // Given up while the peer's user decides, the request's connection closes: that is all a
  // peer can be told before it named a session (ours ends the session on it).
  auto answer = prepare.perform(&stops.stopping, stop);
  if (stop.stop_requested()) throw util::Error(kSendCancelledText);
  if (answer.code != CURLE_OK)
    throw util::Error("发送准备请求失败: " + transfer_error(answer, url));
  auto& history = TransferHistory::of(app);
  if (answer.status == 204) {
    record.status = "finished";
    record.progress = 100;
    history.record_update(app, record);
    return record;
  }
  if (answer.status >= 400 && answer.status <= 599)
    throw util::Error("发送准备请求被拒绝: " + status_error(answer.status, url));
  PrepareUploadResponseDto session;
  try {
    // A file id given twice keeps its later token (the map's reading); a record key given
    // twice is still refused.
    session = json::decode<PrepareUploadResponseDto>(
        json::parse(answer.body, json::ParseOptions{.keep_duplicates = true}));
  } catch (const std::exception& failure) {
    throw util::Error(std::string("解析准备响应失败: ") + app::failure_text(failure));
  }

  std::uint64_t total = 0, sent = 0;
  for (const auto& item : items) total += item.size;
  // From here the peer holds a session for this send: a send that ends without finishing
  // tells the peer so with the protocol's cancel, unless the cancel command already did.
  active.opened(session.session_id);

  std::optional<std::string> failure;
  for (const auto& item : items) {
    auto token = session.files.find(item.id);
    if (token == session.files.end()) continue;
    std::string upload_url = base + "/upload?sessionId=" + session.session_id +
                             "&fileId=" + item.id + "&token=" + token->second;
    UploadBody upload;
    upload.stopping = &stops.stopping;
    if (item.text) {
      upload.text = *item.text;
      upload.length = upload.text.size();
    } else if (item.path) {
      upload.file = std::fopen(item.path->c_str(), "rb");
      // Reads are of whole chunks into the HTTP client's buffer: a stream buffer would only
      // split each of them in two.
      if (upload.file) std::setvbuf(upload.file, nullptr, _IONBF, 0);
      struct stat info {};
      if (!upload.file || ::fstat(fileno(upload.file), &info) != 0) {
        failure = "读取发送文件失败: " + util::os_error_text(errno);
        break;
      }
      upload.length = std::uint64_t(info.st_size);
    }
    std::uint64_t file_bytes = 0;
    upload.on_chunk = [&](std::size_t n) {
      file_bytes += n;
      std::uint64_t done = sent + file_bytes;
      history.progress_update(app, TransferProgress{record.id, record.direction, record.peer_name,
                                                    record.item_name, "transferring",
                                                    percent_of(done, total), done, total,
                                                    std::nullopt, std::nullopt, std::nullopt});
    };
    net::http::CurlHandle handle;
    prepare_peer_handle(handle, upload_url, kSendTimeoutMs);
    handle.add_header("Content-Type", item.mime);
    handle.add_header("Expect:");
    curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(upload.length));
    curl_easy_setopt(handle.get(), CURLOPT_READFUNCTION, read_chunk);
    curl_easy_setopt(handle.get(), CURLOPT_READDATA, &upload);
    curl_easy_setopt(handle.get(), CURLOPT_UPLOAD_BUFFERSIZE, long(kChunkSize * kChunksPerTake));
    auto result = handle.perform(&stops.stopping, stop);
    if (stop.stop_requested()) {
      failure = kSendCancelledText;
      break;
    }
    if (result.code != CURLE_OK) {
      failure = "上传失败: " + transfer_error(result, upload_url);
      break;
    }
    if (result.status >= 400 && result.status <= 599) {
      failure = "上传响应失败: " + status_error(result.status, upload_url);
      break;
    }
    record.progress = percent_of(sent + upload.length, total);
    sent += upload.length;
  }
  std::uint64_t done = total;
  if (failure) {
    record.status = "failed";
    record.error_message = failure;
    done = sent;
  } else {
    record.status = "finished";
    record.progress = 100;
  }
  history.progress_update(app, progress_from_record(record, done, total));
  history.record_update(app, record);
  if (active.release() && failure) tell_peer_cancelled(app, active.session());
  return record;
}

void cancel_active_send(app::App& app) {
  std::optional<ActiveSendSession> session;
  {
    auto slot = ActiveSend::of(app).slot.lock_or_reject("读取发送会话失败");
    session = std::move(*slot);
    *slot = std::nullopt;
  }
  if (!session) return;
  if (session->stop) session->stop->request_stop();
  tell_peer_cancelled(app, *session);
}

}  // namespace halcyra::lan_transfer
