#include "ipc/register.hpp"

#include "app/setup.hpp"
#include "db/database.hpp"

namespace halcyra::ipc {

void register_all(CommandTable& table) {
  register_dispatcher_commands(table);
  db::register_database_startup(app::startup_services());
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
