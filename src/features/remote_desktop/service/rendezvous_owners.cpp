// Who owns each device id at the ID server, kept on disk as JSON lines.
#include "app/out_of_memory.hpp"
#include "features/remote_desktop/service/rendezvous.hpp"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <fcntl.h>

#include "app/log.hpp"
#include "app/setup.hpp"
#include "features/remote_desktop/service/rendezvous_internal.hpp"
#include "json/json.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unique_fd.hpp"

namespace halcyra::remote_desktop {
namespace {

std::string owner_line(const std::string& id, const std::string& proof, const std::string& address,
                       std::int64_t at) {
  json::Json line = json::Json::object();
  line["id"] = id;
  line["owner"] = proof;
  line["address"] = address;
  line["at"] = at;
  return json::dump(line) + "\n";
}

}  // namespace

IdOwners::IdOwners(std::filesystem::path file, const RendezvousTimings& timings)
    : file_(std::move(file)), timings_(timings) {
  load();
}

void IdOwners::count(const std::string& address, int change) {
  if (address.empty()) return;  // owners an earlier version recorded without their address
  auto& n = per_address_[address];
  n += static_cast<std::size_t>(change);
  if (n == 0) per_address_.erase(address);
}

void IdOwners::load() {
  std::string text;
  try {
    text = util::read_file(file_);
  } catch (const util::Error&) {
    return;  // no file yet
  }
  const std::int64_t now = util::unix_millis();
  bool rewrite = false;
  // An earlier version kept one object of id → digest, rewritten whole: taken as owners
  // that registered now, then written in the line form.
  try {
    const json::Json whole = json::parse(text);
    if (whole.is_object() && !json::find_member(whole, "id")) {
      for (auto it = whole.begin(); it != whole.end(); ++it)
        if (it.value().is_string())
          owners_[it.key()] = Owner{it.value().get<std::string>(), {}, now, 0};
      rewrite = true;
    }
  } catch (const std::exception&) {
  }
  if (!rewrite) {
    for (std::string_view row : util::split(text, '\n')) {
      if (row.empty()) continue;
      ++file_lines_;
      try {
        const json::Json entry = json::parse(row);
        const json::Json* at = entry.is_object() ? json::find_member(entry, "at") : nullptr;
        const std::string id = entry.is_object() ? text_member(entry, "id") : std::string();
        if (id.empty() || !at || !at->is_number_integer()) continue;
        const std::int64_t when = at->get<std::int64_t>();
        owners_[id] = Owner{text_member(entry, "owner"), text_member(entry, "address"), when, when};
      } catch (const std::exception&) {
        // a line cut short by a crash; the lines after it still count
      }
    }
  }
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (now - it->second.at > timings_.owner_keep.count() || it->first.size() > kMaxIdBytes) {
      it = owners_.erase(it);
      continue;
    }
    count(it->second.address, 1);
    ++it;
  }
  // A file an earlier version filled past the cap keeps its newest owners.
  const std::size_t cap = std::max<std::size_t>(timings_.max_owners, 1);
  if (owners_.size() > cap) {
    std::vector<std::pair<std::int64_t, std::string>> by_age;
    for (const auto& [id, owner] : owners_) by_age.emplace_back(owner.at, id);
    const auto cut = by_age.begin() + static_cast<std::ptrdiff_t>(by_age.size() - cap);
    std::nth_element(by_age.begin(), cut, by_age.end());
    for (auto it = by_age.begin(); it != cut; ++it) {
      auto found = owners_.find(it->second);
      count(found->second.address, -1);
      owners_.erase(found);
    }
    rewrite = true;
  }
  last_sweep_ = now;
  if (rewrite || file_lines_ > 2 * owners_.size() + 64) compact();
}

void IdOwners::append(const std::string& id, const Owner& owner) {
  try {
    app::create_private_folder(file_.parent_path());
    util::UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd.valid()) throw util::FileError(errno);
    util::write_all(fd.get(), owner_line(id, owner.proof, owner.address, owner.at));
    ++file_lines_;
  } catch (const std::exception& e) {
    app::log::warn(std::string("保存 ID 归属失败: ") + app::failure_text(e));
  }
  if (file_lines_ > 2 * owners_.size() + 64) compact();
}

void IdOwners::compact() {
  std::string text;
  for (auto& [id, owner] : owners_) {
    text += owner_line(id, owner.proof, owner.address, owner.at);
    owner.stored_at = owner.at;
  }
  try {
    app::create_private_folder(file_.parent_path());
    util::replace_file_atomically(file_, text, true);
    file_lines_ = owners_.size();
  } catch (const std::exception& e) {
    app::log::warn(std::string("保存 ID 归属失败: ") + app::failure_text(e));
  }
}

void IdOwners::forget_expired(std::int64_t now) {
  const std::int64_t keep = timings_.owner_keep.count();
  if (now - last_sweep_ < std::min<std::int64_t>(keep, 60'000)) return;
  last_sweep_ = now;
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (now - it->second.at > keep) {
      count(it->second.address, -1);
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
}

void IdOwners::forget_oldest(const std::function<bool(const std::string&)>& in_use) {
  auto oldest = owners_.end(), oldest_unused = owners_.end();
  for (auto it = owners_.begin(); it != owners_.end(); ++it) {
    if (oldest == owners_.end() || it->second.at < oldest->second.at) oldest = it;
    if ((oldest_unused == owners_.end() || it->second.at < oldest_unused->second.at) &&
        !(in_use && in_use(it->first)))
      oldest_unused = it;
  }
  if (oldest_unused != owners_.end()) oldest = oldest_unused;
  count(oldest->second.address, -1);
  owners_.erase(oldest);
}

IdOwners::Verdict IdOwners::admit(const std::string& id, const std::string& proof,
                                  const std::string& address,
                                  const std::function<bool(const std::string&)>& in_use) {
  const std::int64_t now = util::unix_millis();
  forget_expired(now);
  auto found = owners_.find(id);
  if (found != owners_.end() && now - found->second.at > timings_.owner_keep.count()) {
    count(found->second.address, -1);
    owners_.erase(found);
    found = owners_.end();
  }
  if (found != owners_.end()) {
    Owner& owner = found->second;
    if (owner.proof != proof) return Verdict::taken;
    owner.at = now;
    if (owner.address != address) {
      count(owner.address, -1);
      owner.address = address;
      count(address, 1);
      owner.stored_at = now;
      append(id, owner);
    } else if (now - owner.stored_at >= timings_.owner_refresh.count()) {
      owner.stored_at = now;
      append(id, owner);
    }
    return Verdict::admitted;
  }
  if (proof.empty()) return Verdict::admitted;  // a host without a secret claims nothing
  if (auto n = per_address_.find(address);
      !address.empty() && n != per_address_.end() && n->second >= timings_.ids_per_address)
    return Verdict::too_many;
  while (!owners_.empty() && owners_.size() >= std::max<std::size_t>(timings_.max_owners, 1))
    forget_oldest(in_use);
  Owner& owner = owners_[id] = Owner{proof, address, now, now};
  count(address, 1);
  append(id, owner);
  return Verdict::admitted;
}

}  // namespace halcyra::remote_desktop
