// Credentials of workflows: the names are listed in "credentials.json" in the RPA folder, the
// secrets live in the platform's secret store under the target "<name>.Ferrowind RPA". The
// secret never reaches the name list, a log or a reply.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::app {
class App;
}

namespace halcyra::rpa {

inline constexpr std::string_view kCredentialService = "Ferrowind RPA";
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";

// A secret-store failure: the description that follows the operation's own prefix.
class CredentialStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the credential commands need of a secret store. Each call names the target and the
// user; a missing entry fails with kNoEntryText.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  virtual void write(const std::string& target, const std::string& user,
                     const std::string& secret) = 0;
  virtual std::string read(const std::string& target, const std::string& user) = 0;
  virtual void remove(const std::string& target, const std::string& user) = 0;
};

// The AES-GCM file store: one JSON object of sealed secrets by target, owner-only, beside a
// key file of its own.
std::unique_ptr<CredentialBackend> make_file_credential_backend(std::filesystem::path store_file,
                                                                std::filesystem::path key_file);

// The app's credential store: the desktop's Secret Service (through secret-tool) when one
// answers, else the file store in the data folder. Chosen once on first use.
class RpaCredentials {
 public:
  explicit RpaCredentials(const app::App& app);
  RpaCredentials(const app::App& app, std::unique_ptr<CredentialBackend> backend);
  static RpaCredentials& of(app::App& app);

  std::vector<std::string> list();
  void set(std::string_view name, const std::string& secret);
  void remove(std::string_view name);
  std::string read_secret(std::string_view name);

 private:
  CredentialBackend& backend();
  std::vector<std::string> load_names();
  void write_names(const std::vector<std::string>& names);

  const app::App& app_;
  std::unique_ptr<CredentialBackend> backend_;
};

// The trimmed name, or the name rule's text.
std::string rpa_check_credential_name(std::string_view name);

}  // namespace halcyra::rpa
