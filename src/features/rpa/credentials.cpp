#include "features/rpa/credentials.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "app/app.hpp"
#include "app/out_of_memory.hpp"
#include "app/store_files.hpp"
#include "json/json.hpp"
#include "json/record.hpp"
#include "platform/process/child_process.hpp"
#include "platform/system/secrets.hpp"
#include "features/rpa/workflow.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kMaxSecretUnits = 1280;

std::string target_of(const std::string& name) {
  return name + "." + std::string(kCredentialService);
}

std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();)
    units += util::decode_utf8(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// Sealed secrets by target in one owner-only file; every change replaces the file whole.
class FileCredentialBackend : public CredentialBackend {
 public:
  FileCredentialBackend(fs::path store_file, fs::path key_file)
      : store_file_(std::move(store_file)), sealer_(std::move(key_file)) {}

  void write(const std::string& target, const std::string&, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    Json entries = load();
    try {
      entries[target] = sealer_.protect(secret);
    } catch (const platform::SecretError& e) {
      throw CredentialStoreError(std::string("Platform secure storage failure: ") + e.what());
    }
    save(entries);
  }

  std::string read(const std::string& target, const std::string&) override {
    std::lock_guard lock(mutex_);
    Json entries = load();
    const Json* sealed = json::find_member(entries, target);
    if (sealed == nullptr || !sealed->is_string())
      throw CredentialStoreError(std::string(kNoEntryText));
    try {
      const std::string& stored = sealed->get_ref<const std::string&>();
      if (!platform::SecretStore::is_protected(stored))
        throw CredentialStoreError("Data is not UTF-8 encoded");
      std::string plain = sealer_.unprotect(stored);
      if (!util::is_valid_utf8(plain)) throw CredentialStoreError("Data is not UTF-8 encoded");
      return plain;
    } catch (const platform::SecretError& e) {
      throw CredentialStoreError(std::string("Platform secure storage failure: ") + e.what());
    }
  }

  void remove(const std::string& target, const std::string&) override {
    std::lock_guard lock(mutex_);
    Json entries = load();
    if (json::find_member(entries, target) == nullptr)
      throw CredentialStoreError(std::string(kNoEntryText));
    entries.erase(target);
    save(entries);
  }

 private:
  // A file cut short or holding no object is set aside and read as empty: its secrets are lost
  // either way, and the store takes new ones again.
  Json load() {
    try {
      return app::read_store_or_set_aside<Json>(store_file_,
                                                [](std::string_view text) {
                                                  Json entries = json::parse(text);
                                                  if (!entries.is_object())
                                                    throw util::Error("the secret file holds no object");
                                                  return entries;
                                                })
          .value_or(Json::object());
    } catch (const std::exception& e) {
      throw CredentialStoreError(std::string("Couldn't access platform secure storage: ") +
                                 app::failure_text(e));
    }
  }

  void save(const Json& entries) {
    try {
      fs::create_directories(store_file_.parent_path());
      util::replace_file_atomically(store_file_, json::dump(entries));
      ::chmod(store_file_.c_str(), 0600);
    } catch (const std::exception& e) {
      throw CredentialStoreError(std::string("Platform secure storage failure: ") +
                                 app::failure_text(e));
    }
  }

  fs::path store_file_;
  platform::SecretStore sealer_;
  std::mutex mutex_;
};

// The desktop's Secret Service through its command-line client.
class SecretToolBackend : public CredentialBackend {
 public:
  explicit SecretToolBackend(fs::path program) : program_(std::move(program)) {}

  // Answers only when a Secret Service daemon replies to a look-up within the time limit.
  static std::unique_ptr<CredentialBackend> probe() {
    auto program = platform::find_on_path("secret-tool");
    if (!program) return nullptr;
    auto backend = std::make_unique<SecretToolBackend>(*program);
    try {
      auto result = backend->run({"lookup", "target", "halcyra-probe"}, std::nullopt);
      if (result.timed_out || (result.exit_code != 0 && result.exit_code != 1) ||
          !util::trim_unicode(result.stderr_bytes).empty())
        return nullptr;
    } catch (const std::exception& failure) {
      if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
      return nullptr;
    }
    return backend;
  }

  void write(const std::string& target, const std::string& user,
             const std::string& secret) override {
    auto result = run({"store", "--label=" + target, "target", target, "service",
                       std::string(kCredentialService), "username", user},
                      secret);
    if (result.exit_code != 0) fail(result);
  }

  std::string read(const std::string& target, const std::string&) override {
    auto result = run({"lookup", "target", target}, std::nullopt);
    if (result.exit_code == 1 && util::trim_unicode(result.stderr_bytes).empty())
      throw CredentialStoreError(std::string(kNoEntryText));
    if (result.exit_code != 0) fail(result);
    if (!util::is_valid_utf8(result.stdout_bytes))
      throw CredentialStoreError("Data is not UTF-8 encoded");
    return result.stdout_bytes;
  }

  void remove(const std::string& target, const std::string& user) override {
    read(target, user);  // a missing entry is reported as such
    auto result = run({"clear", "target", target}, std::nullopt);
    if (result.exit_code != 0) fail(result);
  }

 private:
  platform::ChildResult run(std::vector<std::string> args,
                            const std::optional<std::string>& input) {
    platform::ChildOptions options;
    options.argv = {program_.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.pipe_stdin = input.has_value();
    return platform::run_child_to_end(options, input, std::chrono::milliseconds(5000));
  }

  [[noreturn]] static void fail(const platform::ChildResult& result) {
    std::string detail(util::trim_unicode(result.stderr_bytes));
    if (result.timed_out) detail = "the Secret Service did not answer";
    throw CredentialStoreError("Platform secure storage failure: " + detail);
  }

  fs::path program_;
};

}  // namespace

std::unique_ptr<CredentialBackend> make_file_credential_backend(fs::path store_file,
                                                                fs::path key_file) {
  return std::make_unique<FileCredentialBackend>(std::move(store_file), std::move(key_file));
}

std::string rpa_check_credential_name(std::string_view name) {
  std::string_view trimmed = util::trim_unicode(name);
  bool valid = !trimmed.empty() && trimmed.size() <= 80 &&
               std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
               });
  if (!valid) throw util::Error("凭据名称只能包含字母、数字、下划线和连字符，且长度为 1 到 80");
  return std::string(trimmed);
}

