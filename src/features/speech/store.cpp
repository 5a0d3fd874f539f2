#include "features/speech/store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/setup.hpp"
#include "db/connection.hpp"
#include "db/errors.hpp"
#include "app/resource_dir.hpp"
#include "platform/process/child_process.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::speech {
namespace {

namespace fs = std::filesystem;

constexpr auto kFfmpegProbeLimit = std::chrono::seconds(10);

// Runs a statement group; SQLite's failure becomes the store's prefixed text.
template <class F>
auto prefixed(const char* prefix, F&& work) {
  try {
    return work();
  } catch (const db::SqliteError& e) {
    throw util::Error(std::string(prefix) + e.what());
  }
}

const char* table_of(ModelKind kind) {
  return kind == ModelKind::Voice ? "voice_models" : "translation_models";
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string trimmed(const std::string& text) { return std::string(util::trim_unicode(text)); }

}  // namespace

std::optional<VoiceConfigRecord> voice_config_get(db::Connection& db) {
  auto statement = prefixed("prepare: ", [&] {
    return db.prepare(
        "SELECT id, name, command_path, updated_at FROM voice_configs ORDER BY id ASC LIMIT 1");
  });
  return prefixed("row error: ", [&] {
    return statement.query_optional([](const db::Row& row) {
      if (row.is_null(1))
        throw db::SqliteError(0, "Invalid column type Null at index: 1, name: name");
      return VoiceConfigRecord{row.get<std::int64_t>(0), row.get<std::string>(1),
                               row.get<std::string>(2), row.get<std::optional<std::string>>(3)};
    });
  });
}

void update_voice_config_row(db::Connection& db, const std::string& name,
                             const std::string& command_path) {
  prefixed("update voice_configs: ", [&] {
    db.execute(
        "UPDATE voice_configs SET name = ?1, command_path = ?2, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = (SELECT MIN(id) FROM voice_configs)",
        name, command_path);
  });
}

std::optional<VoiceModelRecord> voice_model_repo_get(db::Connection& db) {
  auto statement = prefixed("prepare: ", [&] {
    return db.prepare(
        "SELECT id, repo_id, variant, local_dir, prompt_content_id, ai_model_id, enable_llm, "
        "is_downloaded, updated_at FROM voice_models WHERE repo_id = ?1 "
        "ORDER BY updated_at DESC, id DESC LIMIT 1");
  });
  prefixed("query: ", [&] { statement.bind_all(std::string(kVoiceRepoId)); });
  auto found = prefixed("row error: ", [&] {
    return statement.query_optional([](const db::Row& row) {
      return VoiceModelRecord{row.get<std::int64_t>(0),
                              row.get<std::string>(1),
                              row.get<std::string>(2),
                              row.get<std::string>(3),
                              row.get<std::optional<std::int64_t>>(4),
                              row.get<std::optional<std::string>>(5),
                              row.get<int>(6) != 0,
                              row.get<int>(7) != 0,
                              row.get<std::optional<std::string>>(8)};
    });
  });
  if (!found || !found->is_downloaded) return std::nullopt;
  fs::path dir = found->local_dir;
  std::error_code ec;
  bool present = false;
  if (!found->local_dir.empty() && fs::is_directory(dir, ec)) {
    std::vector<fs::path> candidates;
    std::string variant = trimmed(found->variant);
    if (variant.size() >= 5 && variant.ends_with(".onnx")) candidates.push_back(dir / variant);
    candidates.push_back(dir / "model.int8.onnx");
    candidates.push_back(dir / "model_quant.onnx");
    bool model = false;
    for (const auto& candidate : candidates) model = model || is_file(candidate);
    present = model && (is_file(dir / "tokens.txt") || is_file(dir / "tokens.json"));
  }
  if (present) return found;
  try {
    db.execute(
        "UPDATE voice_models SET is_downloaded = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
        found->id);
  } catch (const db::SqliteError&) {
    // The row stays marked; the next read finds the files missing again.
  }
  return std::nullopt;
}

void set_voice_model_pipeline_config(db::Connection& db, std::optional<std::int64_t> prompt,
                                     std::optional<std::string> ai_model, bool enable_llm) {
  auto installed = voice_model_repo_get(db);
  if (!installed) throw util::Error("未找到已安装的语音模型记录");
  prefixed("set_voice_model_pipeline_config: ", [&] {
    db.execute(
        "UPDATE voice_models SET prompt_content_id = ?1, ai_model_id = ?2, enable_llm = ?3, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?4",
        prompt, ai_model, enable_llm, installed->id);
  });
}

fs::path translation_model_file_path(const TranslationModelRecord& record) {
  return fs::path(record.local_dir) / trimmed(record.variant);
}

std::optional<TranslationModelRecord> translation_model_repo_get(db::Connection& db) {
  auto statement = prefixed("prepare: ", [&] {
    return db.prepare_cached(
        "SELECT id, repo_id, variant, local_dir, default_target_lang, is_downloaded, updated_at "
        "FROM translation_models WHERE repo_id = ?1 ORDER BY updated_at DESC, id DESC LIMIT 1");
  });
  prefixed("query: ", [&] { statement->bind_all(std::string(kTranslationRepoId)); });
  auto found = prefixed("row error: ", [&] {
    return statement->query_optional([](const db::Row& row) {
      return TranslationModelRecord{row.get<std::int64_t>(0),       row.get<std::string>(1),
                                    row.get<std::string>(2),        row.get<std::string>(3),
                                    row.get<std::string>(4),        row.get<int>(5) != 0,
                                    row.get<std::optional<std::string>>(6)};
    });
  });
  if (!found || !found->is_downloaded) return std::nullopt;
  std::error_code ec;
  fs::path file = translation_model_file_path(*found);
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 0 && !ec) return found;
  try {
    db.execute(
        "UPDATE translation_models SET is_downloaded = 0, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?1",
        found->id);
  } catch (const db::SqliteError&) {
  }
  return std::nullopt;
}

