#include "features/scrcpy_link/shell.hpp"

#include "features/scrcpy_link/store.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy_link {

namespace {

bool blank(const std::string& text) { return util::trim_unicode(text).empty(); }

// A run stopped because its output passed what a reply shows ended well as far as the reply
// goes (its exit status is the stop's); one stopped at the time limit did not.
bool ended_well(const adb::AdbRun& run) {
  return !run.timed_out && (run.exit_code == 0 || run.output_capped);
}

}  // namespace

LinkReply reply_from_output(const adb::AdbRun& run, const std::string& default_message) {
  const auto text = adb::adb_output_text(run);
  if (ended_well(run)) return link_ok_reply(blank(text) ? default_message : text);
  return link_error_reply(blank(text) ? "失败，退出码 " + adb::exit_status_text(run.exit_code) : text);
}

LinkReply shell_reply(const adb::AdbRun& run) {
  LinkReply reply;
  const auto text = adb::adb_output_text(run);
  reply.output = text;
  if (ended_well(run)) {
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
