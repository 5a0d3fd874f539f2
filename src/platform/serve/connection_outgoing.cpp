#include "platform/serve/connection_outgoing.hpp"

#include "platform/serve/send_all.hpp"
#include "util/files.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::platform::outgoing {

std::atomic<std::size_t> g_spooled_bytes{0};
std::atomic<std::size_t> g_kept_bytes{0};

std::size_t total_size(const std::vector<std::string_view>& parts) {
  std::size_t total = 0;
  for (auto part : parts) total += part.size();
  return total;
}

WriteNow write_now(int fd, std::vector<std::string_view>& parts) {
  while (true) {
    std::optional<std::size_t> sent = send_pieces_now(fd, parts);
    if (!sent) return WriteNow::Gone;
    if (parts.empty()) return WriteNow::Done;
    if (*sent == 0) return WriteNow::Full;
  }
}

bool spool(const std::vector<std::string_view>& parts, Outgoing& out) {
  util::UniqueFd fd = util::unnamed_scratch_file();
  if (!fd.valid()) return false;
  std::size_t total = 0;
  try {
    for (std::string_view part : parts) {
      util::write_all(fd.get(), part);
      total += part.size();
    }
  } catch (const util::FileError&) {
    return false;
  }
  out.file = std::move(fd);
  out.file_at = 0;
  out.file_left = total;
  out.spooled = total;
  g_spooled_bytes.fetch_add(total, std::memory_order_relaxed);
  return true;
}

}  // namespace halcyra::platform::outgoing
