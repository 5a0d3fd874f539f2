#include "features/scrcpy_link/shell.hpp"

#include "features/scrcpy_link/store.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_link {

namespace {

bool blank(const std::string& text) { return util::trim_unicode(text).empty(); }

}  // namespace

// A run stopped because its output passed what a reply shows ended well as far as the reply
// goes (its exit status is the stop's); one stopped at the time limit did not.
bool run_ended_well(const adb::AdbRun& run) {
  return !run.timed_out && (run.exit_code == 0 || run.output_capped);
}

LinkReply failed_run_reply(const adb::AdbRun& run) {
  const auto text = adb::adb_output_text(run);
  return link_error_reply(blank(text) ? "失败，退出码 " + adb::exit_status_text(run.exit_code) : text);
}

LinkReply reply_from_output(const adb::AdbRun& run, const std::string& default_message) {
  if (!run_ended_well(run)) return failed_run_reply(run);
  const auto text = adb::adb_output_text(run);
  return link_ok_reply(blank(text) ? default_message : text);
}

std::optional<std::string> device_absent_text(const std::filesystem::path& adb,
                                              const adb::AdbServer& server,
                                              const std::string& serial) {
  try {
    auto run = adb::adb_runner_with(adb, server, {"-s", serial, "get-state"}, adb::kAdbRunnerLimit);
    if (run_ended_well(run)) return std::nullopt;
    return *failed_run_reply(run).error;
  } catch (const util::Error& e) {
    return std::string(e.what());
  }
}

void require_device_attached(app::App& app, const AdbTarget& target, const std::string& serial) {
  const auto server = adb::resolve_adb_server(target.host, target.port);
  if (auto absent = device_absent_text(adb::resolve_adb_path(app), server, serial))
    throw util::Error(*absent);
}

LinkReply shell_reply(const adb::AdbRun& run) {
  LinkReply reply;
  const auto text = adb::adb_output_text(run);
  reply.output = text;
  if (run_ended_well(run)) {
    reply.success = true;
  } else {
    reply.error = blank(text) ? "退出码 " + adb::exit_status_text(run.exit_code) : text;
  }
  return reply;
}

LinkReply run_link_shell(app::App& app, const std::string& serial, const std::string& command,
                         const std::optional<std::string>& host,
                         const std::optional<std::uint16_t>& port) {
  try {
    const auto device = require_device_serial(serial);
    if (blank(command)) return link_error_reply("命令不能为空。");
    return shell_reply(adb::adb_shell(app, host, port, device, command));
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

}  // namespace halcyra::scrcpy_link
