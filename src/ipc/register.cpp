#include "ipc/register.hpp"

#include "app/setup.hpp"
#include "commands/chat_message/chat_message_commands.hpp"
#include "commands/conversation/conversation_commands.hpp"
#include "commands/message/message_commands.hpp"
#include "commands/operation_conversation/operation_conversation_commands.hpp"
#include "commands/app_menu/app_menu_commands.hpp"
#include "commands/i18n/i18n_commands.hpp"
#include "commands/shortcut_keys/shortcut_keys_commands.hpp"
#include "commands/store/store_commands.hpp"
#include "db/database.hpp"
#include "global_shortcuts/screenshot_shortcuts.hpp"
#include "net/commands.hpp"
#include "commands/shell/shell_commands.hpp"
#include "commands/terminal_session/terminal_session_commands.hpp"
#include "zulk_git/suite/commands.hpp"
#include "zulk_git/ops/register.hpp"
#include "zulk_terminal/commands.hpp"
#include "gitignore/work.hpp"
#include "log_file_reader/manager.hpp"
#include "search/commands.hpp"
#include "zulk_fs/manager.hpp"

namespace halcyra::ipc {

void register_all(CommandTable& table, app::StartupSteps& steps) {
  register_dispatcher_commands(table);
  commands::conversation::register_conversation_commands(table);
  commands::message::register_message_commands(table);
  commands::chat_message::register_chat_message_commands(table);
  commands::operation_conversation::register_operation_conversation_commands(table);
  commands::store::register_store_commands(table);
  commands::i18n::register_i18n_commands(table);
  commands::app_menu::register_app_menu_commands(table);
  commands::shortcut_keys::register_shortcut_keys_commands(table);
  global_shortcuts::register_screenshot_startup(steps);
  net::register_net_commands(table);
  zulk_git::register_zulk_git_commands(table);
  zulk_git::register_zulk_git_quick_commands(table);
  zulk_terminal::register_zulk_terminal_commands(table);
  commands::shell::register_shell_commands(table);
  commands::terminal_session::register_terminal_session_commands(table);
  zulk_fs::register_zulk_fs_commands(table);
  search::register_search_commands(table);
  log_file_reader::register_log_file_commands(table);
  gitignore::register_gitignore_commands(table);
  db::register_database_startup(steps);
}

namespace {

struct Registration {
  CommandTable table;
  app::StartupSteps steps;
  Registration() { register_all(table, steps); }
};

const Registration& registration() {
  static const Registration instance;
  return instance;
}

}  // namespace

const CommandTable& command_table() { return registration().table; }

const app::StartupSteps& startup_steps() { return registration().steps; }

}  // namespace halcyra::ipc
