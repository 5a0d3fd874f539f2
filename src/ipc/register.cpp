#include "ipc/register.hpp"

#include "app/setup.hpp"

namespace halcyra::ipc {

void register_all(CommandTable& table) {
  register_dispatcher_commands(table);
}

const CommandTable& command_table() {
  static const CommandTable table = [] {
    CommandTable t;
    register_all(t);
    return t;
  }();
  return table;
}

}  // namespace halcyra::ipc
