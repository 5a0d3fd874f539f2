#include "features/office/word_to_html.hpp"

#include <system_error>

#include "app/out_of_memory.hpp"
#include "features/office/files.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/start_failure.hpp"
#include "util/files_open.hpp"
#include "util/text.hpp"

namespace halcyra::office {

namespace {

// Run by node: converts the file named by the first argument after the script and writes one
// JSON object, without a line break, to standard output. Pictures become data URLs.
constexpr const char* kMammothScript = R"JS(const mammoth = require("mammoth");
const filePath = process.argv[1];
const convertImage = mammoth.images.imgElement(function (image) {
  return image.read("base64").then(function (data) {
    return { src: "data:" + image.contentType + ";base64," + data };
  });
});
mammoth.convertToHtml({ path: filePath }, { includeDefaultStyleMap: true, convertImage: convertImage })
  .then(function (result) {
    process.stdout.write(JSON.stringify({ success: true, content: result.value, warnings: result.messages || [] }));
  })
  .catch(function (error) {
    process.stdout.write(JSON.stringify({ success: false, error: error && error.message ? error.message : String(error) }));
  });
)JS";

DocxHtmlResult failure(std::string text) {
  DocxHtmlResult result;
  result.error = std::move(text);
  return result;
}

std::string trimmed_text(std::string_view bytes) {
  return std::string(util::trim_unicode(util::to_valid_utf8(bytes)));
}

}  // namespace

DocxHtmlResult docx_html_result_from_output(std::string_view stdout_bytes,
                                            std::string_view stderr_bytes) {
  std::string out = trimmed_text(stdout_bytes);
  if (out.empty()) {
    std::string err = trimmed_text(stderr_bytes);
    return failure(err.empty() ? "docx 转换失败" : err);
  }
  json::Json reply;
  try {
    reply = json::parse(out);
  } catch (const std::exception& e) {
    return failure(std::string("解析 mammoth 输出失败: ") + app::failure_text(e));
  }
  const json::Json* success = reply.is_object() ? json::find_member(reply, "success") : nullptr;
  if (success && success->is_boolean() && success->get<bool>()) {
    DocxHtmlResult result;
    result.success = true;
    if (const json::Json* content = json::find_member(reply, "content");
        content && content->is_string())
      result.content = content->get<std::string>();
    if (const json::Json* warnings = json::find_member(reply, "warnings");
        warnings && warnings->is_array())
      result.warnings = std::vector<json::Json>(warnings->begin(), warnings->end());
    return result;
  }
  const json::Json* error = reply.is_object() ? json::find_member(reply, "error") : nullptr;
  return failure(error && error->is_string() ? error->get<std::string>() : "docx 转换失败");
}

DocxHtmlResult rpa_docx_to_html(std::string_view file_path, std::chrono::milliseconds time_limit) {
  std::string path = office_named_path(file_path);
  if (path.empty()) return failure("filePath 不能为空");
  // A named pipe, a socket or a device is refused before node starts: mammoth would wait on
  // a pipe nobody writes.
  try {
    util::refuse_special_file(path);
  } catch (const util::FileError& e) {
    return failure(e.what());
  }
  platform::ChildOptions options;
  // "--" keeps a path that starts with "-" from being read as one of node's own options.
  options.argv = {"node", "-e", kMammothScript, "--", path};
  platform::ChildResult run;
  try {
    run = platform::run_child_to_end(std::move(options), std::nullopt, time_limit);
  } catch (const std::system_error& e) {
    return failure("启动 node 失败: " + e.code().message());
  }
  DocxHtmlResult result = docx_html_result_from_output(run.stdout_bytes, run.stderr_bytes);
  if (run.timed_out && !result.success)
    result.error = "docx 转换失败，" + platform::time_limit_failure_text(time_limit, run.stderr_bytes,
                                                                        run.stdout_bytes);
  return result;
}

}  // namespace halcyra::office
