// Definitions of the two GUI tools, Browser (Chrome over CDP) and Computer (the desktop);
// the front end carries out their calls.
#include "features/agent_tools/registry/definitions.hpp"
#include "features/agent_tools/registry/schema.hpp"

namespace halcyra::agent_tools {

using json::Json;

namespace {

Json object_items(Json properties) {
  Json items = Json::object();
  items["type"] = "object";
  if (!properties.is_null()) items["properties"] = std::move(properties);
  return items;
}

Json array_of(Json items, const std::string& description) {
  Json property = Json::object();
  property["type"] = "array";
  property["items"] = std::move(items);
  property["description"] = description;
  return property;
}

constexpr const char* kBrowserUsage =
    "Controls the user's local Chrome browser via CDP (Chrome DevTools Protocol).\n"
    "Requires Chrome to be running with --remote-debugging-port=9222 (or the cdp_url "
    "parameter). Will auto-launch Chrome if not running.\n"
    "\n"
    "Supported actions:\n"
    "- status: Check if Chrome is reachable and return browser version + tab count.\n"
    "- doctor: Diagnose browser connectivity and Chrome installation status.\n"
    "- profiles: List available browser profiles.\n"
    "- tabs: List all open tabs (index, targetId, title, url, type).\n"
    "- open: Open a new tab and navigate to a URL.\n"
    "- focus: Bring a specific tab to the foreground.\n"
    "- close: Close a specific tab (by target_id or tab_index).\n"
    "- snapshot: Get the active tab's title, URL, text extract, interactive elements, and "
    "dialog state.\n"
    "- screenshot: Capture a PNG/JPEG screenshot; the result holds a base64-encoded image.\n"
    "- navigate: Navigate the active (or specified) tab to a URL.\n"
    "- evaluate: Run a JavaScript expression in the active tab and return the result.\n"
    "- console: Collect browser console messages (optionally filtered by level).\n"
    "- pdf: Save the current page as a PDF, base64-encoded.\n"
    "- upload: Set files on a file input element.\n"
    "- dialog: Accept or dismiss a browser dialog (alert/confirm/prompt).\n"
    "- act: Execute a browser action of the kinds below. This is the unified action entry "
    "point.\n"
    "\n"
    "act sub-actions (request.kind):\n"
    "- click: Click an element by ref or selector. Supports doubleClick, button, modifiers.\n"
    "- clickCoords: Click at the given x,y coordinates on the page.\n"
    "- type: Fill text into an element by ref or selector. Supports submit (press Enter "
    "after).\n"
    "- press: Press a keyboard key.\n"
    "- hover: Hover over one element.\n"
    "- scrollIntoView: Scroll an element into view.\n"
    "- drag: Drag from one element to another.\n"
    "- select: Select options in a <select> element.\n"
    "- fill: Fill multiple form fields at once.\n"
    "- resize: Resize the browser viewport.\n"
    "- wait: Wait for a condition (timeMs, selector, url, loadState, textGone, fn).\n"
    "- evaluate: Execute JavaScript (same as top-level evaluate but via act).\n"
    "- close: Close the current tab.\n"
    "- batch: Execute multiple actions in sequence, one after another.\n"
    "\n"
    "Usage notes:\n"
    "- cdp_url defaults to http://127.0.0.1:9222 if not provided.\n"
    "- Use target_id to target a specific tab; use tab_index for tab by index.\n"
    "- For act, put the details in request: request={kind, ref/selector, ...}.\n"
    "- snapshot returns interactive elements with selectors for use in click/type/act.\n"
    "- screenshot returns a base64 image in data.image.\n"
    "- For multi-step automation, use snapshot to inspect, then act to interact.";

constexpr const char* kComputerUsage =
    "Controls the desktop GUI (Computer Use) on macOS and Windows. Requires Screen Recording "
    "(macOS) and Accessibility (macOS) / UI Automation (Windows).\n"
    "\n"
    "Use Browser for local web apps in Chrome (CDP); Computer for native apps, settings and "
    "cross-app flows.\n"
    "\n"
    "Workflow: get_state first → read elements[] (index, ref, role, title, bounds) → "
    "click/hover/set_value by index or ref.\n"
    "\n"
    "Supported actions:\n"
    "- status / permissions: Permissions, nut-js readiness, allowed_apps.\n"
    "- screenshot: Screen/region capture → image_base64.\n"
    "- list_apps: Running apps with UI.\n"
    "- get_state: Window info, flat elements[], hierarchical a11y_tree and an optional "
    "screenshot (for vision). Caches tree for index/ref.\n"
    "- click: By x,y OR index OR ref; button left/right/middle; double_click.\n"
    "- hover: Move to x,y or an element (index/ref).\n"
    "- perform_secondary_action: Right/middle-click at target "
    "(secondary_action: right_click/middle_click/double_click).\n"
    "- set_value: Set a control's value by index/ref; falls back to focus+type.\n"
    "- type / press_key / scroll / drag: Keyboard and mouse actions; index/ref supported where "
    "noted.\n"
    "\n"
    "App approval: first use of an app may ask the user to choose Always allow / Once / "
    "Deny.\n"
    "\n"
    "Usage notes:\n"
    "- Call get_state before index/ref actions if tree is missing.\n"
    "- elements truncated at ~120 items; prefer ref from latest get_state.";

}  // namespace

Json browser_tool_definition() {
  Json request = Json::object();
  request["kind"] = enum_property_schema(
      {"click", "clickCoords", "type", "press", "hover", "scrollIntoView", "drag", "select",
       "fill", "resize", "wait", "evaluate", "close", "batch"},
      "The kind of action to execute.");
  request["ref"] = string_property_schema("Element ref from snapshot for targeting.");
  request["selector"] = string_property_schema("CSS selector for targeting elements.");
  request["targetId"] = string_property_schema("CDP target ID of the tab.");
  request["doubleClick"] = boolean_property_schema("Whether to double-click.");
  request["button"] = string_property_schema("Mouse button (left, right, middle).");
  request["modifiers"] =
      string_array_property_schema("Keyboard modifiers (Shift, Control, Alt, Meta).");
  request["x"] = number_property_schema("X coordinate for clickCoords.");
  request["y"] = number_property_schema("Y coordinate for clickCoords.");
  request["text"] = string_property_schema("Text to type.");
  request["submit"] = boolean_property_schema("Whether to press Enter after typing.");
  request["slowly"] = boolean_property_schema("Whether to type slowly (character by character).");
  request["key"] = string_property_schema("Key to press (e.g. Enter, Tab, Escape).");
  request["delayMs"] = number_property_schema("Delay between key presses in milliseconds.");
  request["startRef"] = string_property_schema("Ref of the drag start element.");
  request["startSelector"] = string_property_schema("Selector of the drag start element.");
  request["endRef"] = string_property_schema("Ref of the drag end element.");
  request["endSelector"] = string_property_schema("Selector of the drag end element.");
  request["values"] = string_array_property_schema("Values to select in a <select> element.");
  Json field = Json::object();
  field["ref"] = string_property_schema("Element ref.");
  field["selector"] = string_property_schema("CSS selector.");
  field["value"] = string_property_schema("Value to fill.");
  request["fields"] =
      array_of(object_items(std::move(field)), "Form fields to fill (for fill kind).");
  request["width"] = number_property_schema("Viewport width for resize.");
  request["height"] = number_property_schema("Viewport height for resize.");
  request["timeMs"] = number_property_schema("Wait duration in milliseconds.");
  request["textGone"] = string_property_schema("Wait until this text disappears.");
  request["url"] = string_property_schema("Wait until URL matches.");
  request["loadState"] = enum_property_schema({"load", "domcontentloaded", "networkidle"},
                                              "Wait for a specific load state.");
  request["fn"] =
      string_property_schema("JavaScript function body to evaluate for wait condition.");
  request["timeoutMs"] = number_property_schema("Timeout in milliseconds for the action.");
  request["actions"] =
      array_of(object_items(Json()), "Array of sub-actions for batch kind.");
  request["stopOnError"] =
      boolean_property_schema("For batch: whether to stop on first error. Defaults to true.");

  Json properties = Json::object();
  properties["action"] = enum_property_schema(
      {"status", "doctor", "profiles", "tabs", "open", "focus", "close", "snapshot", "screenshot",
       "navigate", "evaluate", "console", "pdf", "upload", "dialog", "act", "click", "type"},
      "The browser action to perform.");
  properties["cdp_url"] =
      string_property_schema("CDP endpoint URL. Defaults to http://127.0.0.1:9222 if omitted.");
  properties["url"] = string_property_schema("Target URL for navigate/open actions.");
  properties["selector"] = string_property_schema("CSS selector for targeting elements.");
  properties["value"] = string_property_schema("Text value to type.");
  properties["expression"] = string_property_schema("JavaScript expression to evaluate.");
  properties["tab_id"] = string_property_schema("Optional tab ID to target (legacy).");
  properties["tab_index"] = number_property_schema("Optional tab index to target.");
  properties["target_id"] = string_property_schema("CDP target ID of the tab to target.");
  properties["max_chars"] =
      number_property_schema("Maximum characters for snapshot text. Defaults to 5000.");
  properties["full_page"] = boolean_property_schema("Whether to capture a full-page screenshot.");
  properties["image_type"] =
      enum_property_schema({"png", "jpeg"}, "Screenshot image format. Defaults to png.");
  properties["level"] =
      string_property_schema("Console message level filter (error, warning, log, info).");
  properties["paths"] = string_array_property_schema("File paths for upload action.");
  properties["accept"] =
      boolean_property_schema("For dialog action: true to accept, false to dismiss.");
  properties["prompt_text"] =
      string_property_schema("For dialog action: text to enter in a prompt dialog.");
  Json request_property = Json::object();
  request_property["type"] = "object";
  request_property["description"] =
      "For act action: the action request object with kind and parameters.";
  request_property["properties"] = std::move(request);
  request_property["required"] = {"kind"};
  properties["request"] = std::move(request_property);
  return tool_schema_object("Browser", kBrowserUsage,
                            tool_parameters_schema(std::move(properties), {"action"}));
}

Json computer_tool_definition() {
  Json properties = Json::object();
  properties["action"] = enum_property_schema(
      {"status", "permissions", "screenshot", "list_apps", "get_state", "click", "hover",
       "perform_secondary_action", "set_value", "type", "press_key", "scroll", "drag"},
      "The desktop action to perform.");
  properties["app_name"] = string_property_schema(
      "Target application name (get_state activates it; required for app approval).");
  properties["include_screenshot"] =
      boolean_property_schema("For get_state: include screenshot. Defaults to true.");
  properties["index"] = number_property_schema("Element index from last get_state elements[].");
  properties["ref"] =
      string_property_schema("Element ref from last get_state (usually same as index string).");
  properties["secondary_action"] = enum_property_schema(
      {"right_click", "middle_click", "double_click"}, "For perform_secondary_action.");
  properties["x"] = number_property_schema("X coordinate (alternative to index/ref).");
  properties["y"] = number_property_schema("Y coordinate (alternative to index/ref).");
  properties["from_x"] = number_property_schema("Drag start X.");
  properties["from_y"] = number_property_schema("Drag start Y.");
  properties["to_x"] = number_property_schema("Drag end X.");
  properties["to_y"] = number_property_schema("Drag end Y.");
  properties["from_ref"] = string_property_schema("Drag start element ref.");
  properties["to_ref"] = string_property_schema("Drag end element ref.");
  properties["from_index"] = number_property_schema("Drag start element index.");
  properties["to_index"] = number_property_schema("Drag end element index.");
  properties["text"] = string_property_schema("Text to type.");
  properties["value"] = string_property_schema("Text for type/set_value.");
  properties["slowly"] = boolean_property_schema("Type one character at a time.");
  properties["submit"] = boolean_property_schema("Press Enter after typing.");
  properties["key"] = string_property_schema("Key name for press_key (e.g. Enter, Tab, Escape).");
  properties["modifiers"] =
      string_array_property_schema("Modifier keys for press_key (e.g. Command, Shift).");
  properties["button"] = string_property_schema("Mouse button for click: left, right, middle.");
  properties["double_click"] = boolean_property_schema("Double-click at coordinates.");
  properties["direction"] =
      enum_property_schema({"up", "down", "left", "right"}, "Scroll direction.");
  properties["amount"] = number_property_schema("Scroll amount (lines). Defaults to 3.");
  Json region_properties = Json::object();
  region_properties["x"] = number_property_schema("Region X.");
  region_properties["y"] = number_property_schema("Region Y.");
  region_properties["width"] = number_property_schema("Region width.");
  region_properties["height"] = number_property_schema("Region height.");
  Json region = Json::object();
  region["type"] = "object";
  region["description"] = "Screen region {x, y, width, height} for screenshot.";
  region["properties"] = std::move(region_properties);
  properties["region"] = std::move(region);
  properties["image_type"] =
      enum_property_schema({"png", "jpeg"}, "Screenshot format. Defaults to png.");
  properties["display_id"] = string_property_schema("Optional display id for screenshot.");
  properties["width"] = number_property_schema("Optional capture width hint.");
  properties["height"] = number_property_schema("Optional capture height hint.");
  return tool_schema_object("Computer", kComputerUsage,
                            tool_parameters_schema(std::move(properties), {"action"}));
}

}  // namespace halcyra::agent_tools
