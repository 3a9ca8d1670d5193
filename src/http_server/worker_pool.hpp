// A pool of worker threads that grows with demand, so that a task that blocks never delays another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace http_server {

// Runs each submitted task on a worker thread. A task never waits for a busy worker: when no
// worker is idle a new one starts. Workers idle for longer than a while end, except a few.
class WorkerPoolType {
public:
  explicit WorkerPoolType(size_t keepIdle = 4);
  // Waits for running and queued tasks to finish and for every worker to end.
  ~WorkerPoolType();
  WorkerPoolType(const WorkerPoolType&) = delete;
  WorkerPoolType& operator=(const WorkerPoolType&) = delete;

  void Submit(std::function<void()> task);

private:
  void work();

  const size_t keepIdle;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  size_t idle = 0;
  size_t live = 0;
  bool stopping = false;
};

} // namespace http_server
