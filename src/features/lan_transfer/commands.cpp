#include "features/lan_transfer/commands.hpp"

#include <algorithm>

#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "ipc/invoke.hpp"
#include "features/lan_transfer/discovery.hpp"
#include "features/lan_transfer/items.hpp"
#include "features/lan_transfer/peer_client.hpp"
#include "features/lan_transfer/server.hpp"
#include "features/lan_transfer/sessions.hpp"
#include "features/lan_transfer/store.hpp"
#include "platform/desktop/dialogs.hpp"
#include "util/error.hpp"

namespace halcyra::lan_transfer {
namespace {

constexpr platform::DialogFailureTexts kDialogTexts{"文件对话框不可用", "文件对话框失败: "};

json::Json get_settings(ipc::Call& call) {
  return app::run_blocking(call.app, [&] {
    return json::encode(SettingsStore::of(call.app).load(call.app));
  });
}

json::Json save_settings(ipc::Call& call, const LocalTransferSettings& settings) {
  return app::run_blocking(call.app, [&] {
    SettingsStore::of(call.app).save(call.app, settings);
    return json::encode(settings);
  });
}

json::Json set_receive_server(ipc::Call& call, bool online) {
  auto& app = call.app;
  return app::run_blocking(app, [&] {
    auto settings = SettingsStore::of(app).load(app);
    auto& server = ReceiveServerSlot::of(app);
    if (!online) {
      server.stop();
      DiscoveryListener::of(app).stop();
    } else if (!server.running()) {
      server.start(app, settings);
      DiscoveryListener::of(app).start(app, settings);
      try {
        send_multicast_announcement(settings);
      } catch (const std::exception&) {
      }
    }
    return receive_state(app, server.running());
  });
}

json::Json get_receive_state(ipc::Call& call) {
  return app::run_blocking(call.app, [&] {
    return receive_state(call.app, ReceiveServerSlot::of(call.app).running());
  });
}

json::Json accept(ipc::Call& call) { return accept_incoming(call.app); }

json::Json decline(ipc::Call& call) {
  decline_incoming(call.app);
  return nullptr;
}

json::Json cancel_transfer(ipc::Call& call) {
  auto& app = call.app;
  return app::run_blocking(app, [&]() -> json::Json {
    cancel_active_send(app);
    auto& sessions = ReceiveSessions::of(app);
    std::vector<std::string> waiting;
    if (auto pending = sessions.pending.try_lock_value())
      for (const auto& [id, answer] : **pending) waiting.push_back(id);
    for (const auto& id : waiting) sessions.answer(id, false);
    // An upload in progress stops too and leaves no file behind.
    if (auto slot = sessions.slot.try_lock_value()) end_session(**slot);
    return nullptr;
  });
}

json::Json get_transfer_records(ipc::Call& call) {
  return app::run_blocking(call.app, [&] {
    return json::encode(TransferHistory::of(call.app).records(call.app));
  });
}

json::Json delete_transfer_record(ipc::Call& call, const std::string& id) {
  return app::run_blocking(call.app, [&] {
    return json::encode(TransferHistory::of(call.app).remove(call.app, id));
  });
}

json::Json add_manual(ipc::Call& call, const std::string& address) {
  return app::run_blocking(call.app, [&] {
    return json::encode(add_manual_device(call.app, address));
  });
}

json::Json scan_nearby(ipc::Call& call) {
  auto& app = call.app;
  return app::run_blocking(app, [&] {
    auto settings = SettingsStore::of(app).load(app);
    DiscoveryListener::of(app).start(app, settings);
    try {
      send_multicast_announcement(settings);
    } catch (const std::exception&) {
    }
    std::vector<std::uint16_t> ports{settings.port};
    if (settings.port != 53317) ports.push_back(53317);
    std::sort(ports.begin(), ports.end());
    auto addresses = local_ipv4_addresses();
    scan_subnets(app, settings, addresses, ports);
    auto devices = NearbyDevices::of(app).sorted();
    if (devices.empty()) {
      std::string text = "LOCAL_TRANSFER_NO_DEVICES|";
      for (std::size_t i = 0; i < addresses.size(); ++i) text += (i ? ", " : "") + addresses[i];
      text += "|";
      for (std::size_t i = 0; i < ports.size(); ++i)
        text += (i ? ", " : "") + std::to_string(ports[i]);
      throw util::Error(text);
    }
    return json::encode(devices);
  });
}

json::Json pick_files(ipc::Call& call) {
  return app::run_blocking(call.app, [&] {
    platform::FileDialog dialog;
    dialog.multiple = true;
    std::vector<SelectedTransferItem> items;
    for (const auto& path : platform::choose_files(dialog, kDialogTexts))
      items.push_back(item_from_file(path));
    return json::encode(items);
  });
}

json::Json pick_folder(ipc::Call& call) {
  return app::run_blocking(call.app, [&] {
    platform::FileDialog dialog;
    dialog.directory = true;
    auto chosen = platform::choose_files(dialog, kDialogTexts);
    if (chosen.empty()) return json::encode(std::vector<SelectedTransferItem>{});
    return json::encode(items_from_folder(chosen.front()));
  });
}

json::Json read_clipboard(ipc::Call& call) {
  auto& app = call.app;
  return app::run_blocking(app, [&] { return json::encode(clipboard_items(app)); });
}

json::Json send_request(ipc::Call& call, const SendTransferRequest& request) {
  auto& app = call.app;
  // The caller's leaving ends the send (the bridge's watch of its connection).
  std::stop_token gone = ipc::caller_gone(call);
  return app::run_blocking(app, [&] {
    auto settings = SettingsStore::of(app).load(app);
    return json::encode(send_to_peer(app, settings, request, gone));
  });
}

}  // namespace

void register_lan_transfer_commands(ipc::CommandTable& table) {
  table.bind("local_transfer_get_settings", ipc::reads<>(), get_settings);
  table.bind("local_transfer_save_settings", ipc::reads<LocalTransferSettings>("settings"),
             save_settings);
  table.bind("local_transfer_set_receive_server", ipc::reads<bool>("online"), set_receive_server);
  table.bind("local_transfer_get_receive_state", ipc::reads<>(), get_receive_state);
  table.bind("local_transfer_accept_incoming", ipc::reads<>(), accept);
  table.bind("local_transfer_decline_incoming", ipc::reads<>(), decline);
  table.bind("local_transfer_cancel_transfer", ipc::reads<>(), cancel_transfer);
  table.bind("local_transfer_get_transfer_records", ipc::reads<>(), get_transfer_records);
  table.bind("local_transfer_delete_transfer_record", ipc::reads<std::string>("recordId"),
             delete_transfer_record);
  table.bind("local_transfer_add_manual_device", ipc::reads<std::string>("address"), add_manual);
  table.bind("local_transfer_scan_nearby_devices", ipc::reads<>(), scan_nearby);
  table.bind("local_transfer_pick_files", ipc::reads<>(), pick_files);
  table.bind("local_transfer_pick_folder", ipc::reads<>(), pick_folder);
  table.bind("local_transfer_read_clipboard", ipc::reads<>(), read_clipboard);
  table.bind("local_transfer_send_request", ipc::reads<SendTransferRequest>("request"),
             send_request);
}

}  // namespace halcyra::lan_transfer
