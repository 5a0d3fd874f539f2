// One builder per agent tool: each takes nothing and returns a new tool definition in the
// form of schema.hpp. tool_list.hpp assembles them into a turn's list.
#pragma once

#include "json/json.hpp"

namespace halcyra::agent_tools {

// File tools.
json::Json read_tool_definition();
json::Json write_tool_definition();
json::Json edit_tool_definition();
json::Json list_dir_tool_definition();
json::Json glob_tool_definition();
json::Json grep_tool_definition();
json::Json delete_file_tool_definition();

// Web, shell, diagram and todo tools.
json::Json web_fetch_tool_definition();
json::Json web_search_tool_definition();
json::Json bash_tool_definition();
json::Json todo_write_tool_definition();
json::Json create_diagram_tool_definition();
json::Json create_drawio_xml_tool_definition();

// Task tools.
json::Json task_create_tool_definition();
json::Json task_update_tool_definition();
json::Json task_get_tool_definition();
json::Json task_list_tool_definition();
json::Json task_output_tool_definition();
json::Json task_stop_tool_definition();

// GUI tools.
json::Json browser_tool_definition();
json::Json computer_tool_definition();

// Task-flow tools (Think, CreateMeeting, CreateWorkItem; carried out by the front end) and the
// agent workflow tools.
json::Json think_tool_definition();
json::Json create_meeting_tool_definition();
json::Json create_work_item_tool_definition();
json::Json create_workflow_tool_definition();
json::Json edit_workflow_tool_definition();
json::Json read_workflow_tool_definition();

}  // namespace halcyra::agent_tools