RpaCredentials::RpaCredentials(const app::App& app) : app_(app) {}

RpaCredentials::RpaCredentials(const app::App& app, std::unique_ptr<CredentialBackend> backend)
    : app_(app), backend_(std::move(backend)) {}

RpaCredentials& RpaCredentials::of(app::App& app) { return app.state_or_make<RpaCredentials>(app); }

CredentialBackend& RpaCredentials::backend() {
  if (!backend_) {
    backend_ = SecretToolBackend::probe();
    if (!backend_) {
      const fs::path& data = app_.paths().data_dir();
      backend_ = make_file_credential_backend(data / "rpa-secrets.json", data / "rpa-secret.key");
    }
  }
  return *backend_;
}

std::vector<std::string> RpaCredentials::load_names() {
  // A list cut short or edited into something else is set aside and read as empty.
  fs::path file = rpa_data_dirs(app_) / "credentials.json";
  try {
    return app::read_store_or_set_aside<std::vector<std::string>>(
               file, [](std::string_view text) { return json::decode_text<std::vector<std::string>>(text); })
        .value_or(std::vector<std::string>{});
  } catch (const util::FileError& e) {
    throw util::Error(std::string("读取凭据目录失败：") + e.what());
  }
}

void RpaCredentials::write_names(const std::vector<std::string>& names) {
  fs::path file = rpa_data_dirs(app_) / "credentials.json";
  std::string text = json::dump_pretty(json::encode(names));
  try {
    util::replace_file_atomically(file, text, true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("保存凭据目录失败：") + e.what());
  }
}

std::vector<std::string> RpaCredentials::list() {
  std::vector<std::string> names = load_names();
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The store and the name list change together: the list is read before the store is touched,
// and a list that cannot be written puts the store back as it was.
void RpaCredentials::set(std::string_view raw_name, const std::string& secret) {
  std::string name = rpa_check_credential_name(raw_name);
  if (secret.empty()) throw util::Error("凭据内容不能为空");
  if (utf16_units(secret) > kMaxSecretUnits)
    throw util::Error(
        "保存到系统凭据库失败：Attribute 'password encoded as UTF-16' is longer than platform "
        "limit of 2560 chars");
  CredentialBackend& store = backend();
  std::vector<std::string> names = load_names();
  std::string target = target_of(name);
  std::optional<std::string> previous;
  try {
    previous = store.read(target, name);
  } catch (const CredentialStoreError&) {
  }
  try {
    store.write(target, name, secret);
  } catch (const CredentialStoreError& e) {
    throw util::Error(std::string("保存到系统凭据库失败：") + e.what());
  }
  if (std::find(names.begin(), names.end(), name) != names.end()) return;
  names.push_back(name);
  try {
    write_names(names);
  } catch (...) {
    try {
      if (previous) store.write(target, name, *previous);
      else store.remove(target, name);
    } catch (const CredentialStoreError&) {
    }
    throw;
  }
}

void RpaCredentials::remove(std::string_view raw_name) {
  std::string name = rpa_check_credential_name(raw_name);
  CredentialBackend& store = backend();
  std::vector<std::string> names = load_names();
  std::string target = target_of(name);
  std::string previous;
  try {
    previous = store.read(target, name);
    store.remove(target, name);
  } catch (const CredentialStoreError& e) {
    throw util::Error(std::string("删除系统凭据失败：") + e.what());
  }
  std::erase(names, name);
  try {
    write_names(names);
  } catch (...) {
    try {
      store.write(target, name, previous);
    } catch (const CredentialStoreError&) {
    }
    throw;
  }
}

std::string RpaCredentials::read_secret(std::string_view raw_name) {
  std::string name = rpa_check_credential_name(raw_name);
  try {
    return backend().read(target_of(name), name);
  } catch (const CredentialStoreError& e) {
    throw util::Error("读取凭据「" + name + "」失败：" + e.what());
  }
}

}  // namespace halcyra::rpa
