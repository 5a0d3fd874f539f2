#include "features/lan_transfer/sessions.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "features/lan_transfer/store.hpp"
#include "records/lan_transfer.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::lan_transfer {

IncomingSession incoming_view(const ReceiveSession& session) {
  IncomingSession view{session.session_id,      session.sender.alias,
                       session.sender.device_type, session.sender.ip,
                       session.sender.device_model, session.status,
                       {},                          session.destination_directory};
  for (const auto& [id, entry] : session.files)
    view.files.push_back(IncomingFileEntry{entry.file.id, entry.file.file_name, entry.file.size,
                                           entry.file.file_type, entry.status,
                                           entry.file.preview});
  return view;
}

void end_session(std::optional<ReceiveSession>& slot) {
  if (slot) slot->ended->store(true);
  slot.reset();
}

void Answer::send(bool value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) value_ = value;
  }
  changed_.notify_all();
}

std::optional<bool> Answer::wait_for(std::chrono::milliseconds limit, std::stop_token gone) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, gone, limit, [&] { return value_.has_value(); });
  return value_;
}

void ReceiveSessions::answer(const std::string& session_id, bool value) {
  std::shared_ptr<Answer> entry;
  if (auto map = pending.try_lock_value()) {
    auto found = (*map)->find(session_id);
    if (found != (*map)->end()) {
      entry = found->second;
      (*map)->erase(found);
    }
  }
  if (entry) entry->send(value);
}

void NearbyDevices::upsert(const NearbyDevice& device) {
  NearbyDevice bounded = device;
  for (std::string* text : {&bounded.id, &bounded.alias, &bounded.ip, &bounded.platform,
                            &bounded.status, &bounded.last_seen, &bounded.version,
                            &bounded.fingerprint, &bounded.device_type,
                            &bounded.discovery_method})
    if (text->size() > kMaxTextBytes) *text = std::string(util::utf8_prefix(*text, kMaxTextBytes));
  if (bounded.device_model && bounded.device_model->size() > kMaxTextBytes)
    bounded.device_model = std::string(util::utf8_prefix(*bounded.device_model, kMaxTextBytes));
  auto devices = devices_.try_lock_value();
  if (!devices) throw util::Error("写入设备列表失败");
  List& list = **devices;
  auto found = list.by_fingerprint.find(bounded.fingerprint);
  if (found != list.by_fingerprint.end()) {
    list.by_age.erase(found->second.stored);
  } else {
    while (list.by_fingerprint.size() >= kMaxDevices && !list.by_age.empty()) {
      list.by_fingerprint.erase(list.by_age.begin()->second);
      list.by_age.erase(list.by_age.begin());
    }
    found = list.by_fingerprint.emplace(bounded.fingerprint, Entry{}).first;
  }
  std::uint64_t stored = list.next++;
  list.by_age.emplace(stored, bounded.fingerprint);
  found->second = Entry{std::move(bounded), stored};
}

std::vector<NearbyDevice> NearbyDevices::sorted() {
  std::vector<NearbyDevice> out;
  {
    auto devices = devices_.lock_or_reject("读取设备列表失败");
    for (const auto& [key, entry] : devices->by_fingerprint) out.push_back(entry.device);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const NearbyDevice& a, const NearbyDevice& b) { return a.alias < b.alias; });
  return out;
}

std::vector<std::string> local_ipv4_addresses() {
  std::string found;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);  // any address outside the LAN
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        char text[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) found = text;
      }
    }
    ::close(fd);
  }
  if (found.empty() || found == "0.0.0.0") found = "127.0.0.1";
  return {found};
}

json::Json receive_state(app::App& app, bool online) {
  auto settings = SettingsStore::of(app).load(app);
  records::ReceiveServerState state;
  state.alias = settings.alias;
  state.port = settings.port;
  state.local_ips = local_ipv4_addresses();
  {
    auto slot = ReceiveSessions::of(app).slot.lock_or_reject("读取接收会话失败");
    if (*slot) state.incoming = json::encode(incoming_view(**slot));
  }
  state.online = online;
  return records::write_receive_server_state(state);
}

json::Json accept_incoming(app::App& app) {
  auto& sessions = ReceiveSessions::of(app);
  auto slot = sessions.slot.lock_or_reject("读取接收会话失败");
  if (!*slot) return nullptr;
  (*slot)->status = "transferring";
  (*slot)->last_activity = std::chrono::steady_clock::now();
  sessions.answer((*slot)->session_id, true);
  return json::encode(incoming_view(**slot));
}

void decline_incoming(app::App& app) {
  auto& sessions = ReceiveSessions::of(app);
  auto slot = sessions.slot.try_lock_value();
  if (!slot) return;
  if (**slot) sessions.answer((**slot)->session_id, false);
  end_session(**slot);
}

}  // namespace halcyra::lan_transfer
