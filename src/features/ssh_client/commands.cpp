#include "features/ssh_client/commands.hpp"

#include <chrono>
#include <future>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "features/ssh_client/forward.hpp"
#include "features/ssh_client/local_files.hpp"
#include "features/ssh_client/session.hpp"
#include "features/ssh_client/sftp.hpp"
#include "features/ssh_client/shell.hpp"
#include "features/ssh_client/store.hpp"
#include "ipc/command_table.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {

namespace {

constexpr std::size_t kCommandLimit = 16000;
// A one-off command on a host of its own connection ends after this long.
constexpr std::chrono::minutes kExecLimit{10};

template <class Work>
auto on_host_book(ipc::Call& call, Work&& work) {
  HostBook& book = HostBook::of(call.app);
  return app::run_blocking(call.app, [&] { return work(book); });
}

void store_fingerprint(ipc::Call& call, const std::string& host_id,
                       const std::string& fingerprint) {
  on_host_book(call, [&](HostBook& b) { b.set_fingerprint(host_id, fingerprint); });
}

std::uint32_t size_arg(ipc::Call& call, const char* key) {
  return call.args.get<std::uint32_t>(key);
}

bool trust_arg(ipc::Call& call) {
  auto trust = call.args.get<std::optional<bool>>("trustChanged");
  return trust.value_or(false);
}

// Sends a request to an open terminal; false when it is not open.
bool to_shell(ipc::Call& call, const std::string& session_id, SshShellCommand command) {
  auto queue = SshShellRegistry::of(call.app).find(session_id);
  return queue && queue->send(std::move(command));
}

json::Json sftp_done(ipc::Call& call, const std::string& host_id, bool trust,
                     std::function<void(SftpClient&)> work) {
  sftp_request(call.app, host_id, trust, std::nullopt, std::move(work));
  return json::Json(nullptr);
}

void bind_host_book(ipc::CommandTable& table) {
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
  table.bind("ssh_save_host", [](ipc::Call& call) {
    auto host = call.args.get<SaveHost>("host");
    return json::Json(on_host_book(call, [&](HostBook& b) { return b.save_host(host); }));
  });
  table.bind("ssh_delete_host", [](ipc::Call& call) {
    auto id = call.args.get<std::string>("id");
    auto rules = on_host_book(call, [&](HostBook& b) { return b.delete_host(id); });
    ForwardRegistry& forwards = ForwardRegistry::of(call.app);
    for (const std::string& rule : rules) forwards.stop(rule);
    return json::Json(nullptr);
  });
  table.bind("ssh_set_password", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto password = call.args.get<std::string>("password");
    on_host_book(call, [&](HostBook& b) { b.set_password(host_id, password); });
    return json::Json(nullptr);
  });
}

