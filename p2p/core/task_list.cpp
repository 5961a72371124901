/*
 * Runs each function on a thread of its own and joins it later, taking the thread out of a list
 * that the mutex guards.
 */
#include "core/task_list.h"

namespace rdz::p2p {

void TaskList::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  Task t;
  t.done = done;
  t.thread = std::thread([fn = std::move(fn), done] {
    fn();
    done->store(true, std::memory_order_release);
  });
  tasks_.push_back(std::move(t));
}

void TaskList::joinAll() {
  for (;;) {
    std::list<Task> tasks;
    {
      // Swapping the list out lets the joins run unlocked, so a running task can still spawn
      // another, which the next round picks up.
      std::lock_guard<std::mutex> lk(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Task &t : tasks) t.thread.join();
  }
}

}  // namespace rdz::p2p
