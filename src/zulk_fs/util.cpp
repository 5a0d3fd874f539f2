#include "zulk_fs/util.hpp"

#include <sys/stat.h>

#include <ctime>
#include <random>

#include "util/error_texts.hpp"
#include "util/text.hpp"

namespace halcyra::zulk_fs {

std::string generate_node_id() {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 35);
  std::string id(7, '0');
  for (char& c : id) c = kAlphabet[pick(generator)];
  return id;
}

std::string path_text(const std::filesystem::path& path) {
  return util::to_valid_utf8(path.native());
}

std::string last_component(std::string_view path) {
  // Walk the components from the end, skipping empty ones (repeated or trailing "/")
  // and "." ones.
  std::size_t end = path.size();
  while (end > 0) {
    std::size_t start = path.rfind('/', end - 1);
    start = (start == std::string_view::npos) ? 0 : start + 1;
    std::string_view component = path.substr(start, end - start);
    if (component.empty() || component == ".") {
      if (start == 0) break;
      end = start - 1;
      continue;
    }
    if (component == "..") return {};
    return std::string(component);
  }
  return {};
}

std::string rfc3339_utc(std::int64_t seconds, std::int64_t nanoseconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buffer);
  if (nanoseconds != 0) {
    char fraction[32];
    if (nanoseconds % 1000000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanoseconds / 1000000));
    else if (nanoseconds % 1000 == 0)
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanoseconds / 1000));
    else
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanoseconds));
    out += fraction;
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return rfc3339_utc(now.tv_sec, now.tv_nsec);
}

std::string os_text(const std::error_code& code) { return util::os_error_text(code); }
std::string os_text_errno(int error_number) { return util::os_error_text(error_number); }

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace halcyra::zulk_fs

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace halcyra::zulk_fs {

int read_whole_file(const std::filesystem::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int error = errno;
      ::close(fd);
      return error;
    }
  }
  ::close(fd);
  return 0;
}

namespace {
int write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
}  // namespace

int write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = write_all(fd, bytes);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

int replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return errno;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  int error = write_all(fd, bytes);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(pattern.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(pattern.c_str());
  return error;
}

}  // namespace halcyra::zulk_fs

#include <locale.h>
#include <wctype.h>

namespace halcyra::zulk_fs {

namespace {
locale_t utf8_locale() {
  static locale_t locale = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return locale;
}
}  // namespace

char32_t unicode_lower_char(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8_locale()));
}

bool is_unicode_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return ::iswupper_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++pos;
      continue;
    }
    append_utf8(out, unicode_lower_char(util::decode_utf8(text, pos)));
  }
  return out;
}

}  // namespace halcyra::zulk_fs
