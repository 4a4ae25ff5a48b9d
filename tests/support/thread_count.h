// The number of threads this process runs, for tests that show a component
// leaves none behind once its work is over.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace orvane::testing {

// From /proc/self/status; 0 when it cannot be read.
inline long threadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    long n = 0;
    if (fields >> name >> n && name == "Threads:") return n;
  }
  return 0;
}

// Waits up to `limit` for the count to become `want`, since a thread that
// has returned leaves the process a moment later. Returns the last count.
inline long awaitThreads(long want, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  long n = threadsOfThisProcess();
  while (n != want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threadsOfThisProcess();
  }
  return n;
}

}  // namespace orvane::testing
