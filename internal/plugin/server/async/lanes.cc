#include "internal/plugin/server/async/lanes.h"

namespace orvane::plugin::server::async {

Lanes::Admitted Lanes::submit(const std::string& lane, std::function<void()> run) {
  auto task = std::make_shared<Task>(Task{lane, std::move(run)});
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto [at, made] = lanes_.try_emplace(lane);
    Lane& l = at->second;
    if (made) l.group = lane.substr(0, lane.find('\n'));
    // Behind what already waits in the lane, never past it.
    if (l.waiting.empty() && hasRoomLocked(l)) {
      countLocked(l, 1);
    } else if (l.waiting.size() < limits_.waitingPerLane) {
      if (l.waiting.empty()) turns_.push_back(lane);
      l.waiting.push_back(std::move(task));
      return Admitted::Waiting;
    } else {
      dropIfIdleLocked(lane);
      return Admitted::Full;
    }
  }
  if (start(task)) return Admitted::Running;
  // Only the room is given back: what waits is started by the lane tasks
  // that run, on their workers, not here on the caller's thread.
  std::lock_guard<std::mutex> lock(mu_);
  countLocked(lanes_[lane], -1);
  dropIfIdleLocked(lane);
  return Admitted::Stopping;
}

bool Lanes::start(const std::shared_ptr<Task>& task) {
  return start_([this, task] { work(task); });
}

void Lanes::work(std::shared_ptr<Task> first) {
  // Once the workers take no more work (stopping), this worker runs what
  // waited: queued work runs to the end, as the pool's own does.
  std::deque<std::shared_ptr<Task>> mine{std::move(first)};
  while (!mine.empty()) {
    std::shared_ptr<Task> task = std::move(mine.front());
    mine.pop_front();
    task->run();
    task->run = nullptr;  // what it holds goes before the next starts
    for (auto& next : ended(task->lane)) {
      if (!start(next)) mine.push_back(std::move(next));
    }
  }
}

std::vector<std::shared_ptr<Lanes::Task>> Lanes::ended(const std::string& lane) {
  std::vector<std::shared_ptr<Task>> next;
  std::lock_guard<std::mutex> lock(mu_);
  countLocked(lanes_[lane], -1);
  // The lanes in turn, each given one task before the next lane's turn.
  for (auto it = turns_.begin(); it != turns_.end() && running_ < limits_.running;) {
    Lane& l = lanes_[*it];
    if (!hasRoomLocked(l)) {
      ++it;
      continue;
    }
    next.push_back(std::move(l.waiting.front()));
    l.waiting.pop_front();
    countLocked(l, 1);
    std::string name = std::move(*it);
    it = turns_.erase(it);
    if (!l.waiting.empty()) turns_.push_back(std::move(name));
  }
  dropIfIdleLocked(lane);
  return next;
}

bool Lanes::hasRoomLocked(const Lane& l) {
  if (l.running >= limits_.runningPerLane || running_ >= limits_.running) return false;
  if (limits_.runningPerGroup == SIZE_MAX) return true;
  auto it = groups_.find(l.group);
  return it == groups_.end() || it->second < limits_.runningPerGroup;
}

void Lanes::countLocked(Lane& l, int by) {
  l.running += static_cast<size_t>(by);
  running_ += static_cast<size_t>(by);
  if (limits_.runningPerGroup == SIZE_MAX) return;
  auto it = groups_.try_emplace(l.group, 0).first;
  it->second += static_cast<size_t>(by);
  if (it->second == 0) groups_.erase(it);
}

void Lanes::dropIfIdleLocked(const std::string& lane) {
  auto it = lanes_.find(lane);
  if (it != lanes_.end() && it->second.running == 0 && it->second.waiting.empty()) lanes_.erase(it);
}

size_t Lanes::running(const std::string& lane) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.running;
}

size_t Lanes::waiting(const std::string& lane) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.waiting.size();
}

}  // namespace orvane::plugin::server::async
