// The commands these tests run: the planner tabs' and the requirements they hold, and the
// conversation, message and chat-item commands that make its fixture's rows.
#include "features/chat_message/commands.hpp"
#include "features/conversation/commands.hpp"
#include "features/message/commands.hpp"
#include "features/planner_tab/commands.hpp"
#include "features/requirement/commands.hpp"
#include "tests/support/test_support.hpp"

namespace halcyra::testing {

void bind_commands_under_test(ipc::CommandTable& table) {
  commands::planner_tab::register_planner_tab_commands(table);
  commands::requirement::register_requirement_commands(table);
  commands::conversation::register_conversation_commands(table);
  commands::message::register_message_commands(table);
  commands::chat_message::register_chat_message_commands(table);
}

}  // namespace halcyra::testing
