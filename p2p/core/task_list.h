// Short-lived worker threads (one per accepted connection or relay leg) that
// reap themselves lazily: each spawn joins the ones that have finished, and
// joinAll waits for the rest at shutdown.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace rdz::p2p {

class TaskList {
 public:
  TaskList() = default;
  ~TaskList() { joinAll(); }
  TaskList(const TaskList &) = delete;
  TaskList &operator=(const TaskList &) = delete;

  void spawn(std::function<void()> fn);
  // Joins every task, including those spawned while it waits.
  void joinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace rdz::p2p
