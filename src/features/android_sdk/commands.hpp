// IPC commands of the Android SDK area.
#pragma once

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::android_sdk {

void register_android_sdk_commands(ipc::CommandTable& table);

}  // namespace halcyra::android_sdk
