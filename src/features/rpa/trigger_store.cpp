#include "features/rpa/trigger_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "features/rpa/credentials.hpp"
#include "features/rpa/values.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using json::Json;

namespace {

const char* kind_name(PersistedTrigger::Kind kind) {
  switch (kind) {
    case PersistedTrigger::Kind::kInterval: return "interval";
    case PersistedTrigger::Kind::kCron: return "cron";
    case PersistedTrigger::Kind::kHotkey: return "hotkey";
    case PersistedTrigger::Kind::kWebhook: return "webhook";
  }
  return "interval";
}

Json encode(const PersistedTrigger& t) {
  Json out = Json::object();
  out["kind"] = kind_name(t.kind);
  out["workflow_id"] = t.workflow_id;
  switch (t.kind) {
    case PersistedTrigger::Kind::kInterval: out["seconds"] = t.seconds; break;
    case PersistedTrigger::Kind::kCron: out["expression"] = t.expression; break;
    case PersistedTrigger::Kind::kHotkey: out["keys"] = t.keys; break;
    case PersistedTrigger::Kind::kWebhook:
      out["port"] = t.port;
      out["token"] = t.token;
      break;
  }
  return out;
}

const Json& field(const Json& object, const char* name) {
  const Json* value = json::find_member(object, name);
  if (!value) throw std::runtime_error(std::string("missing field `") + name + "`");
  return *value;
}

std::string text_field(const Json& object, const char* name) {
  const Json& value = field(object, name);
  if (!value.is_string())
    throw std::runtime_error(std::string("invalid type for `") + name + "`, expected a string");
  return value.get<std::string>();
}

std::uint64_t whole_field(const Json& object, const char* name, std::uint64_t max) {
  const Json& value = field(object, name);
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
    throw std::runtime_error(std::string("invalid value for `") + name + "`");
  return value.get<std::uint64_t>();
}

PersistedTrigger decode(const Json& object) {
  if (!object.is_object()) throw std::runtime_error("invalid type: expected a trigger object");
  std::string kind = text_field(object, "kind");
  PersistedTrigger t;
  t.workflow_id = text_field(object, "workflow_id");
  if (kind == "interval") {
    t.kind = PersistedTrigger::Kind::kInterval;
    t.seconds = whole_field(object, "seconds", UINT64_MAX);
  } else if (kind == "cron") {
    t.kind = PersistedTrigger::Kind::kCron;
    t.expression = text_field(object, "expression");
  } else if (kind == "hotkey") {
    t.kind = PersistedTrigger::Kind::kHotkey;
    t.keys = text_field(object, "keys");
  } else if (kind == "webhook") {
    t.kind = PersistedTrigger::Kind::kWebhook;
    t.port = static_cast<std::uint16_t>(whole_field(object, "port", 65535));
    t.token = text_field(object, "token");
  } else {
    throw std::runtime_error("unknown variant `" + kind +
                             "`, expected one of `interval`, `cron`, `hotkey`, `webhook`");
  }
  return t;
}

// The framework's reader: its texts give the line and column, a member given twice fails.
Json parse_strict(const std::string& text) { return json::parse(text); }

bool collides(const PersistedTrigger& a, const PersistedTrigger& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == PersistedTrigger::Kind::kHotkey)
    return util::to_ascii_lower(a.keys) == util::to_ascii_lower(b.keys);
  return a.workflow_id == b.workflow_id;
}

}  // namespace

std::string rpa_trigger_id(const PersistedTrigger& t) {
  std::string id = std::string(kind_name(t.kind)) + ":";
  return id + (t.kind == PersistedTrigger::Kind::kHotkey ? t.keys : t.workflow_id);
}

fs::path rpa_triggers_dir(const app::App& app) {
  fs::path folder = app.paths().data_dir() / "rpa";
  std::error_code error;
  app::create_private_folder(folder);
  fs::create_directories(folder, error);
  if (error) throw util::Error("创建触发器配置目录失败：" + error.message());
  return folder / "triggers.json";
}

