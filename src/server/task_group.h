#pragma once
// Owns the threads of session tasks. Finished threads are joined on the next
// Spawn and on destruction, so no thread is ever detached.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace orvatel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // joins every thread

  void Spawn(std::function<void()> fn);
  // Joins the tasks that have ended; running ones are left alone.
  void ReapFinished();
  size_t Running();
  // True when every task has ended within the limit.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void ReapLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable idle_;
  std::list<Task> tasks_;
  size_t running_ = 0;
};

}  // namespace orvatel
