// The host's log hook: the bounded queue and its delivery thread.
#include "base/log_hook.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace rdz {
namespace {

struct QueuedLine {
  int32_t level;
  std::string text;
};

class LogHookQueue {
 public:
  // Never destroyed: library threads may still trace while the process exits.
  static LogHookQueue &Get() {
    static LogHookQueue *instance = new LogHookQueue;
    return *instance;
  }

  int32_t level() const { return level_.load(std::memory_order_acquire); }

  int32_t Set(LogHook fn, int32_t level, void *user) {
    if (fn != nullptr && (level < kTraceError || level > kTraceDebug)) return -1;
    std::unique_lock<std::mutex> lock(mutex_);
    const bool changed = fn != fn_ || user != user_;
    if (fn != nullptr && !thread_.joinable()) {
      stop_ = false;
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error &) {
        return -2;
      }
      deliveryId_ = thread_.get_id();
    }
    fn_ = fn;
    user_ = user;
    level_.store(fn != nullptr ? level : -1, std::memory_order_release);
    if (fn == nullptr) {
      queue_.clear();
      dropped_ = 0;
    }
    // Once this returns, the old hook is not running and will not run again
    // (unless this is the hook itself, which must not wait for its own return).
    if (changed && std::this_thread::get_id() != deliveryId_) {
      idle_.wait(lock, [this] { return !delivering_; });
    }
    return 0;
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!thread_.joinable()) {
        fn_ = nullptr;
        level_.store(-1, std::memory_order_release);
        return;
      }
      stop_ = true;
      thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) {
      // The hook stops the library from inside a call: the thread ends after it returns.
      thread.detach();
      return;
    }
    thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    deliveryId_ = std::thread::id();
  }

  void Post(int32_t level, const char *line) {
    if (level > this->level()) return;
    std::string text = LogHookText(line);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fn_ == nullptr || !thread_.joinable()) return;
      if (queue_.size() >= kLogHookQueueMax) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(QueuedLine{level, std::move(text)});
    }
    wake_.notify_one();
  }

 private:
  LogHookQueue() = default;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty() || (dropped_ != 0 && fn_ != nullptr); });
      QueuedLine next;
      if (!queue_.empty()) {
        next = std::move(queue_.front());
        queue_.pop_front();
      } else if (dropped_ != 0) {
        // Delivery has caught up: say how much it lost.
        char text[96];
        std::snprintf(text, sizeof text, "%llu trace lines dropped: the log callback fell behind",
                      static_cast<unsigned long long>(dropped_));
        dropped_ = 0;
        next = QueuedLine{kTraceWarning, text};
      } else {
        break;  // stop_ with nothing left to deliver
      }
      const LogHook fn = fn_;
      void *const user = user_;
      if (fn == nullptr || next.level > level_.load(std::memory_order_acquire)) continue;
      delivering_ = true;
      lock.unlock();
      fn(next.level, next.text.c_str(), user);
      lock.lock();
      delivering_ = false;
      idle_.notify_all();
    }
    fn_ = nullptr;
    user_ = nullptr;
    level_.store(-1, std::memory_order_release);
    queue_.clear();
    dropped_ = 0;
    stop_ = false;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<QueuedLine> queue_;
  uint64_t dropped_ = 0;
  LogHook fn_ = nullptr;
  void *user_ = nullptr;
  std::atomic<int32_t> level_{-1};
  bool stop_ = false;
  bool delivering_ = false;
  std::thread thread_;
  std::thread::id deliveryId_;
};

#if !defined(_WIN32)
// Unloading the library ends the delivery thread, whose code goes with it. (On
// Windows the thread cannot be joined under the loader lock: the host calls
// QVP2P_DeInit before it frees the DLL.)
struct StopAtUnload {
  StopAtUnload() = default;
  StopAtUnload(const StopAtUnload &) = delete;
  StopAtUnload &operator=(const StopAtUnload &) = delete;
  ~StopAtUnload() { LogHookQueue::Get().Stop(); }
};
const StopAtUnload g_stopAtUnload;
#endif

}  // namespace

int32_t SetLogHook(LogHook fn, int32_t level, void *user) { return LogHookQueue::Get().Set(fn, level, user); }
void StopLogHook() { LogHookQueue::Get().Stop(); }
int32_t LogHookLevel() { return LogHookQueue::Get().level(); }
void LogHookPost(int32_t level, const char *line) { LogHookQueue::Get().Post(level, line); }

std::string LogHookText(const char *line) {
  if (line == nullptr) return {};
  const char *p = line;
  if (std::strncmp(p, "Line-", 5) == 0) {
    const char *q = p + 5;
    while (*q >= '0' && *q <= '9') ++q;
    if (q > p + 5 && *q == ' ') p = q + 1;
  }
  size_t n = std::strlen(p);
  while (n > 0 && (p[n - 1] == '\n' || p[n - 1] == '\r')) --n;
  return std::string(p, n);
}

}  // namespace rdz
