#include "features/ssh_client/commands.hpp"

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "ipc/command_table.hpp"
#include "features/ssh_client/store.hpp"

namespace halcyra::ssh_client {

namespace {

template <class Work>
auto on_host_book(ipc::Call& call, Work&& work) {
  HostBook& book = HostBook::of(call.app);
  return app::run_blocking(call.app, [&] { return work(book); });
}

}  // namespace

void register_ssh_client_commands(ipc::CommandTable& table) {
  table.bind("ssh_list_tree", [](ipc::Call& call) {
    return json::encode(on_host_book(call, [](HostBook& b) { return b.list_tree(); }));
  });
  table.bind("ssh_save_group", [](ipc::Call& call) {
    auto id = call.args.get<std::optional<std::string>>("id");
    auto name = call.args.get<std::string>("name");
    auto parent_id = call.args.get<std::optional<std::string>>("parentId");
    return json::Json(
        on_host_book(call, [&](HostBook& b) { return b.save_group(id, name, parent_id); }));
  });
  table.bind("ssh_delete_group", [](ipc::Call& call) {
    auto id = call.args.get<std::string>("id");
    on_host_book(call, [&](HostBook& b) { b.delete_group(id); });
    return json::Json(nullptr);
  });
  table.bind("ssh_forward_list", [](ipc::Call& call) {
    // No forward runs until the forwarding service lands, so every rule lists as stopped.
    return json::encode(on_host_book(call, [](HostBook& b) {
      return b.list_forwards([](const std::string&) { return false; });
    }));
  });
  table.bind("ssh_forward_save", [](ipc::Call& call) {
    auto rule = call.args.get<SaveForward>("rule");
    return json::Json(on_host_book(call, [&](HostBook& b) { return b.save_forward(rule); }));
  });
  table.bind("ssh_forward_delete", [](ipc::Call& call) {
    auto id = call.args.get<std::string>("id");
    on_host_book(call, [&](HostBook& b) { b.delete_forward(id); });
    return json::Json(nullptr);
  });
}

}  // namespace halcyra::ssh_client