std::vector<PersistedTrigger> rpa_load_triggers(const app::App& app) {
  fs::path path = rpa_triggers_dir(app);
  std::error_code error;
  if (!fs::exists(path, error) || error) return {};
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception& e) {
    throw util::Error(std::string("读取触发器配置失败：") + app::failure_text(e));
  }
  if (!util::is_valid_utf8(text))
    throw util::Error("读取触发器配置失败：stream did not contain valid UTF-8");
  std::vector<PersistedTrigger> out;
  try {
    Json list = parse_strict(text);
    if (!list.is_array()) throw std::runtime_error("invalid type: expected a sequence");
    for (const Json& item : list) out.push_back(decode(item));
  } catch (const std::exception& e) {
    throw util::Error(std::string("触发器配置格式错误：") + app::failure_text(e));
  }
  return out;
}

void rpa_save_triggers(const app::App& app, const std::vector<PersistedTrigger>& triggers) {
  fs::path path = rpa_triggers_dir(app);
  Json list = Json::array();
  for (const auto& t : triggers) list.push_back(encode(t));
  std::string text = json::dump_pretty(list);
  try {
    util::replace_file_atomically(path, text, true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("保存触发器配置失败：") + e.what());
  }
}

void rpa_trigger_add(app::App& app, const PersistedTrigger& trigger) {
  std::lock_guard lock(RpaTriggerServices::of(app).store_lock());
  std::vector<PersistedTrigger> triggers = rpa_load_triggers(app);
  std::erase_if(triggers, [&](const PersistedTrigger& t) { return collides(t, trigger); });
  triggers.push_back(trigger);
  rpa_save_triggers(app, triggers);
}

PersistedTrigger rpa_trigger_resolved(app::App& app, const PersistedTrigger& trigger) {
  auto resolve = [&](std::string& text) {
    if (text.find("{{credential:") == std::string::npos) return;
    auto& credentials = RpaCredentials::of(app);
    text = substitute_credentials(
        text, [&](const std::string& name) { return credentials.read_secret(name); });
  };
  PersistedTrigger out = trigger;
  resolve(out.workflow_id);
  resolve(out.expression);
  resolve(out.keys);
  if (out.token.find("{{credential:") != std::string::npos) {
    resolve(out.token);
    // The webhook node arms the token trimmed, and records it masked in that form.
    out.token = std::string(util::trim_unicode(out.token));
  }
  return out;
}

void rpa_delete_trigger(app::App& app, const std::string& id) {
  std::lock_guard lock(RpaTriggerServices::of(app).store_lock());
  std::vector<PersistedTrigger> triggers = rpa_load_triggers(app);
  auto found = std::find_if(triggers.begin(), triggers.end(),
                            [&](const PersistedTrigger& t) { return rpa_trigger_id(t) == id; });
  if (found == triggers.end()) throw util::Error("触发器不存在");
  if (auto runtime = RpaTriggerServices::of(app).runtime()) {
    PersistedTrigger running = *found;
    try {
      running = rpa_trigger_resolved(app, *found);
    } catch (const util::Error&) {
      // A credential gone since: what runs is stopped by the names it has.
    }
    runtime->disarm(app, running);
  }
  triggers = rpa_load_triggers(app);
  std::erase_if(triggers, [&](const PersistedTrigger& t) { return rpa_trigger_id(t) == id; });
  rpa_save_triggers(app, triggers);
}

RpaTriggerServices& RpaTriggerServices::of(app::App& app) {
  return app.state_or_make<RpaTriggerServices>();
}

void RpaTriggerServices::install(std::shared_ptr<RpaTriggerRuntime> runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = std::move(runtime);
}

std::shared_ptr<RpaTriggerRuntime> RpaTriggerServices::runtime() {
  std::lock_guard lock(mutex_);
  return runtime_;
}

std::shared_ptr<RpaTriggerRuntime> RpaTriggerServices::required() {
  auto current = runtime();
  if (!current) throw util::Error("触发器服务在此版本中尚未提供");
  return current;
}

}  // namespace halcyra::rpa
