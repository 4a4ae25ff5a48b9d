// What /proc tells about a running process: resident memory, threads and
// open descriptors, for watching a plugin under load.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/result.h"

namespace orvane::soak {

struct ProcessSample {
  long rssKiB = 0;
  long threads = 0;
  long fds = 0;
  std::string text() const;  // "RSS 12345 KiB, 9 threads, 23 fds"
};

base::Result<ProcessSample> sampleProcess(pid_t pid);

}  // namespace orvane::soak
