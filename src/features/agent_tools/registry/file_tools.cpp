// Definitions of the seven file tools: Read, Write, Edit, ListDir, Glob, Grep, DeleteFile.
// The usage texts are the model's only documentation of the tools; their wording is part of
// what the model is told.
#include "features/agent_tools/registry/definitions.hpp"
#include "features/agent_tools/registry/schema.hpp"

namespace halcyra::agent_tools {

using json::Json;

namespace {

constexpr const char* kReadUsage =
    "Reads a file from the local filesystem. You can access any file directly by using this "
    "tool.\n"
    "Assume this tool is able to read all files on the machine. If the User provides a path to "
    "a file assume that path is valid. It is okay to read a file that does not exist, in which "
    "case an "
    "error will be returned.\n"
    "\n"
    "Usage:\n"
    "- The file_path parameter must be an absolute path, not a relative path.\n"
    "- You can optionally specify a line offset and a limit (in lines), but it is recommended to "
    "read the whole file when the file is small enough.\n"
    "- When you already know which part of the file you need, only read that part. This can be "
    "important for larger files.\n"
    "- Before calling Edit, use Read on that exact file_path; a full read is best for small "
    "files, and offset/limit is acceptable for large files when only a target region is "
    "needed.\n"
    "- When you know the target file, use this tool instead of shell commands such as cat, "
    "head, or tail.\n"
    "- This tool can only read files, not directories. To read a directory, use a directory "
    "listing tool or an ls command.\n"
    "- This tool may also read images and PDFs when supported by the environment.";

constexpr const char* kWriteUsage =
    "Writes a file to the local filesystem.\n"
    "\n"
    "Usage:\n"
    "- This tool will overwrite the existing file if there is one at the provided path.\n"
    "- If this is an existing file, you MUST use the Read tool first to read the file's "
    "current contents.\n"
    "- Prefer the Edit tool for modifying existing files because it only sends the diff; use "
    "Write only for brand new files or complete rewrites.\n"
    "- NEVER create documentation files (*.md) or README files unless explicitly requested by "
    "the User.";

constexpr const char* kEditUsage =
    "Performs exact string replacements in files.\n"
    "\n"
    "Usage:\n"
    "- Before every Edit on an existing file you MUST first call Read on the same file_path in "
    "the current session. Do not edit based on Grep, Glob, ListDir, prior conversation text, or "
    "memory of the file.\n"
    "- If Edit returns that the file has not been read, your very next call for that file must be "
    "Read, not another Edit.\n"
    "- A Read call with offset or limit is enough to unlock editing. For large files, use "
    "offset/limit and include enough surrounding context in old_string for a unique match.\n"
    "- When taking text from Read output, preserve the exact indentation and match only the "
    "real file content, never any line-number prefix.\n"
    "- Do not call Edit when old_string and new_string are identical. If the file already "
    "contains the desired text, move on to the next planned change instead.\n"
    "- ALWAYS prefer editing existing files in the codebase. NEVER write new files unless "
    "explicitly required.\n"
    "- The edit will FAIL if old_string is not unique in the file. Provide a larger string "
    "with more of the surrounding context to make it unique, or set replace_all=true only when "
    "every "
    "matching occurrence should change.\n"
    "- After that error, do not retry the same non-unique old_string with replace_all=false; "
    "either expand old_string to one location or use replace_all=true for intentional global "
    "replacements.\n"
    "- Use replace_all=true for replacing and renaming strings across the file when every "
    "instance in the file should change.";

constexpr const char* kListDirUsage =
    "Lists files and directories for a given absolute path.\n"
    "\n"
    "Usage:\n"
    "- Use this tool when you need the immediate contents of a specific directory, one level "
    "deep.\n"
    "- Prefer Glob when searching by file name pattern and Grep when searching by file content.\n"
    "- Do not use it as a broad substitute for repository exploration when a narrower, "
    "more focused tool would answer it faster.";

constexpr const char* kGlobUsage =
    "Fast file pattern matching tool that works with any codebase size.\n"
    "- Supports glob patterns such as \"**/*.js\" or \"src/**/*.ts\".\n"
    "- Returns matching file paths sorted by modification time.\n"
    "- The path parameter is optional; omitting it searches from the current workspace.\n"
    "- Use this tool to find files by name patterns.";

constexpr const char* kGrepUsage =
    "A powerful search tool built on ripgrep.\n"
    "\n"
    "Usage:\n"
    "- ALWAYS use Grep for search tasks. NEVER invoke grep or rg as a Bash command.\n"
    "- Supports full regex syntax.\n"
    "- Filter the searched files with the glob parameter or type parameter.\n"
    "- Output modes: content shows matching lines, files_with_matches shows matching file "
    "paths, count shows match counts.\n"
    "- Grep with output_mode=content records a verifiable file context for later Edit calls, "
    "but only for files whose matching lines are returned to you.\n"
    "- For open-ended searches that need several rounds, escalate only when the current result "
    "does not narrow the target enough.\n"
    "- Pattern syntax uses ripgrep, not grep.\n"
    "- Cross-line patterns need multiline matching explicitly.";

constexpr const char* kDeleteFileUsage =
    "Deletes a file at the specified path.\n"
    "\n"
    "Usage:\n"
    "- Treat this as a potentially destructive operation.\n"
    "- Make sure the file is truly no longer needed before you go on to delete it.\n"
    "- Prefer deleting only when the change is intentional and narrowly scoped.\n"
    "- Give a brief explanation so that the deletion is auditable in the tool history.";

}  // namespace

Json read_tool_definition() {
  Json properties = Json::object();
  properties["file_path"] = string_property_schema("The absolute path to the file to read.");
  properties["offset"] = number_property_schema("Optional line offset for targeted reads.");
  properties["limit"] = number_property_schema("Optional line count to read.");
  properties["pages"] =
      string_property_schema("Optional PDF page range such as \"1-5\", \"3\", or \"10-20\".");
  return tool_schema_object("Read", kReadUsage,
                            tool_parameters_schema(std::move(properties), {"file_path"}));
}

Json write_tool_definition() {
  Json properties = Json::object();
  properties["file_path"] = string_property_schema("The absolute path to the file to write.");
  properties["content"] = string_property_schema("The full content to write into the file.");
  return tool_schema_object(
      "Write", kWriteUsage,
      tool_parameters_schema(std::move(properties), {"file_path", "content"}));
}

Json edit_tool_definition() {
  Json properties = Json::object();
  properties["file_path"] = string_property_schema("The absolute path to the file to modify.");
  properties["old_string"] = string_property_schema(
      "The exact text to replace. Must be unique unless replace_all is true; include enough "
      "surrounding context for a single-location edit.");
  properties["new_string"] = string_property_schema("The replacement text.");
  properties["replace_all"] = boolean_property_schema(
      "Set to true only when every occurrence of old_string should be replaced. Defaults to "
      "false.");
  return tool_schema_object(
      "Edit", kEditUsage,
      tool_parameters_schema(std::move(properties), {"file_path", "old_string", "new_string"}));
}

Json list_dir_tool_definition() {
  Json properties = Json::object();
  properties["file_path"] = string_property_schema("The absolute directory path to list.");
  return tool_schema_object("ListDir", kListDirUsage,
                            tool_parameters_schema(std::move(properties), {"file_path"}));
}

Json glob_tool_definition() {
  Json properties = Json::object();
  properties["pattern"] = string_property_schema("The glob pattern to match files against.");
  properties["path"] = string_property_schema(
      "Optional directory to search in. Omit it to use the current workspace.");
  return tool_schema_object("Glob", kGlobUsage,
                            tool_parameters_schema(std::move(properties), {"pattern"}));
}

Json grep_tool_definition() {
  Json properties = Json::object();
  properties["pattern"] = string_property_schema("The regular expression pattern to search for.");
  properties["path"] = string_property_schema("Optional file or directory path to search in.");
  properties["glob"] = string_property_schema("Optional glob filter such as `*.js` or `*.ts`.");
  properties["output_mode"] = enum_property_schema(
      {"content", "files_with_matches", "count"},
      "Choose whether to return matching lines, matching files, or match counts.");
  properties["-B"] = number_property_schema("Optional number of lines to show before each match.");
  properties["-A"] = number_property_schema("Optional number of lines to show after each match.");
  properties["-C"] =
      number_property_schema("Optional number of lines to show before and after each match.");
  properties["-n"] = boolean_property_schema("Whether to include line numbers in content output.");
  properties["-i"] = boolean_property_schema("Whether to search case-insensitively.");
  properties["type"] =
      string_property_schema("Optional ripgrep file type such as `rust`, `js`, or `py`.");
  properties["head_limit"] = number_property_schema("Optional output limit.");
  properties["multiline"] = boolean_property_schema("Whether to enable multiline matching.");
  return tool_schema_object("Grep", kGrepUsage,
                            tool_parameters_schema(std::move(properties), {"pattern"}));
}

Json delete_file_tool_definition() {
  Json properties = Json::object();
  properties["explanation"] =
      string_property_schema("A one-sentence explanation of why the deletion is needed.");
  properties["file_path"] = string_property_schema("The absolute path of the file to delete.");
  return tool_schema_object("DeleteFile", kDeleteFileUsage,
                            tool_parameters_schema(std::move(properties), {"file_path"}));
}

}  // namespace halcyra::agent_tools
