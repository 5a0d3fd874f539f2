#include "features/android_sdk/commands.hpp"

#include "features/android_sdk/install.hpp"
#include "ipc/command_table.hpp"

namespace halcyra::android_sdk {

namespace {

ipc::Handler installer(const SdkComponentSpec& (*spec)()) {
  return [spec](ipc::Call& call) { return install_sdk_component(call.app, spec()); };
}

}  // namespace

void register_android_sdk_commands(ipc::CommandTable& table) {
  table.bind("android_sdk_download_command_line_tools", installer(command_line_tools_spec));
  table.bind("android_sdk_download_platform_tools", installer(platform_tools_spec));
  table.bind("android_sdk_download_emulator", installer(emulator_spec));
}

}  // namespace halcyra::android_sdk
