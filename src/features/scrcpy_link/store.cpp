#include "features/scrcpy_link/store.hpp"

#include <chrono>
#include <system_error>

#include "app/setup.hpp"
#include "platform/secrets.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace halcyra::scrcpy_link {

namespace {

constexpr const char* kStoreFile = "store.json";
// The model key, sealed with the console's own key file; neither is part of store.json.
constexpr const char* kSealedKeyFile = "llm-key.sealed";
constexpr const char* kSecretKeyFile = "secret.key";

platform::SecretStore& secret_store(app::App& app, const std::filesystem::path& folder) {
  struct Holder {
    std::unique_ptr<platform::SecretStore> store;
    std::filesystem::path key_file;
  };
  auto& holder = app.state_or_make<Holder>();
  if (!holder.store || holder.key_file != folder / kSecretKeyFile) {
    holder.key_file = folder / kSecretKeyFile;
    holder.store = std::make_unique<platform::SecretStore>(holder.key_file);
  }
  return *holder.store;
}

std::string sealed_key(app::App& app, const std::filesystem::path& folder) {
  const auto path = folder / kSealedKeyFile;
  if (!std::filesystem::is_regular_file(path)) return "";
  try {
    return secret_store(app, folder).unprotect(util::read_file(path));
  } catch (const std::exception&) {
    return "";  // an entry sealed with a lost key is as good as none
  }
}

void keep_damaged_copy(const std::filesystem::path& file, const std::string& text) {
  auto stamp = util::format_rfc3339_millis_z(std::chrono::system_clock::now());
  for (auto& c : stamp)
    if (c == ':') c = '-';
  auto copy = file;
  copy += ".damaged-" + stamp;
  try {
    util::write_file(copy, text, true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("读取设备数据失败: 无法保留损坏的 store.json: ") + e.what());
  }
}

}  // namespace

std::filesystem::path link_data_dir(app::App& app) {
  const auto& base = app.paths().data_dir();
  if (base.empty()) throw util::Error("找不到应用数据目录: 数据目录未设置");
  const auto folder = base / "scrcpy-link";
  try {
    app::create_private_folder(folder);
  } catch (const std::exception& e) {
    throw util::Error(std::string("创建数据目录失败: ") + e.what());
  }
  return folder;
}

json::Json store_writer(const Store& store) { return json::encode(store); }

std::string write_store_json(const Store& store) {
  auto value = store_writer(store);
  value["llm"]["apiKey"] = "";
  return json::dump_pretty(value);
}

Store read_link_store(app::App& app) {
  const auto folder = link_data_dir(app);
  const auto file = folder / kStoreFile;
  Store store;
  if (std::filesystem::is_regular_file(file)) {
    std::string text;
    try {
      text = util::read_file(file);
    } catch (const util::Error& e) {
      throw util::Error(std::string("读取设备数据失败: ") + e.what());
    }
    if (!util::is_valid_utf8(text))
      throw util::Error("读取设备数据失败: stream did not contain valid UTF-8");
    try {
      json::ParseOptions options;
      options.keep_duplicates = true;
      store = json::decode<Store>(json::parse(text, options));
    } catch (const std::exception&) {
      keep_damaged_copy(file, text);
      store = Store{};
    }
  }
  if (store.llm.apiKey.empty()) store.llm.apiKey = sealed_key(app, folder);
  return store;
}

void write_link_store(app::App& app, const Store& store) {
  const auto folder = link_data_dir(app);
  std::string text;
  try {
    text = write_store_json(store);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存设备数据失败: ") + e.what());
  }
  try {
    const auto sealed = folder / kSealedKeyFile;
    if (store.llm.apiKey.empty()) {
      std::error_code ignored;
      std::filesystem::remove(sealed, ignored);
    } else if (sealed_key(app, folder) != store.llm.apiKey) {
      util::replace_file_atomically(sealed, secret_store(app, folder).protect(store.llm.apiKey), true);
    }
    util::replace_file_atomically(folder / kStoreFile, text, true);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存设备数据失败: ") + e.what());
  }
}

std::string require_device_serial(const std::string& serial) {
  std::string trimmed(util::trim_unicode(serial));
  if (trimmed.empty()) throw util::Error("先选择设备。");
  return trimmed;
}

}  // namespace halcyra::scrcpy_link
