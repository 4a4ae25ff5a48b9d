// Growing delays between restarts of a child process: Min, doubled after
// each failure up to Max, back to Min after Reset. Owned by one loop; not
// safe for use from several threads at once.
#pragma once

#include <chrono>

namespace orvane::systemdunit {

class Backoff {
 public:
  Backoff() = default;
  Backoff(std::chrono::nanoseconds min, std::chrono::nanoseconds max) : Min(min), Max(max) {}

  std::chrono::nanoseconds Min{0};  // not positive: 1 s
  std::chrono::nanoseconds Max{0};  // not positive: 30 s; below Min: Min

  // The delay before the next restart: Min, 2*Min, 4*Min, ... capped at Max.
  std::chrono::nanoseconds Next();
  // The next delay is Min again (after a child that ran long enough).
  void Reset() { attempt = 0; }

 private:
  int attempt = 0;
};

}  // namespace orvane::systemdunit
