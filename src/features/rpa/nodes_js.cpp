// jsScript: the script runs in the JavaScript module (js_module.cpp, loaded on first use) on
// the blocking pool, sees the run's variables as `vars`, and is ended by the run's stop and by
// the node's time limit through the engine's interrupt.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "app/out_of_memory.hpp"
#include "features/rpa/js_module.hpp"
#include "features/rpa/node_offload.hpp"
#include "features/rpa/node_results.hpp"
#include "features/rpa/nodes_script.hpp"
#include "features/rpa/params.hpp"
#include "features/rpa/values.hpp"
#include "platform/libraries/own_module.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

using json::Json;

namespace {

constexpr const char* kModuleFile = "libhalcyra_rpa_js.so";

HalcyraJsRun js_run() {
#ifdef HALCYRA_RPA_JS_BUILD_DIR
  constexpr const char* build_dir = HALCYRA_RPA_JS_BUILD_DIR;
#else
  constexpr const char* build_dir = nullptr;
#endif
  static const platform::OwnModuleSymbols found(kModuleFile, build_dir, {HALCYRA_JS_RUN_NAME},
                                                "JavaScript", "JavaScript support is unavailable");
  if (!found.loaded()) throw util::Error("脚本初始化失败：" + found.failure());
  return reinterpret_cast<HalcyraJsRun>(found.at(0));
}

std::string take(char* text) {
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

struct Watch {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<int> reason{0};  // 1 stopped, 2 out of time
  static int keep_going(void* context) {
    auto* self = static_cast<Watch*>(context);
    if (self->stop.stop_requested()) self->reason = 1;
    else if (std::chrono::steady_clock::now() >= self->deadline) self->reason = 2;
    return self->reason == 0;
  }
};

// A secret as the inside of a script's string literal, right between "", '' or `` alike: the
// quotes, the backslash, "$" (a template's "${"), line ends, U+2028, U+2029 and the other
// control characters escaped, each escape one that JSON reads too (so the run's mask finds the
// secret in a script text quoted back).
std::string js_string_content(const std::string& secret) {
  std::string out;
  out.reserve(secret.size() + 8);
  for (std::size_t pos = 0; pos < secret.size();) {
    char32_t c = util::decode_utf8(secret, pos);
    switch (c) {
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || c == U'\'' || c == U'`' || c == U'$' || c == 0x2028 ||
        c == 0x2029) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
      continue;
    }
    util::append_utf8(out, c);
  }
  return out;
}

struct ScriptResult {
  Json value;
  Json vars;
};

}  // namespace

RpaNodeOutput rpa_js_script_node(RpaExecutionContext& context, const RpaNode& node) {
  // A credential is written inside a string literal of the script ("{{credential:NAME}}").
  std::string script =
      rpa_required_text_param(context, node, "script", "脚本代码", js_string_content);
  Json vars = Json::object();
  for (const auto& [name, value] : context.variables) vars[name] = value;
  std::string prelude = "var vars = " + json::dump(vars) + ";";
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t limit_ms;
  if (context.node_deadline) {
    deadline = *context.node_deadline;
    limit_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  } else {
    double ms = rpa_number_param(context, node, "timeoutMs", 30000);
    limit_ms =
        static_cast<std::uint64_t>(std::clamp(std::isnan(ms) ? 1000.0 : ms, 1000.0, 3600000.0));
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  }
  std::stop_token stop = context.node_stop_token();
  ScriptResult result = rpa_run_blocking(context, [=] {
    HalcyraJsRun run = js_run();
    Watch watch{stop, deadline};
    char *value = nullptr, *vars_text = nullptr, *error = nullptr;
    int code = run(prelude.c_str(), script.c_str(), &Watch::keep_going, &watch, &value, &vars_text,
                   &error);
    std::string value_json = take(value), vars_json = take(vars_text), failure = take(error);
    if (code == 2 && watch.reason == 1) throw util::Error("脚本执行失败：" + std::string(kRpaStopped));
    if (code == 2 && watch.reason == 2)
      throw util::Error("脚本执行失败：脚本运行超过 " + std::to_string(limit_ms) + " 毫秒");
    if (code == 1) throw util::Error("脚本初始化失败：" + failure);
    if (code == 2) throw util::Error("脚本执行失败：" + failure);
    if (code == 3) throw util::Error("脚本返回值无法转换：" + failure);
    if (code == 4) throw util::Error("读取脚本变量失败：" + failure);
    ScriptResult out;
    try {
      out.value = json::parse(value_json);
    } catch (const std::exception& e) {
      throw util::Error(std::string("脚本返回值无法转换：") + app::failure_text(e));
    }
    try {
      out.vars = vars_json.empty() ? Json() : json::parse(vars_json);
    } catch (const std::exception&) {
      out.vars = Json();
    }
    return out;
  });
  if (result.vars.is_object())
    for (auto it = result.vars.begin(); it != result.vars.end(); ++it)
      rpa_set_variable(context.variables, it.key(), it.value());
  return rpa_write_output(context, node, std::move(result.value));
}

}  // namespace halcyra::rpa