void set_default_target_lang(db::Connection& db, const std::string& target_lang) {
  auto installed = translation_model_repo_get(db);
  if (!installed) throw util::Error("未找到已安装的翻译模型记录");
  prefixed("set_default_target_lang: ", [&] {
    db.execute(
        "UPDATE translation_models SET default_target_lang = ?1, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?2",
        trimmed(target_lang), installed->id);
  });
}

void set_installed_model(db::Connection& db, ModelKind kind, const std::string& repo_id,
                         const std::string& variant, const std::string& local_dir,
                         bool is_downloaded) {
  std::string table = table_of(kind);
  prefixed("delete old: ", [&] {
    db.execute("DELETE FROM " + table + " WHERE repo_id = ?1 AND variant != ?2", repo_id, variant);
  });
  prefixed("set_installed_model: ", [&] {
    db.execute("INSERT INTO " + table +
                   "(repo_id, variant, local_dir, is_downloaded, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, CURRENT_TIMESTAMP) "
                   "ON CONFLICT(repo_id, variant) DO UPDATE SET local_dir=excluded.local_dir, "
                   "is_downloaded=excluded.is_downloaded, updated_at=CURRENT_TIMESTAMP",
               repo_id, variant, local_dir, is_downloaded);
  });
}

void set_install_dir_only(db::Connection& db, ModelKind kind, const std::string& repo_id,
                          const std::string& variant, const std::string& local_dir) {
  prefixed("set_install_dir_only: ", [&] {
    db.execute(std::string("INSERT INTO ") + table_of(kind) +
                   "(repo_id, variant, local_dir, is_downloaded, updated_at) "
                   "VALUES (?1, ?2, ?3, 0, CURRENT_TIMESTAMP) "
                   "ON CONFLICT(repo_id, variant) DO UPDATE SET local_dir=excluded.local_dir, "
                   "updated_at=CURRENT_TIMESTAMP",
               repo_id, variant, local_dir);
  });
}

void clear_installed_model(db::Connection& db, ModelKind kind, const std::string& repo_id) {
  prefixed("clear_installed_model: ", [&] {
    db.execute(std::string("DELETE FROM ") + table_of(kind) + " WHERE repo_id = ?1", repo_id);
  });
}

