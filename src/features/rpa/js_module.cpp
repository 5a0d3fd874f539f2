// jsScript's engine: SpiderMonkey, one context per run on the calling thread, with an
// interrupt callback that a watchdog thread triggers every 20 ms so the caller can end a
// script (stop, time limit) even inside an endless loop.
#include <jsapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/SourceText.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "features/rpa/js_module.hpp"

namespace {

char* copy(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

struct RunState {
  HalcyraJsKeepGoing keep_going;
  void* context;
};

bool on_interrupt(JSContext* cx) {
  auto* state = static_cast<RunState*>(JS_GetContextPrivate(cx));
  return !state || state->keep_going(state->context) != 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// JSON text from UTF-16 pieces; a lone surrogate becomes U+FFFD.
struct Utf16Sink {
  std::string text;
  char16_t pending = 0;
  static bool write(const char16_t* buf, uint32_t len, void* data) {
    auto* self = static_cast<Utf16Sink*>(data);
    for (uint32_t i = 0; i < len; ++i) self->take(buf[i]);
    return true;
  }
  void take(char16_t unit) {
    if (pending) {
      if (unit >= 0xDC00 && unit < 0xE000) {
        append_utf8(text, 0x10000 + ((char32_t(pending) - 0xD800) << 10) + (unit - 0xDC00));
        pending = 0;
        return;
      }
      append_utf8(text, 0xFFFD);
      pending = 0;
    }
    if (unit >= 0xD800 && unit < 0xDC00) pending = unit;
    else if (unit >= 0xDC00 && unit < 0xE000) append_utf8(text, 0xFFFD);
    else append_utf8(text, unit);
  }
  std::string finish() {
    if (pending) append_utf8(text, 0xFFFD);
    pending = 0;
    return text;
  }
};

// The pending exception's text ("" when the script was ended by the interrupt).
std::string pending_error(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return "";
  JS::ExceptionStack stack(cx);
  if (!JS::StealPendingExceptionStack(cx, &stack)) return "unknown error";
  JS::ErrorReportBuilder report(cx);
  if (!report.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) return "unknown error";
  const char* text = report.toStringResult().c_str();
  std::string out = text ? text : "unknown error";
  if (JSErrorReport* r = report.report(); r && r->lineno > 0)
    out += " (line " + std::to_string(r->lineno) + ")";
  return out;
}

bool evaluate(JSContext* cx, const char* source, const char* name, JS::MutableHandleValue result) {
  JS::CompileOptions options(cx);
  options.setFileAndLine(name, 1);
  JS::SourceText<mozilla::Utf8Unit> text;
  if (!text.init(cx, source, std::strlen(source), JS::SourceOwnership::Borrowed)) return false;
  return JS::Evaluate(cx, options, text, result);
}

// JSON text of a value; none (with an exception pending or not) when it has no JSON form.
bool to_json(JSContext* cx, JS::HandleValue value, std::string& out, bool& undefined) {
  JS::RootedValue copy(cx, value);
  Utf16Sink sink;
  if (!JS_Stringify(cx, &copy, nullptr, JS::NullHandleValue, &Utf16Sink::write, &sink))
    return false;
  out = sink.finish();
  undefined = out.empty();
  return true;
}

JSClass global_class = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

int run(const char* prelude, const char* script, HalcyraJsKeepGoing keep_going, void* context,
        char** value_out, char** vars_out, char** error) {
  static std::once_flag initialised;
  static bool engine_ready = false;
  std::call_once(initialised, [] {
    engine_ready = JS_Init();
    // The engine's own statics must not outlive it: shut it down before they are destroyed.
    if (engine_ready) std::atexit([] { JS_ShutDown(); });
  });
  if (!engine_ready) {
    *error = copy("the JavaScript engine could not start");
    return 1;
  }
  JSContext* cx = JS_NewContext(64u * 1024 * 1024);
  if (!cx || !JS::InitSelfHostedCode(cx)) {
    if (cx) JS_DestroyContext(cx);
    *error = copy("the JavaScript engine could not start");
    return 1;
  }
  RunState state{keep_going, context};
  JS_SetContextPrivate(cx, &state);
  JS_AddInterruptCallback(cx, on_interrupt);
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!done.load()) JS_RequestInterruptCallback(cx);
    }
  });
  int code = 0;
  {
    JS::RealmOptions realm;
    JS::RootedObject global(
        cx, JS_NewGlobalObject(cx, &global_class, nullptr, JS::FireOnNewGlobalHook, realm));
    if (!global) {
      code = 1;
      *error = copy("no global object");
    } else {
      JSAutoRealm in_realm(cx, global);
      JS::RootedValue ignored(cx), completion(cx), vars(cx);
      std::string value_text, vars_text;
      bool undefined = false;
      if (!evaluate(cx, prelude, "prelude", &ignored)) {
        code = 1;
        *error = copy(pending_error(cx));
      } else if (!evaluate(cx, script, "script", &completion)) {
        code = 2;
        *error = copy(pending_error(cx));
      } else if (!to_json(cx, completion, value_text, undefined)) {
        code = 3;
        *error = copy(pending_error(cx));
      } else if (undefined && !completion.isUndefined()) {
        code = 3;
        *error = copy("the value has no JSON form");
      } else if (!evaluate(cx, "JSON.stringify(vars)", "vars", &vars)) {
        code = 4;
        *error = copy(pending_error(cx));
      } else {
        *value_out = copy(undefined ? std::string("null") : value_text);
        if (vars.isString()) {
          JS::RootedString text(cx, vars.toString());
          JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, text);
          if (!utf8) {
            code = 4;
            *error = copy(pending_error(cx));
          } else {
            *vars_out = copy(utf8.get());
          }
        }
      }
    }
  }
  done.store(true);
  watchdog.join();
  JS_SetContextPrivate(cx, nullptr);
  JS_DestroyContext(cx);
  return code;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int halcyra_js_run_v1(
    const char* prelude, const char* script, HalcyraJsKeepGoing keep_going, void* context,
    char** value, char** vars, char** error) {
  *value = *vars = *error = nullptr;
  return run(prelude, script, keep_going, context, value, vars, error);
}
