#include "server/task_group.h"

#include <vector>

namespace orvatel {

TaskGroup::~TaskGroup() {
  std::list<Task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  for (auto& t : all) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void TaskGroup::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : finished) t.join();  // already at their end: returns at once
  lock.lock();
}

void TaskGroup::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  ReapLocked(lock);
  auto it = tasks_.emplace(tasks_.end());
  try {
    it->thread = std::thread([this, it, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // drop captured state before the task counts as done
      std::lock_guard done_lock(mu_);
      it->done = true;
      if (--running_ == 0) idle_.notify_all();
    });
  } catch (...) {
    // No thread: no entry, and nothing counted as running.
    tasks_.erase(it);
    throw;
  }
  ++running_;  // the task cannot end before mu_ is released
}

void TaskGroup::ReapFinished() {
  std::unique_lock lock(mu_);
  ReapLocked(lock);
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace orvatel
