// A pool of worker threads that grows with demand.
#include "http_server/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace http_server {

namespace {
constexpr auto idleTimeout = std::chrono::seconds(30);
}

WorkerPoolType::WorkerPoolType(size_t keepIdleWorkers) : keepIdle(keepIdleWorkers) {}

WorkerPoolType::~WorkerPoolType() {
  std::unique_lock lock(mutex);
  stopping = true;
  wake.notify_all();
  ended.wait(lock, [this] { return live == 0; });
}

void WorkerPoolType::Submit(std::function<void()> task) {
  std::lock_guard lock(mutex);
  queue.push_back(std::move(task));
  if (idle >= queue.size()) {
    wake.notify_one();
    return;
  }
  live++;
  std::thread([this] { work(); }).detach();
}

void WorkerPoolType::work() {
  std::unique_lock lock(mutex);
  for (;;) {
    if (!queue.empty()) {
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping)
      break;
    idle++;
    bool woken = wake.wait_for(lock, idleTimeout, [this] { return !queue.empty() || stopping; });
    idle--;
    if (!woken && idle >= keepIdle)
      break;
  }
  live--;
  // Notified under the lock, so the pool cannot be destroyed before this thread lets go of it.
  ended.notify_all();
}

} // namespace http_server
