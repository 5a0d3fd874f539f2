#include "features/scrcpy_link/store.hpp"

#include <sys/stat.h>

#include <system_error>

#include "app/out_of_memory.hpp"
#include "app/setup.hpp"
#include "app/store_files.hpp"
#include "platform/system/secrets.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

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
  } catch (const std::exception& failure) {
    if (app::is_out_of_memory(failure)) throw;  // answered with the out-of-memory text
    return "";  // an entry sealed with a lost key is as good as none
  }
}

void keep_damaged_copy(const std::filesystem::path& file) {
  try {
    app::set_aside_damaged_store(file);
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
    throw util::Error(std::string("创建数据目录失败: ") + app::failure_text(e));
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
      keep_damaged_copy(file);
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
    throw util::Error(std::string("保存设备数据失败: ") + app::failure_text(e));
  }
  try {
    const auto sealed = folder / kSealedKeyFile;
    if (store.llm.apiKey.empty()) {
      std::error_code ignored;
      std::filesystem::remove(sealed, ignored);
    } else if (sealed_key(app, folder) != store.llm.apiKey) {
      util::replace_file_atomically(sealed, secret_store(app, folder).protect(store.llm.apiKey),
                                    true);
    }
    // A cycle that changed nothing finds the same text on disk: no second copy is written
    // and flushed, which is most of a read-only request's cost.
    const auto file = folder / kStoreFile;
    std::error_code ec;
    const bool same = std::filesystem::is_regular_file(file, ec) &&
                      std::filesystem::file_size(file, ec) == text.size() && !ec &&
                      util::read_file(file) == text;
    if (!same) util::replace_file_atomically(file, text, true);
  } catch (const std::exception& e) {
    throw util::Error(std::string("保存设备数据失败: ") + app::failure_text(e));
  }
}

std::shared_ptr<const Store> read_link_store_snapshot(app::App& app) {
  std::exception_ptr refused;
  std::shared_ptr<const Store> result;
  {
    auto guard = LinkStoreLock::of(app).lock.try_lock_value();
    if (!guard) throw util::Error(kStoreLockText);
    try {
      auto& cached = **guard;
      const auto file = link_data_dir(app) / kStoreFile;
      auto identity = [&](StoreSnapshot& into) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        into.inode = st.st_ino;
        into.size = static_cast<std::uint64_t>(st.st_size);
        into.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        into.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        return true;
      };
      StoreSnapshot now;
      const bool present = identity(now);
      if (present && cached.store && cached.inode == now.inode && cached.size == now.size &&
          cached.mtime_ns == now.mtime_ns && cached.ctime_ns == now.ctime_ns) {
        result = cached.store;
      } else {
        auto store = std::make_shared<const Store>(read_link_store(app));
        if (!present) write_link_store(app, *store);
        if (identity(now)) {
          now.store = store;
          cached = now;
        }
        result = store;
      }
    } catch (const util::Error&) {
      refused = std::current_exception();
    }
  }
  if (refused) std::rethrow_exception(refused);
  return result;
}

std::string require_device_serial(const std::string& serial) {
  std::string trimmed(util::trim_unicode(serial));
  if (trimmed.empty()) throw util::Error("先选择设备。");
  return trimmed;
}

}  // namespace halcyra::scrcpy_link
