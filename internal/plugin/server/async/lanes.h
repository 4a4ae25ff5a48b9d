// Admission of the pool work that anyone who can reach the host can start,
// such as sign-in requests that wait on servers elsewhere. Such work goes
// into lanes (the serving layer makes one per mount, route and operation).
// All lanes together hold at most `running` workers and one lane at most
// `runningPerLane`, so the rest of the pool stays free for everything else
// and a flooded lane leaves room for the other lanes. Work beyond a lane's
// share waits in the lane without a thread, up to `waitingPerLane` items;
// beyond that it is refused at once. When a lane task ends, the freed room
// goes to the next waiting lane in turn.
//
// Lanes named "GROUP\nREST" belong to GROUP, and a group's lanes together
// hold at most `runningPerGroup` workers: the serving layer names a mount's
// lanes with the mount first, so that one mount's flooded lanes (a
// challenge's and a login's on slow storage) cannot hold every worker that
// lanes may hold and make another mount's sign-ins wait for theirs. A
// group's share is more than one lane's, so that a flooded lane leaves
// room for the other lanes of its own mount too.
//
// Thread-safe. A task runs on a worker, and so does the admission of the
// next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvane::plugin::server::async {

class Lanes {
 public:
  struct Limits {
    size_t running;         // lane tasks running at once, all lanes together
    size_t runningPerLane;  // ... in one lane
    size_t waitingPerLane;  // waiting in one lane for room
    size_t runningPerGroup = SIZE_MAX;  // ... in the lanes of one group
  };
  enum class Admitted {
    Running,   // handed to a worker
    Waiting,   // queued in its lane; it runs when the lane has room
    Full,      // refused: the lane's queue is full
    Stopping,  // refused: the workers take no more work
  };
  // Hands a task to a worker; false once the workers take no more work.
  using Start = std::function<bool(std::function<void()>)>;

  Lanes(Limits limits, Start start) : limits_(limits), start_(std::move(start)) {}
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  Admitted submit(const std::string& lane, std::function<void()> task);

  // For tests: the lane's tasks running and waiting.
  size_t running(const std::string& lane);
  size_t waiting(const std::string& lane);

 private:
  struct Task {
    std::string lane;
    std::function<void()> run;
  };
  struct Lane {
    std::string group;  // what the name holds before its first newline
    size_t running = 0;
    std::deque<std::shared_ptr<Task>> waiting;
  };
  // Hands task to a worker, which then also starts what its end makes room
  // for.
  bool start(const std::shared_ptr<Task>& task);
  // Runs task and, while the workers take no more work, what it makes room
  // for, in a loop rather than nested.
  void work(std::shared_ptr<Task> task);
  // A task of lane has ended: the tasks that now have room, counted as
  // running.
  std::vector<std::shared_ptr<Task>> ended(const std::string& lane);
  void dropIfIdleLocked(const std::string& lane);
  bool hasRoomLocked(const Lane& l);
  void countLocked(Lane& l, int by);

  const Limits limits_;
  const Start start_;
  std::mutex mu_;
  std::map<std::string, Lane> lanes_;  // a lane is dropped when empty and idle
  size_t running_ = 0;
  std::map<std::string, size_t> groups_;  // running tasks by group; dropped at 0
  // The lanes with waiting tasks, in the order they get room.
  std::list<std::string> turns_;
};

}  // namespace orvane::plugin::server::async