void bind_shell(ipc::CommandTable& table) {
  table.bind("ssh_open_shell", [](ipc::Call& call) {
    auto session_id = call.args.get<std::string>("sessionId");
    auto host_id = call.args.get<std::string>("hostId");
    std::uint32_t cols = size_arg(call, "cols");
    std::uint32_t rows = size_arg(call, "rows");
    size_arg(call, "pixelWidth");
    size_arg(call, "pixelHeight");
    bool trust = trust_arg(call);
    SshConnectTarget target = on_host_book(call, [&](HostBook& b) { return b.get_host(host_id); });
    if (SshShellRegistry::of(call.app).find(session_id)) return json::Json("");
    SshConnection connection = ssh_connect(target, trust);
    std::string fingerprint = connection.fingerprint;
    start_shell_session(call.app, session_id, std::move(connection), cols, rows);
    if (!fingerprint.empty()) store_fingerprint(call, host_id, fingerprint);
    return json::Json(fingerprint);
  });
  table.bind("ssh_shell_write", [](ipc::Call& call) {
    auto session_id = call.args.get<std::string>("sessionId");
    auto data = call.args.get<std::string>("data");
    if (!to_shell(call, session_id, ShellWrite{std::move(data)})) throw util::Error("终端已断开");
    return json::Json(nullptr);
  });
  table.bind("ssh_shell_resize", [](ipc::Call& call) {
    auto session_id = call.args.get<std::string>("sessionId");
    ShellResize resize;
    resize.cols = size_arg(call, "cols");
    resize.rows = size_arg(call, "rows");
    resize.pixel_width = size_arg(call, "pixelWidth");
    resize.pixel_height = size_arg(call, "pixelHeight");
    if (!to_shell(call, session_id, resize)) throw util::Error("终端已断开");
    return json::Json(nullptr);
  });
  table.bind("ssh_shell_exec", [](ipc::Call& call) {
    auto session_id = call.args.get<std::string>("sessionId");
    auto command = call.args.get<std::string>("command");
    if (command.size() > kCommandLimit) throw util::Error("命令过长");
    auto answer = std::make_shared<std::promise<std::string>>();
    auto output = answer->get_future();
    if (!to_shell(call, session_id, ShellExec{std::move(command), answer}))
      throw util::Error("终端已断开");
    answer.reset();
    try {
      return json::Json(output.get());
    } catch (const std::future_error&) {
      throw util::Error("终端已断开");
    }
  });
  table.bind("ssh_shell_close", [](ipc::Call& call) {
    auto session_id = call.args.get<std::string>("sessionId");
    if (auto queue = SshShellRegistry::of(call.app).take(session_id)) {
      queue->send(ShellClose{});
      queue->close_sending();
    }
    return json::Json(nullptr);
  });
}

void bind_exec_and_login(ipc::CommandTable& table) {
  table.bind("ssh_exec", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto command = call.args.get<std::string>("command");
    if (command.size() > kCommandLimit) throw util::Error("命令过长");
    SshConnectTarget target = on_host_book(call, [&](HostBook& b) { return b.get_host(host_id); });
    SshConnection connection = ssh_connect(target, false);
    // A host met for the first time keeps this key, as a terminal would record it.
    if (!connection.fingerprint.empty()) {
      try {
        store_fingerprint(call, host_id, connection.fingerprint);
      } catch (...) {
        connection.session->disconnect("exec done");
        throw;
      }
    }
    std::string output;
    try {
      output = run_exec(*connection.session, command, kExecLimit);
    } catch (...) {
      connection.session->disconnect("exec done");
      throw;
    }
    connection.session->disconnect("exec done");
    return json::Json(output);
  });
  table.bind("ssh_test_login", [](ipc::Call& call) {
    auto login = call.args.get<TestLogin>("login");
    SshConnectTarget target =
        on_host_book(call, [&](HostBook& b) { return b.load_host_for_connect(login); });
    SshConnection connection = ssh_connect(target, login.trust_changed.value_or(false));
    if (target.id) store_fingerprint(call, *target.id, connection.fingerprint);
    connection.session->disconnect("test done");
    return json::Json(connection.fingerprint);
  });
}

void bind_sftp(ipc::CommandTable& table) {
  table.bind("ssh_sftp_list", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto path = call.args.get<std::string>("path");
    bool trust = trust_arg(call);
    auto session_id = call.args.get<std::optional<std::string>>("sessionId");
    SftpListing listing;
    sftp_request(call.app, host_id, trust, session_id,
                 [&](SftpClient& sftp) { listing = sftp_list(sftp, path); });
    return json::encode(listing);
  });
  table.bind("ssh_sftp_download", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto remote_path = call.args.get<std::string>("remotePath");
    auto local_path = call.args.get<std::string>("localPath");
    bool trust = trust_arg(call);
    app::App& app = call.app;
    return sftp_done(call, host_id, trust, [&](SftpClient& sftp) {
      sftp_download(app, sftp, remote_path, local_path);
    });
  });
  table.bind("ssh_sftp_upload", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto local_path = call.args.get<std::string>("localPath");
    auto remote_path = call.args.get<std::string>("remotePath");
    bool trust = trust_arg(call);
    app::App& app = call.app;
    return sftp_done(call, host_id, trust, [&](SftpClient& sftp) {
      sftp_upload(app, sftp, local_path, remote_path);
    });
  });
  table.bind("ssh_sftp_mkdir", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto path = call.args.get<std::string>("path");
    bool trust = trust_arg(call);
    return sftp_done(call, host_id, trust, [&](SftpClient& sftp) { sftp.mkdir(path); });
  });
  table.bind("ssh_sftp_remove", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto path = call.args.get<std::string>("path");
    bool trust = trust_arg(call);
    return sftp_done(call, host_id, trust,
                     [&](SftpClient& sftp) { sftp_remove_tree(sftp, path); });
  });
  table.bind("ssh_sftp_rename", [](ipc::Call& call) {
    auto host_id = call.args.get<std::string>("hostId");
    auto from = call.args.get<std::string>("from");
    auto to = call.args.get<std::string>("to");
    bool trust = trust_arg(call);
    return sftp_done(call, host_id, trust, [&](SftpClient& sftp) { sftp.rename(from, to); });
  });
}

