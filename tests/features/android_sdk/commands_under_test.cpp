// The commands these tests run: the Android SDK area's.
#include "features/android_sdk/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  android_sdk::register_android_sdk_commands(table);
}

}  // namespace halcyra::testing
