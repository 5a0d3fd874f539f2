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
#include "ipc/invoke.hpp"
#include "util/shown_name.hpp"
#include "util/error.hpp"

namespace halcyra::ssh_client {

namespace {

using Text = std::string;
using OptText = std::optional<std::string>;
// "trustChanged": accept a host key that differs from the one recorded; absent means no.
using Trust = std::optional<bool>;

constexpr std::size_t kCommandLimit = 16000;
// A one-off command on a host of its own connection ends after this long.
constexpr std::chrono::minutes kExecLimit{10};

template <class Work>
auto on_host_book(ipc::Call& call, Work&& work) {
  HostBook& book = HostBook::of(call.app);
  return app::run_blocking(call.app, [&] { return work(book); });
}

// What every connection of the commands is put under: the SFTP workers' stops, which the
// back end's end stops, so a connect in flight is given up and an open session's work ends.
const std::shared_ptr<SessionStops>& connect_stops(ipc::Call& call) {
  return SftpWorkers::of(call.app).stops();
}

void store_fingerprint(ipc::Call& call, const std::string& host_id,
                       const std::string& fingerprint) {
  on_host_book(call, [&](HostBook& b) { b.set_fingerprint(host_id, fingerprint); });
}

// Sends a request to an open terminal; false when it is not open.
bool to_shell(ipc::Call& call, const std::string& session_id, SshShellCommand command) {
  auto queue = SshShellRegistry::of(call.app).find(session_id);
  return queue && queue->send(std::move(command));
}

json::Json sftp_done(ipc::Call& call, const std::string& host_id, Trust trust,
                     std::function<void(SftpClient&)> work) {
  sftp_request(call.app, host_id, trust.value_or(false), std::nullopt, std::move(work),
               ipc::caller_gone(call));
  return json::Json(nullptr);
}

// The host book.

json::Json list_tree(ipc::Call& call) {
  return json::encode(on_host_book(call, [](HostBook& b) { return b.list_tree(); }));
}

json::Json save_group(ipc::Call& call, const OptText& id, const std::string& name,
                      const OptText& parent_id) {
  return json::Json(
      on_host_book(call, [&](HostBook& b) { return b.save_group(id, name, parent_id); }));
}

json::Json delete_group(ipc::Call& call, const std::string& id) {
  on_host_book(call, [&](HostBook& b) { b.delete_group(id); });
  return json::Json(nullptr);
}

json::Json save_host(ipc::Call& call, const SaveHost& host) {
  return json::Json(on_host_book(call, [&](HostBook& b) { return b.save_host(host); }));
}

json::Json delete_host(ipc::Call& call, const std::string& id) {
  auto rules = on_host_book(call, [&](HostBook& b) { return b.delete_host(id); });
  ForwardRegistry& forwards = ForwardRegistry::of(call.app);
  for (const std::string& rule : rules) forwards.stop(rule);
  return json::Json(nullptr);
}

json::Json set_password(ipc::Call& call, const std::string& host_id, const std::string& password) {
  on_host_book(call, [&](HostBook& b) { b.set_password(host_id, password); });
  return json::Json(nullptr);
}

// Terminals.

// The pixel size is read (and refused when ill-typed), but a new terminal starts from its
// cells alone.
json::Json open_shell(ipc::Call& call, const std::string& session_id, const std::string& host_id,
                      std::uint32_t cols, std::uint32_t rows, std::uint32_t /*pixel_width*/,
                      std::uint32_t /*pixel_height*/, Trust trust) {
  SshConnectTarget target = on_host_book(call, [&](HostBook& b) { return b.get_host(host_id); });
  if (SshShellRegistry::of(call.app).find(session_id)) return json::Json("");
  SshConnection connection =
      ssh_connect(target, trust.value_or(false), connect_stops(call), ipc::caller_gone(call));
  std::string fingerprint = connection.fingerprint;
  start_shell_session(call.app, session_id, std::move(connection), cols, rows);
  if (!fingerprint.empty()) store_fingerprint(call, host_id, fingerprint);
  return json::Json(fingerprint);
}

json::Json shell_write(ipc::Call& call, const std::string& session_id, std::string data) {
  if (!to_shell(call, session_id, ShellWrite{std::move(data)})) throw util::Error("终端已断开");
  return json::Json(nullptr);
}

json::Json shell_resize(ipc::Call& call, const std::string& session_id, std::uint32_t cols,
                        std::uint32_t rows, std::uint32_t pixel_width, std::uint32_t pixel_height) {
  ShellResize resize;
  resize.cols = cols;
  resize.rows = rows;
  resize.pixel_width = pixel_width;
  resize.pixel_height = pixel_height;
  if (!to_shell(call, session_id, resize)) throw util::Error("终端已断开");
  return json::Json(nullptr);
}

json::Json shell_exec(ipc::Call& call, const std::string& session_id, std::string command) {
  if (command.size() > kCommandLimit) throw util::Error("命令过长");
  auto answer = std::make_shared<std::promise<std::string>>();
  auto output = answer->get_future();
  ShellExec exec{std::move(command), answer, ipc::caller_gone(call)};
  if (!to_shell(call, session_id, std::move(exec)))
    throw util::Error("终端已断开");
  answer.reset();
  try {
    return json::Json(output.get());
  } catch (const std::future_error&) {
    throw util::Error("终端已断开");
  }
}

json::Json shell_close(ipc::Call& call, const std::string& session_id) {
  if (auto queue = SshShellRegistry::of(call.app).take(session_id)) {
    queue->send(ShellClose{});
    queue->close_sending();
  }
  return json::Json(nullptr);
}

// One-off commands and logins.

json::Json exec(ipc::Call& call, const std::string& host_id, const std::string& command) {
  if (command.size() > kCommandLimit) throw util::Error("命令过长");
  const std::stop_token gone = ipc::caller_gone(call);
  SshConnectTarget target = on_host_book(call, [&](HostBook& b) { return b.get_host(host_id); });
  SshConnection connection = ssh_connect(target, false, connect_stops(call), gone);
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
    output = run_exec(*connection.session, command, kExecLimit, gone);
  } catch (...) {
    connection.session->disconnect("exec done");
    throw;
  }
  connection.session->disconnect("exec done");
  return json::Json(output);
}

json::Json test_login(ipc::Call& call, const TestLogin& login) {
  SshConnectTarget target =
      on_host_book(call, [&](HostBook& b) { return b.load_host_for_connect(login); });
  SshConnection connection = ssh_connect(target, login.trust_changed.value_or(false),
                                         connect_stops(call), ipc::caller_gone(call));
  if (target.id) store_fingerprint(call, *target.id, connection.fingerprint);
  connection.session->disconnect("test done");
  return json::Json(connection.fingerprint);
}

// SFTP.

json::Json sftp_list_command(ipc::Call& call, const std::string& host_id, const std::string& path,
                             Trust trust, const OptText& session_id) {
  const std::stop_token gone = ipc::caller_gone(call);
  SftpListing listing;
  sftp_request(
      call.app, host_id, trust.value_or(false), session_id,
      [&](SftpClient& sftp) { listing = sftp_list(sftp, util::name_from_shown(path), gone); },
      gone);
  // Nobody reads the answer of a caller that left: it is not made.
  if (gone.stop_requested()) throw util::Error(kCallerGoneText);
  // The names as the front end sees them and gives them back (util::shown_name).
  listing.path = util::shown_name(listing.path);
  for (SftpEntry& e : listing.entries) {
    e.name = util::shown_name(e.name);
    e.path = util::shown_name(e.path);
  }
  return json::encode(listing);
}

json::Json sftp_download_command(ipc::Call& call, const std::string& host_id,
                                 const std::string& remote_path, const std::string& local_path,
                                 Trust trust) {
  app::App& app = call.app;
  const std::stop_token gone = ipc::caller_gone(call);
  return sftp_done(call, host_id, trust, [&](SftpClient& sftp) {
    sftp_download(app, sftp, util::name_from_shown(remote_path), local_path, gone);
  });
}

json::Json sftp_upload_command(ipc::Call& call, const std::string& host_id,
                               const std::string& local_path, const std::string& remote_path,
                               Trust trust) {
  app::App& app = call.app;
  const std::stop_token gone = ipc::caller_gone(call);
  std::optional<std::string> note;
  sftp_done(call, host_id, trust, [&](SftpClient& sftp) {
    note = sftp_upload(app, sftp, local_path, util::name_from_shown(remote_path), gone);
  });
  // Success: null, or the text of what the upload could not keep.
  return note ? json::Json(*note) : json::Json(nullptr);
}

json::Json sftp_mkdir(ipc::Call& call, const std::string& host_id, const std::string& path,
                      Trust trust) {
  return sftp_done(call, host_id, trust,
                   [&](SftpClient& sftp) { sftp.mkdir(util::name_from_shown(path)); });
}

json::Json sftp_remove(ipc::Call& call, const std::string& host_id, const std::string& path,
                       Trust trust) {
  const std::stop_token gone = ipc::caller_gone(call);
  return sftp_done(call, host_id, trust,
                   [&](SftpClient& sftp) {
                     sftp_remove_tree(sftp, util::name_from_shown(path), gone);
                   });
}

json::Json sftp_rename(ipc::Call& call, const std::string& host_id, const std::string& from,
                       const std::string& to, Trust trust) {
  return sftp_done(call, host_id, trust, [&](SftpClient& sftp) {
    sftp.rename(util::name_from_shown(from), util::name_from_shown(to));
  });
}

// Forwarding rules.

json::Json forward_list(ipc::Call& call) {
  ForwardRegistry& forwards = ForwardRegistry::of(call.app);
  return json::encode(on_host_book(call, [&](HostBook& b) {
    return b.list_forwards([&](const std::string& id) { return forwards.running(id); });
  }));
}

json::Json forward_save(ipc::Call& call, const SaveForward& rule) {
  return json::Json(on_host_book(call, [&](HostBook& b) { return b.save_forward(rule); }));
}

json::Json forward_delete(ipc::Call& call, const std::string& id) {
  ForwardRegistry::of(call.app).stop(id);
  on_host_book(call, [&](HostBook& b) { b.delete_forward(id); });
  return json::Json(nullptr);
}

json::Json forward_stop(ipc::Call& call, const std::string& id) {
  ForwardRegistry::of(call.app).stop(id);
  return json::Json(nullptr);
}

json::Json forward_start(ipc::Call& call, const std::string& id) {
  ForwardRegistry& forwards = ForwardRegistry::of(call.app);
  forwards.stop(id);
  ForwardRow rule = on_host_book(call, [&](HostBook& b) { return b.get_forward(id); });
  SshConnectTarget host = on_host_book(call, [&](HostBook& b) { return b.get_host(rule.host_id); });
  SshConnection connection = ssh_connect(host, false, connect_stops(call), ipc::caller_gone(call));
  // A host met for the first time keeps this key, so a later change is noticed.
  if (!connection.fingerprint.empty())
    store_fingerprint(call, rule.host_id, connection.fingerprint);
  forwards.start(rule, std::move(connection));
  return json::Json(nullptr);
}

// The local side of the file panes.

json::Json local_home_command(ipc::Call&) {
  return json::Json(local_home());
}

json::Json local_mkdir_command(ipc::Call&, const std::string& path) {
  local_mkdir(path);
  return json::Json(nullptr);
}

json::Json local_remove_command(ipc::Call&, const std::string& path) {
  local_remove(path);
  return json::Json(nullptr);
}

json::Json local_rename_command(ipc::Call&, const std::string& from, const std::string& to) {
  local_rename(from, to);
  return json::Json(nullptr);
}

void bind_host_book(ipc::CommandTable& table) {
  table.bind("ssh_list_tree", ipc::reads<>(), list_tree);
  table.bind("ssh_save_group", ipc::reads<OptText, Text, OptText>("id", "name", "parentId"),
             save_group);
  table.bind("ssh_delete_group", ipc::reads<Text>("id"), delete_group);
  table.bind("ssh_save_host", ipc::reads<SaveHost>("host"), save_host);
  table.bind("ssh_delete_host", ipc::reads<Text>("id"), delete_host);
  table.bind("ssh_set_password", ipc::reads<Text, Text>("hostId", "password"), set_password);
}

void bind_shell(ipc::CommandTable& table) {
  using Size = std::uint32_t;
  table.bind(
      "ssh_open_shell",
      ipc::reads<Text, Text, Size, Size, Size, Size, Trust>(
          "sessionId", "hostId", "cols", "rows", "pixelWidth", "pixelHeight", "trustChanged"),
      open_shell);
  table.bind("ssh_shell_write", ipc::reads<Text, Text>("sessionId", "data"), shell_write);
  table.bind("ssh_shell_resize",
             ipc::reads<Text, Size, Size, Size, Size>("sessionId", "cols", "rows", "pixelWidth",
                                                      "pixelHeight"),
             shell_resize);
  table.bind("ssh_shell_exec", ipc::reads<Text, Text>("sessionId", "command"), shell_exec);
  table.bind("ssh_shell_close", ipc::reads<Text>("sessionId"), shell_close);
}

void bind_exec_and_login(ipc::CommandTable& table) {
  table.bind("ssh_exec", ipc::reads<Text, Text>("hostId", "command"), exec);
  table.bind("ssh_test_login", ipc::reads<TestLogin>("login"), test_login);
}

void bind_sftp(ipc::CommandTable& table) {
  table.bind(
      "ssh_sftp_list",
      ipc::reads<Text, ipc::Path, Trust, OptText>("hostId", "path", "trustChanged", "sessionId"),
      sftp_list_command);
  table.bind("ssh_sftp_download",
             ipc::reads<Text, ipc::Path, ipc::Path, Trust>("hostId", "remotePath", "localPath",
                                                           "trustChanged"),
             sftp_download_command);
  table.bind("ssh_sftp_upload",
             ipc::reads<Text, ipc::Path, ipc::Path, Trust>("hostId", "localPath", "remotePath",
                                                           "trustChanged"),
             sftp_upload_command);
  table.bind("ssh_sftp_mkdir", ipc::reads<Text, ipc::Path, Trust>("hostId", "path", "trustChanged"),
             sftp_mkdir);
  table.bind("ssh_sftp_remove",
             ipc::reads<Text, ipc::Path, Trust>("hostId", "path", "trustChanged"), sftp_remove);
  table.bind("ssh_sftp_rename",
             ipc::reads<Text, ipc::Path, ipc::Path, Trust>("hostId", "from", "to", "trustChanged"),
             sftp_rename);
}

void bind_forwards(ipc::CommandTable& table) {
  table.bind("ssh_forward_list", ipc::reads<>(), forward_list);
  table.bind("ssh_forward_save", ipc::reads<SaveForward>("rule"), forward_save);
  table.bind("ssh_forward_delete", ipc::reads<Text>("id"), forward_delete);
  table.bind("ssh_forward_stop", ipc::reads<Text>("id"), forward_stop);
  table.bind("ssh_forward_start", ipc::reads<Text>("id"), forward_start);
}

void bind_local_files(ipc::CommandTable& table) {
  table.bind("ssh_local_home", ipc::reads<>(), local_home_command);
  table.bind("ssh_local_mkdir", ipc::reads<ipc::Path>("path"), local_mkdir_command);
  table.bind("ssh_local_remove", ipc::reads<ipc::Path>("path"), local_remove_command);
  table.bind("ssh_local_rename", ipc::reads<ipc::Path, ipc::Path>("from", "to"),
             local_rename_command);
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
