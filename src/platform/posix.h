// Small helpers the Linux platform files share.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace loomlink::os {

// Writes all of data, retrying interrupted and partial writes; false with errno set on failure.
inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "open /path: No such file or directory" (or "getrandom: ..." without a path), with the system's code.
inline Error failed(std::string_view step, const std::string& path, int err) {
  const boost::system::error_code code(err, boost::system::system_category());
  return {code, std::string(step) + (path.empty() ? "" : " " + path) + ": " + code.message()};
}

}  // namespace loomlink::os
