/*
 * Wraps gethostname and sethostname so that a failure comes back as an Error with the errno text;
 * outside Linux, setting the name fails without a system call.
 */
#include "internal/nodeagent/sethostname.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "internal/base/fs.h"

namespace orvane::nodeagent {

using base::Error;

base::Result<std::string> kernelHostname() {
  // Room for the longest name and its terminating NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf) != 0) {
    return Error::New("nodeagent: reading the hostname: " + base::fs::ErrnoText(errno));
  }
  return std::string(buf);
}

#ifdef __linux__

Error setHostname(const std::string& name) {
  // The call takes a length, so no terminating NUL is needed; the process must hold CAP_SYS_ADMIN.
  if (::sethostname(name.data(), name.size()) != 0) {
    return Error::New("nodeagent: setting the hostname to " + name + ": " +
                      base::fs::ErrnoText(errno));
  }
  return Error();
}

#else

Error setHostname(const std::string& name) {
  return Error::New("nodeagent: setting the hostname to " + name + " is supported only on linux");
}

#endif

}  // namespace orvane::nodeagent
