/*
 * Reads memory and thread figures from a process's /proc status file, then counts the entries of
 * its fd directory; failing to read either fails the whole sample.
 */
#include "tests/soak/process_sample.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvane::soak {

using base::Error;
using base::Result;

std::string ProcessSample::text() const {
  return "RSS " + std::to_string(rssKiB) + " KiB, " + std::to_string(threads) + " threads, " +
         std::to_string(fds) + " fds";
}

Result<ProcessSample> sampleProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir + "/status");
  if (!status) return Error::New("cannot read " + dir + "/status");
  ProcessSample s;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    // "VmRSS:  12345 kB" splits at blanks into the name with its colon, then 12345; the unit stays
    // unread.
    if (name == "VmRSS:") fields >> s.rssKiB;
    if (name == "Threads:") fields >> s.threads;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++s.fds;
  }
  // An error ends the loop too, so unchecked it would pass off a partial count as complete.
  if (ec) return Error::New("cannot list " + dir + "/fd: " + ec.message());
  // Both start at 0, so a missing line, such as VmRSS for a zombie, shows here.
  if (s.rssKiB == 0 || s.threads == 0) return Error::New(dir + "/status has no VmRSS or Threads");
  return s;
}

}  // namespace orvane::soak
