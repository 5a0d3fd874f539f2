#include "program/register.hpp"

#include "features/account/commands.hpp"
#include "features/agent_tools/commands.hpp"
#include "app/app.hpp"
#include "app/setup.hpp"
#include "features/cleanup/commands.hpp"
#include "features/cleanup/removal.hpp"
#include "features/app_menu/commands.hpp"
#include "features/canvas_project/commands.hpp"
#include "features/chat_message/commands.hpp"
#include "features/compaction/commands.hpp"
#include "features/conversation/commands.hpp"
#include "features/file_history/commands.hpp"
#include "features/i18n/commands.hpp"
#include "features/message/commands.hpp"
#include "features/operation_conversation/commands.hpp"
#include "features/operation_file/commands.hpp"
#include "features/orchestration/commands.hpp"
#include "features/project/commands.hpp"
#include "features/shell/commands.hpp"
#include "features/shortcut_keys/commands.hpp"
#include "features/library/commands.hpp"
#include "features/store/commands.hpp"
#include "features/terminal_session/commands.hpp"
#include "db/database.hpp"
#include "features/db_client/commands.hpp"
#include "features/scrcpy/commands.hpp"
#include "features/scrcpy_link/commands.hpp"
#include "features/gitignore/commands.hpp"
#include "features/global_shortcuts/screenshot_shortcuts.hpp"
#include "features/lan_transfer/commands.hpp"
#include "features/log_file_reader/commands.hpp"
#include "features/models/commands.hpp"
#include "features/rpa/commands.hpp"
#include "features/rpa_triggers/commands.hpp"
#include "features/prompt/commands.hpp"
#include "features/net_commands/commands.hpp"
#include "features/remote_desktop/service/commands.hpp"
#include "features/remote_desktop/service/launch.hpp"
#include "features/search/commands.hpp"
#include "features/ssh_client/commands.hpp"
#include "features/zulk_fs/commands.hpp"
#include "features/system_utils/commands.hpp"
#include "features/zulk_git/ops/commands.hpp"
#include "features/zulk_git/suite/commands.hpp"
#include "features/zulk_git/suite/run_records.hpp"
#include "features/zulk_terminal/commands.hpp"
#include "features/requirement/commands.hpp"
#include "features/planner_tab/commands.hpp"
#include "features/plane/commands.hpp"
#include "features/note/commands.hpp"
#include "features/pdf_tables/commands.hpp"
#include "features/note_fs/commands.hpp"
#include "features/voice_clone/commands.hpp"
#include "features/api_testing/commands.hpp"
#include "features/crawler/commands.hpp"
#include "features/media/commands.hpp"
#include "features/android_sdk/commands.hpp"
#include "features/office/commands.hpp"
#include "features/speech/commands.hpp"
#include "features/lsp/builtin.hpp"
#include "features/browser_cdp/socket.hpp"
#include "platform/serve/client_sockets.hpp"
#include "features/lsp/commands.hpp"

namespace halcyra::program {

void register_all(ipc::CommandTable& table, app::StartupSteps& steps) {
  register_ipc_commands(table);
  conversation::register_conversation_commands(table);
  message::register_message_commands(table);
  chat_message::register_chat_message_commands(table);
  operation_conversation::register_operation_conversation_commands(table);
  store::register_store_commands(table);
  db_client::register_db_client_commands(table);
  scrcpy::register_scrcpy_commands(table);
  scrcpy_link::register_scrcpy_link_commands(table);
  i18n::register_i18n_commands(table);
  app_menu::register_app_menu_commands(table);
  shortcut_keys::register_shortcut_keys_commands(table);
  library::register_library_commands(table);
  global_shortcuts::register_screenshot_startup(steps);
  net_commands::register_net_commands(table);
  // The back end's end cuts its own client connections: HTTP exchanges and database servers
  // (their sockets), and the DevTools sockets (closed on their own loops).
  steps.add({"client connections", app::StartupPhase::Data, 70, [](app::App& app) {
               app.on_shutdown([] {
                 platform::end_client_sockets();
                 browser_cdp::end_sockets_at_exit();
               });
             }});
  zulk_git::suite::register_zulk_git_suite_commands(table);
  zulk_git::suite::register_zulk_git_startup(steps);
  zulk_git::ops::register_zulk_git_ops_commands(table);
  zulk_terminal::register_zulk_terminal_commands(table);
  shell::register_shell_commands(table);
  terminal_session::register_terminal_session_commands(table);
  zulk_fs::register_zulk_fs_commands(table);
  search::register_search_commands(table);
  log_file_reader::register_log_file_reader_commands(table);
  gitignore::register_gitignore_commands(table);
  project::register_project_commands(table);
  canvas_project::register_canvas_project_commands(table);
  file_history::register_file_history_commands(table);
  operation_file::register_operation_file_commands(table);
  cleanup::register_cleanup_commands(table);
  cleanup::register_cleanup_startup(steps);
  agent_tools::register_agent_tools_commands(table);
  rpa::register_rpa_commands(table);
  rpa_triggers::register_rpa_triggers_commands(table);
  rpa_triggers::register_rpa_trigger_startup(steps);
  prompt::register_prompt_commands(table);
  db::register_database_startup(steps);
  account::register_account_commands(table);
  account::register_account_startup(steps);
  models::register_models_commands(table);
  ssh_client::register_ssh_client_commands(table);
  lan_transfer::register_lan_transfer_commands(table);
  orchestration::register_orchestration_commands(table);
  compaction::register_compaction_commands(table);
  remote_desktop::register_remote_desktop_commands(table);
  remote_desktop::register_remote_desktop_startup(steps);
  requirement::register_requirement_commands(table);
  planner_tab::register_planner_tab_commands(table);
  plane::register_plane_commands(table);
  note::register_note_commands(table);
  note_fs::register_note_fs_commands(table);
  system_utils::register_system_utils_commands(table);
  voice_clone::register_voice_clone_commands(table);
  pdf_tables::register_pdf_tables_commands(table);
  api_testing::register_api_testing_commands(table);
  crawler::register_crawler_commands(table);
  media::register_media_commands(table);
  android_sdk::register_android_sdk_commands(table);
  office::register_office_commands(table);
  speech::register_speech_commands(table);
  lsp::register_lsp_commands(table);
  lsp::register_lsp_startup(steps);
  table.require_declared();
}

namespace {

struct Registration {
  ipc::CommandTable table;
  app::StartupSteps steps;
  Registration() { register_all(table, steps); }
};

const Registration& registration() {
  static const Registration instance;
  return instance;
}

}  // namespace

const ipc::CommandTable& command_table() {
  return registration().table;
}

const app::StartupSteps& startup_steps() {
  return registration().steps;
}

}  // namespace halcyra::program
