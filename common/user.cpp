/*
 * Retries the reentrant getpwuid_r with a doubling buffer, then returns the name, an unknown-ID
 * error or a system error.
 */
#include "common/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace common {

std::expected<std::string, std::string> lookup_user_name(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report; the size is only a first guess.
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result);
    // From 1024 bytes, ten doublings reach the 1 MiB cap; a further ERANGE ends as a lookup error.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // POSIX lets "no entry" come back as 0 or as one of these codes.
    if (result == nullptr &&
        (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)) {
      return std::unexpected("user: unknown userid " + std::to_string(uid));
    }
    if (result == nullptr) {
      return std::unexpected("user: lookup userid " + std::to_string(uid) + ": " +
                             std::strerror(rc));
    }
    // pw_name points into buffer, so the name is copied out before buffer is freed.
    return std::string(entry.pw_name);
  }
}

}  // namespace common