std::string repo_id_to_dir_name(const std::string& repo_id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < repo_id.size()) {
    char32_t c = util::decode_utf8(repo_id, pos);
    if (c == '/' || c == '\\') {
      out += "__";
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-') {
      out += char(c);
    } else {
      out += '_';
    }
  }
  return out;
}

fs::path voice_models_root(const fs::path& base) { return base / "project" / "models" / "audio"; }

fs::path translation_models_root(const fs::path& base) {
  return base / "project" / "models" / "translation";
}

std::string default_install_path(app::App& app, ModelKind kind, const std::string& repo_id) {
  const fs::path& base = app.paths().data_dir();
  fs::path root =
      kind == ModelKind::Voice ? voice_models_root(base) : translation_models_root(base);
  try {
    app::create_private_folder(root);
  } catch (const std::exception&) {
    // The path is still the answer; the download makes the folder when it starts.
  }
  return util::to_valid_utf8((root / repo_id_to_dir_name(repo_id)).string());
}

FfmpegStatus probe_ffmpeg() {
  FfmpegStatus status;
  auto found = platform::find_on_path("ffmpeg");
  if (!found) return status;
  platform::ChildOptions options;
  options.argv = {found->string(), "-version"};
  options.discard_output = true;
  try {
    auto result = platform::run_child_to_end(options, std::nullopt, kFfmpegProbeLimit);
    if (result.exit_code == 0 && !result.timed_out) {
      status.available = true;
      status.path = "ffmpeg";
    }
  } catch (const std::exception&) {
    // Cannot be started: not available.
  }
  return status;
}

fs::path locate_llama_cpp(app::App& app) {
  std::vector<fs::path> candidates;
  auto add = [&](const fs::path& path) {
    for (const auto& known : candidates)
      if (known == path) return;
    candidates.push_back(path);
  };
  const char* platform_dir = "linux-x64";
  const char* name = "llama-completion";
  auto add_folder = [&](const fs::path& folder) {
    add(folder / platform_dir / name);
    add(folder / name);
  };
  if (auto resources = app::resolve_resource_dir(app)) {
    add_folder(fs::path(*resources) / "resources" / "bin" / "llama-cpp");
    add_folder(fs::path(*resources) / "bin" / "llama-cpp");
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    add_folder(cwd / "resources" / "bin" / "llama-cpp");
    add_folder(cwd / "src-kelvo" / "resources" / "bin" / "llama-cpp");
    fs::path ancestor = cwd;
    for (int i = 0; i < 8; ++i) {
      add_folder(ancestor / "src-kelvo" / "resources" / "bin" / "llama-cpp");
      if (!ancestor.has_parent_path() || ancestor.parent_path() == ancestor) break;
      ancestor = ancestor.parent_path();
    }
  }
  if (const char* explicit_bin = std::getenv("LLAMA_CPP_BIN");
      explicit_bin && util::is_valid_utf8(explicit_bin))
    add(explicit_bin);
  if (const char* path = std::getenv("PATH"); path && util::is_valid_utf8(path)) {
    for (const char* program : {"llama-completion", "llama-cli"})
      for (auto folder : util::split(path, ':')) {
        if (folder.empty()) continue;
        fs::path candidate = fs::path(std::string(folder)) / program;
        if (is_file(candidate)) add(candidate);
      }
  }
  for (const auto& candidate : candidates)
    if (is_file(candidate)) return candidate;
  throw util::Error(
      "未找到 llama.cpp 可执行文件。请将 llama-completion 放到 "
      "src-kelvo/resources/bin/llama-cpp/{platform}/，或设置 LLAMA_CPP_BIN 环境变量。");
}

LlamaStatus probe_llama_cpp(app::App& app) {
  try {
    return {true, util::to_valid_utf8(locate_llama_cpp(app).string())};
  } catch (const util::Error&) {
    return {false, std::nullopt};
  }
}

}  // namespace halcyra::speech