void bind_forwards(ipc::CommandTable& table) {
  table.bind("ssh_forward_list", [](ipc::Call& call) {
    ForwardRegistry& forwards = ForwardRegistry::of(call.app);
    return json::encode(on_host_book(call, [&](HostBook& b) {
      return b.list_forwards([&](const std::string& id) { return forwards.running(id); });
    }));
  });
  table.bind("ssh_forward_save", [](ipc::Call& call) {
    auto rule = call.args.get<SaveForward>("rule");
    return json::Json(on_host_book(call, [&](HostBook& b) { return b.save_forward(rule); }));
  });
  table.bind("ssh_forward_delete", [](ipc::Call& call) {
    auto id = call.args.get<std::string>("id");
    ForwardRegistry::of(call.app).stop(id);
    on_host_book(call, [&](HostBook& b) { b.delete_forward(id); });
    return json::Json(nullptr);
  });
  table.bind("ssh_forward_stop", [](ipc::Call& call) {
    auto id = call.args.get<std::string>("id");
    ForwardRegistry::of(call.app).stop(id);
    return json::Json(nullptr);
  });
  table.bind("ssh_forward_start", [](ipc::Call& call) {
    auto id = call.args.get<std::string>("id");
    ForwardRegistry& forwards = ForwardRegistry::of(call.app);
    forwards.stop(id);
    ForwardRow rule = on_host_book(call, [&](HostBook& b) { return b.get_forward(id); });
    SshConnectTarget host =
        on_host_book(call, [&](HostBook& b) { return b.get_host(rule.host_id); });
    SshConnection connection = ssh_connect(host, false);
    // A host met for the first time keeps this key, so a later change is noticed.
    if (!connection.fingerprint.empty())
      store_fingerprint(call, rule.host_id, connection.fingerprint);
    forwards.start(rule, std::move(connection));
    return json::Json(nullptr);
  });
}

void bind_local_files(ipc::CommandTable& table) {
  table.bind("ssh_local_home", [](ipc::Call&) { return json::Json(local_home()); });
  table.bind("ssh_local_mkdir", [](ipc::Call& call) {
    auto path = call.args.get<std::string>("path");
    local_mkdir(path);
    return json::Json(nullptr);
  });
  table.bind("ssh_local_remove", [](ipc::Call& call) {
    auto path = call.args.get<std::string>("path");
    local_remove(path);
    return json::Json(nullptr);
  });
  table.bind("ssh_local_rename", [](ipc::Call& call) {
    auto from = call.args.get<std::string>("from");
    auto to = call.args.get<std::string>("to");
    local_rename(from, to);
    return json::Json(nullptr);
  });
}

}  // namespace

void register_ssh_client_commands(ipc::CommandTable& table) {
  bind_host_book(table);
  bind_shell(table);
  bind_exec_and_login(table);
  bind_sftp(table);
  bind_forwards(table);
  bind_local_files(table);
}

}  // namespace halcyra::ssh_client
