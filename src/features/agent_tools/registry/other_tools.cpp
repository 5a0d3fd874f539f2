// Definitions of the web, shell, diagram, todo and task tools. The tools themselves run
// elsewhere (the front end, the web and diagram tools, the task commands); only what the
// model is offered is built here.
#include "features/agent_tools/registry/definitions.hpp"
#include "features/agent_tools/registry/schema.hpp"

namespace halcyra::agent_tools {

using json::Json;

namespace {

// An object property with a description and open members ("additionalProperties" true).
Json open_object_property(const std::string& description) {
  Json property = Json::object();
  property["type"] = "object";
  property["description"] = description;
  property["additionalProperties"] = true;
  return property;
}

// A closed item object {"type":"object","properties",...,"required",...,
// "additionalProperties":false}, as the todo and page items are.
Json closed_item_object(Json properties, const std::vector<std::string>& required) {
  Json item = Json::object();
  item["type"] = "object";
  item["properties"] = std::move(properties);
  item["required"] = required;
  item["additionalProperties"] = false;
  return item;
}

Json array_property(const std::string& description, Json items) {
  Json property = Json::object();
  property["type"] = "array";
  property["description"] = description;
  property["items"] = std::move(items);
  return property;
}

constexpr const char* kActiveForm =
    "Present continuous form shown in spinner when in_progress (e.g., \"Running tests\").";

}  // namespace

Json web_fetch_tool_definition() {
  Json properties = Json::object();
  Json url = Json::object();
  url["type"] = "string";
  url["format"] = "uri";
  url["description"] = "The URL to fetch.";
  properties["url"] = std::move(url);
  properties["prompt"] =
      string_property_schema("Describe what information should be extracted from the page.");
  return tool_schema_object(
      "WebFetch",
      "Fetches content from a specified URL and processes it using a smaller model.\n"
      "- Takes a URL and a prompt as input.\n"
      "- Fetches the URL content, converts HTML to markdown, and returns a concise answer about "
      "that content.\n"
      "- Use this tool when you need to retrieve and analyze the content of a web page.\n"
      "\n"
      "Usage notes:\n"
      "- The URL must be a fully-formed valid URL.\n"
      "- The prompt should describe what information you want to extract from the page.\n"
      "- This tool is read-only and does not modify any files.\n"
      "- Results may be summarized if the content is very large.\n"
      "- When a URL redirects to a different host, make a new request with the redirect URL if "
      "you still need the destination content.\n"
      "- For GitHub URLs, prefer the gh CLI via Bash.",
      tool_parameters_schema(std::move(properties), {"url", "prompt"}));
}

Json web_search_tool_definition() {
  Json properties = Json::object();
  properties["query"] = string_property_schema("The search query to execute.");
  properties["search_term"] = string_property_schema("Legacy alias for query.");
  properties["allowed_domains"] =
      string_array_property_schema("Optional domains to include in search results.");
  properties["blocked_domains"] =
      string_array_property_schema("Optional domains to exclude from search results.");
  properties["explanation"] =
      string_property_schema("Optional short explanation of why the search is needed.");
  return tool_schema_object(
      "WebSearch",
      "Allows searching the web and using the results to inform responses.\n"
      "- Provides up-to-date information for current events and recent data.\n"
      "- Use it to find information beyond the model's knowledge cutoff.\n"
      "- Searches are performed automatically within a single API call.\n"
      "\n"
      "CRITICAL REQUIREMENT:\n"
      "- After answering the user's question, include a \"Sources\" section listing all of the "
      "relevant URLs as markdown hyperlinks.\n"
      "\n"
      "Usage notes:\n"
      "- Domain filtering is supported to include or block specific websites.\n"
      "- When searching for recent information, documentation, or current events, include the "
      "relevant month and year in the query when needed.",
      tool_parameters_schema(std::move(properties), {"query"}));
}

Json bash_tool_definition() {
  Json properties = Json::object();
  properties["command"] = string_property_schema("The shell command to execute.");
  properties["timeout"] = number_property_schema(
      "Optional timeout in milliseconds for commands that may take longer than the default.");
  properties["description"] =
      string_property_schema("A short 5-10 word description of what the command does.");
  properties["run_in_background"] = boolean_property_schema(
      "Whether to run the command in the background for long-running work.");
  return tool_schema_object(
      "Bash",
      "Executes a given bash command and returns its output.\n"
      "\n"
      "The working directory persists between commands, but shell state does not.\n"
      "The shell environment is initialized from the user's profile (bash or zsh) at each command "
      "start.\n"
      "\n"
      "IMPORTANT: Avoid using this tool to run `find`, `grep`, `cat`, `head`, `tail`, `sed`, "
      "`awk`, or `echo` commands, unless explicitly instructed or after you have verified that "
      "a dedicated tool cannot accomplish your task. Instead, use the appropriate dedicated "
      "tool as this will provide a much better experience for the user:\n"
      "- File search: Use `Glob` (NOT `find` or broad `ls`)\n"
      "- Content search: Use `Grep` (NOT `grep` or `rg`)\n"
      "- Read files: Use `Read` (NOT `cat`, `head`, or `tail`)\n"
      "- Edit files: Use `Edit` (NOT `sed` or `awk`)\n"
      "- Write files: Use `Write` (NOT shell redirection)\n"
      "- Communication: Output text directly (NOT `echo` or `printf`)\n"
      "\n"
      "While the `Bash` tool can do similar things, it's better to use the built-in tools as "
      "they provide a better user experience and make tool calls easier to review.",
      tool_parameters_schema(std::move(properties), {"command"}));
}

Json todo_write_tool_definition() {
  Json todo = Json::object();
  todo["content"] = string_property_schema("Short task title.");
  todo["description"] = string_property_schema(
      "Detailed execution plan for this task. Include goal, preparation, implementation steps, "
      "impacted files/modules, acceptance criteria, and risks/dependencies.");
  Json status = Json::object();
  status["type"] = "string";
  status["enum"] = {"pending", "in_progress", "completed"};
  todo["status"] = std::move(status);
  todo["id"] = string_property_schema("Stable task identifier.");
  Json properties = Json::object();
  properties["todos"] = array_property(
      "The updated todo list for the current session.",
      closed_item_object(std::move(todo), {"content", "description", "status", "id"}));
  properties["merge"] = boolean_property_schema("Whether to merge with the current todo list.");
  return tool_schema_object(
      "TodoWrite",
      "Updates the todo list for the current session.\n"
      "\n"
      "Usage:\n"
      "- Keep exactly one task in progress at a time.\n"
      "- Mark tasks completed as soon as they are done.\n"
      "- Use stable ids for the same task across updates.\n"
      "- For each todo, `content` is a short task title and `description` is a detailed "
      "execution plan the model can read later.\n"
      "- The description should include concrete goal, preparation, implementation steps, "
      "impacted files/modules, acceptance criteria, and risks/dependencies.\n"
      "- Keep the list focused on the active work rather than a long-term backlog, too.",
      tool_parameters_schema(std::move(properties), {"todos"}));
}

Json create_diagram_tool_definition() {
  Json properties = Json::object();
  properties["title"] = string_property_schema("A title for the diagram.");
  properties["content"] = string_property_schema("Raw Mermaid diagram content.");
  return tool_schema_object(
      "CreateDiagram",
      "Creates a Mermaid diagram rendered in the chat UI.\n"
      "\n"
      "Usage:\n"
      "- Put the raw Mermaid content in the content field.\n"
      "- Keep the diagram syntax valid and fix syntax errors if validation reports them.\n"
      "- Prefer clear labels and straightforward structure over decorative styling.\n"
      "- Avoid advanced or fragile Mermaid features unless the user explicitly needs them.",
      tool_parameters_schema(std::move(properties), {"title", "content"}));
}

Json create_drawio_xml_tool_definition() {
  Json properties = Json::object();
  properties["title"] = string_property_schema("A title for the diagram or page.");
  Json diagram_type = Json::object();
  diagram_type["type"] = "string";
  diagram_type["description"] = "Diagram template selector.";
  diagram_type["enum"] = {"auto",         "architecture", "c4_context", "c4_container",
                          "c4_component", "uml_class",    "uml_sequence", "uml_component",
                          "erd",          "flowchart",    "state_machine"};
  properties["diagram_type"] = std::move(diagram_type);
  properties["spec"] = string_property_schema("Compact human-readable diagram spec.");
  Json page = Json::object();
  page["name"] = string_property_schema("Page name.");
  page["spec"] = string_property_schema("Diagram spec for this page.");
  properties["pages"] = array_property("Optional multi-page diagram definitions.",
                                       closed_item_object(std::move(page), {"name", "spec"}));
  return tool_schema_object(
      "CreateDrawioXml",
      "Creates draw.io XML that can be imported into diagrams.net.\n"
      "\n"
      "Usage:\n"
      "- Return XML only, starting with <mxfile and ending with </mxfile>.\n"
      "- Use the diagram_type parameter to select the template that best matches the user's "
      "request.\n"
      "- Keep the structure readable and organized instead of over-packing too much "
      "information into one area.\n"
      "- Prefer stable layouts and predictable shapes over clever formatting tricks.",
      tool_parameters_schema(std::move(properties), {"title", "diagram_type", "spec"}));
}

Json task_create_tool_definition() {
  Json properties = Json::object();
  properties["subject"] = string_property_schema("A brief title for the task.");
  properties["description"] = string_property_schema(
      "Required Markdown execution plan with sections: ## 目标, ## 实现步骤, ## 涉及文件/模块, "
      "## 验收标准, ## 风险/依赖.");
  properties["activeForm"] = string_property_schema(kActiveForm);
  properties["metadata"] = open_object_property("Arbitrary metadata to attach to the task.");
  return tool_schema_object(
      "TaskCreate",
      "Use this tool to create a structured task list for your current coding session. It "
      "helps you track progress, organize complex tasks, and demonstrate thoroughness to the "
      "user. It also helps the user understand the progress of the task and the overall "
      "progress of their requests.\n"
      "\n"
      "## When to Use This Tool\n"
      "Use this tool proactively in these scenarios:\n"
      "- Complex multi-step tasks - When a task requires 3 or more distinct steps or actions\n"
      "- Non-trivial and complex tasks - Tasks that require careful planning or multiple "
      "operations\n"
      "- Plan mode - When in plan mode, create a task list to track the work\n"
      "- User explicitly requests todo list - When the user directly asks you to use the todo "
      "list\n"
      "- User provides multiple tasks - When users provide a list of things to be done "
      "(numbered or comma-separated)\n"
      "- After receiving new instructions - Immediately capture the user requirements as tasks\n"
      "- When you start working on a task - Mark it as in_progress BEFORE beginning work\n"
      "- After completing a task - Mark it as completed and add any new follow-up tasks "
      "discovered during implementation\n"
      "\n"
      "## When NOT to Use This Tool\n"
      "Skip using this tool when:\n"
      "- There is only a single, straightforward task\n"
      "- The task is trivial and tracking it provides no organizational benefit\n"
      "- The task can be completed in less than 3 trivial steps\n"
      "- The task is purely conversational or informational\n"
      "\n"
      "NOTE that you should not use this tool if there is only one trivial task to do — in this "
      "case you are better off just doing the task directly.\n"
      "\n"
      "## Task Fields\n"
      "- **subject**: A brief, actionable title in imperative form (e.g., \"Fix authentication "
      "bug in login flow\")\n"
      "- **description**: REQUIRED detailed Markdown execution plan. Must include ALL sections "
      "below:\n"
      "  - ## 目标 — what this task achieves\n"
      "  - ## 实现步骤 — numbered concrete steps the agent will execute\n"
      "  - ## 涉及文件/模块 — files, directories, or modules to touch\n"
      "  - ## 验收标准 — how to verify completion\n"
      "  - ## 风险/依赖 — blockers, prerequisites, or risks\n"
      "- **activeForm** (optional): Present continuous form shown in the spinner when the task "
      "is in_progress (e.g., \"Fixing authentication bug\"). If omitted, the spinner shows the "
      "subject instead.\n"
      "\n"
      "All tasks are created with status `pending`. Each TaskCreate also syncs to the Planner "
      "requirement list.\n"
      "\n"
      "## Tips\n"
      "- NEVER create a task with a one-line description; write the full implementation steps\n"
      "- Create tasks with clear, specific subjects that clearly describe the outcome\n"
      "- After creating tasks, use TaskUpdate to set up dependencies (blocks/blockedBy) if "
      "needed\n"
      "- Check TaskList first to avoid creating duplicate tasks\n",
      tool_parameters_schema(std::move(properties), {"subject", "description"}));
}

Json task_get_tool_definition() {
  Json properties = Json::object();
  properties["taskId"] = string_property_schema("The ID of the task to retrieve.");
  return tool_schema_object(
      "TaskGet",
      "Use this tool to retrieve a task by its ID from the task list.\n"
      "\n"
      "## When to Use This Tool\n"
      "- **MANDATORY before executing any task**: always TaskGet the full description and "
      "implementation steps first\n"
      "- When you need the full description and context before starting work on a task — always\n"
      "- To understand the task dependencies (what it blocks, what blocks it)\n"
      "- After TaskList has identified the next pending task\n"
      "\n"
      "## Output\n"
      "Returns full task details:\n"
      "- **subject**: Task title\n"
      "- **description**: Detailed Markdown plan with goals, steps, files, acceptance criteria\n"
      "- **status**: 'pending', 'in_progress', or 'completed'\n"
      "- **activeForm**, **owner**, **metadata**, **createdAt**, **updatedAt**\n"
      "- **blocks**: Tasks waiting on this one to complete\n"
      "- **blockedBy**: Tasks that must complete before this one can start\n"
      "\n"
      "## Tips\n"
      "- Verify that the task's blockedBy list is empty before beginning work\n"
      "- Follow the ## 实现步骤 section in order when executing it\n"
      "- Use TaskList to see all tasks in summary form\n",
      tool_parameters_schema(std::move(properties), {"taskId"}));
}

Json task_list_tool_definition() {
  return tool_schema_object(
      "TaskList",
      "Use this tool to list all tasks in the task list.\n"
      "\n"
      "## When to Use This Tool\n"
      "- **At the start of every new tool round**: call TaskList before picking work\n"
      "- To see which tasks are available to work on (status: 'pending', no owner, not "
      "blocked)\n"
      "- To check overall progress on the project\n"
      "- To find tasks that are blocked and need dependencies resolved\n"
      "- After completing a task, to check for newly unblocked work or claim the next "
      "available one\n"
      "- **Prefer working on tasks in ID order** (lowest ID first) when several tasks are "
      "available, as earlier tasks often set up context for later ones\n"
      "\n"
      "## Output\n"
      "Returns a summary of each task:\n"
      "- **id**: Task identifier — use with TaskGet, TaskUpdate\n"
      "- **subject**: Brief description of task\n"
      "- **descriptionPreview**: First lines of the detailed plan\n"
      "- **status**: 'pending', 'in_progress', or 'completed'\n"
      "- **owner**: Agent ID if assigned, empty if available\n"
      "- **blockedBy**: List of open task IDs that must be resolved first (tasks with "
      "blockedBy cannot be claimed until dependencies resolve)\n"
      "- **plannerRequirementId**: The linked Planner requirement id, if synced\n"
      "- **updatedAt**: Last update timestamp\n"
      "\n"
      "Use TaskGet with a specific task ID to view the full details, including description and "
      "implementation steps.\n",
      tool_parameters_schema(Json::object(), {}));
}

Json task_update_tool_definition() {
  Json properties = Json::object();
  properties["taskId"] = string_property_schema("The ID of the task to update.");
  properties["subject"] = string_property_schema("New subject for the task.");
  properties["description"] = string_property_schema("New description for the task.");
  properties["activeForm"] = string_property_schema(kActiveForm);
  properties["status"] =
      enum_property_schema({"pending", "in_progress", "completed", "cancelled", "deleted"},
                           "New status for the task.");
  properties["addBlocks"] = string_array_property_schema("Task IDs that this task blocks.");
  properties["addBlockedBy"] = string_array_property_schema("Task IDs that block this task.");
  properties["owner"] = string_property_schema("New owner for the task.");
  properties["metadata"] = open_object_property(
      "Metadata keys to merge into the task. Set a key to null to delete it.");
  return tool_schema_object(
      "TaskUpdate",
      "Use this tool to update a task in the task list.\n"
      "\n"
      "## When to Use This Tool\n"
      "\n"
      "**Mark tasks as resolved:**\n"
      "- When you have completed the work described in a task\n"
      "- When a task is no longer needed or has been superseded\n"
      "- IMPORTANT: Always mark your assigned tasks as resolved when you finish them\n"
      "- After resolving, call TaskList to find your next task\n"
      "- ONLY mark a task as completed when you have FULLY accomplished it\n"
      "- If you encounter errors, blockers, or cannot finish, keep the task as in_progress\n"
      "- When blocked, create a new task describing what needs to be resolved\n"
      "- Never mark a task as completed if tests are failing, the implementation is partial, "
      "you encountered unresolved errors, or you couldn't find necessary files or "
      "dependencies\n"
      "\n"
      "**Delete tasks:**\n"
      "- When a task is no longer relevant or was created in error\n"
      "- Setting status to `deleted` permanently removes the task\n"
      "\n"
      "**Update task details:**\n"
      "- When requirements change or become clearer\n"
      "- When establishing the dependencies between tasks\n"
      "- When starting work, set `status` to `in_progress` and optionally `activeForm`\n"
      "- When finishing, append an execution summary to `description` under ## 执行结果, then "
      "set `status` to `completed`\n"
      "- When blocked, keep `in_progress` or set `cancelled`, and update `description` with the "
      "blocker details\n"
      "\n"
      "## Agentic Loop (required)\n"
      "1. TaskList — find the next pending, unblocked task\n"
      "2. TaskGet — read the full description and implementation steps\n"
      "3. Execute the work with Read/Write/Edit/Bash/etc.\n"
      "4. TaskUpdate — mark progress or completion (sync Planner requirement)\n"
      "5. Repeat from step 1\n"
      "\n"
      "## Fields You Can Update\n"
      "- **status**: The task status (see Status Workflow below)\n"
      "- **subject**: Change the task title (imperative form, e.g., \"Run tests\")\n"
      "- **description**: Change the task description\n"
      "- **activeForm**: Present continuous form shown in spinner (e.g., \"Running tests\")\n"
      "- **owner**: Change the task owner (agent name)\n"
      "- **metadata**: Merge metadata keys into the task (set a key to null to delete it)\n"
      "- **addBlocks**: Mark tasks that cannot start until this one completes\n"
      "- **addBlockedBy**: Mark tasks that must complete before this one can start\n"
      "\n"
      "## Status Workflow\n"
      "Status progresses: `pending` -> `in_progress` -> `completed`\n"
      "Use `deleted` to permanently remove a task.\n"
      "\n"
      "## Staleness\n"
      "Read a task's latest state using `TaskGet` before updating it.\n"
      "\n"
      "## Examples\n"
      "\n"
      "Mark task as in progress when starting work:\n"
      "```json\n{\"taskId\": \"1\", \"status\": \"in_progress\"}\n```\n"
      "\n"
      "Mark task as completed after finishing work:\n"
      "```json\n{\"taskId\": \"1\", \"status\": \"completed\"}\n```\n"
      "\n"
      "Delete a task:\n"
      "```json\n{\"taskId\": \"1\", \"status\": \"deleted\"}\n```\n"
      "\n"
      "Claim a task by setting owner:\n"
      "```json\n{\"taskId\": \"1\", \"owner\": \"my-name\"}\n```\n"
      "\n"
      "Set up task dependencies:\n"
      "```json\n{\"taskId\": \"2\", \"addBlockedBy\": [\"1\"]}\n```\n",
      tool_parameters_schema(std::move(properties), {"taskId"}));
}

Json task_output_tool_definition() {
  Json properties = Json::object();
  properties["task_id"] = string_property_schema("The task ID to get output from.");
  properties["block"] = boolean_property_schema("Whether to wait for completion (default true).");
  properties["timeout"] =
      number_property_schema("Max wait time in milliseconds (0-600000, default 30000).");
  return tool_schema_object(
      "TaskOutput",
      "DEPRECATED: Prefer using the Read tool on the task's output file path instead — "
      "Background tasks return their output file path in the tool result, and you see a "
      "<task-notification> with the same path when the task completes, so read that file "
      "directly.\n"
      "\n"
      "- Retrieves output from a running or completed task (background shell, agent, or remote "
      "session)\n"
      "- Takes a task_id parameter identifying the task\n"
      "- Returns the task output along with status information\n"
      "- Use block=true (default) to wait for completion\n"
      "- Use block=false for a non-blocking check of the current status\n"
      "- Task IDs can be found using the /tasks command\n"
      "- Works with all task types: background shells, async agents, and remote sessions",
      tool_parameters_schema(std::move(properties), {"task_id"}));
}

Json task_stop_tool_definition() {
  Json properties = Json::object();
  properties["task_id"] = string_property_schema("The ID of the background task to stop.");
  properties["shell_id"] = string_property_schema("Deprecated: use task_id instead.");
  return tool_schema_object(
      "TaskStop",
      "\n"
      "- Stops a running background task by its ID\n"
      "- Takes a task_id parameter identifying the task to stop\n"
      "- Returns a success or failure status\n"
      "- Use this tool when you need to terminate a long-running task\n",
      tool_parameters_schema(std::move(properties), {}));
}

}  // namespace halcyra::agent_tools
