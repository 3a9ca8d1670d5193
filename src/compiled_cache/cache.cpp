// The compiled-result cache.
#include "compiled_cache/cache.hpp"

#include <thread>

namespace compiled_cache {

// A single empty string is shared by every caller; the static is initialised once, even when the
// first calls come from several threads at the same time.
SharedBytes EmptyBytes() {
  static const SharedBytes empty = std::make_shared<const std::string>();
  return empty;
}

// An empty buffer maps to the shared empty bytes, so nothing is allocated for it.
SharedBytes MakeBytes(std::string bytes) {
  if (bytes.empty())
    return EmptyBytes();
  return std::make_shared<const std::string>(std::move(bytes));
}

// An empty clock is replaced by steady_clock::now, so clock() can always be called.
CacheType::CacheType(ClockType clockFn) : clock(std::move(clockFn)) {
  if (!clock)
    clock = [] { return std::chrono::steady_clock::now(); };
}

// The key's hash modulo 64 picks the shard, so a key always lands in the same shard within one
// process.
CacheType::shardType& CacheType::shardFor(const std::string& key) {
  return shards[std::hash<std::string>{}(key) % shardCount];
}

// For example, an entry stamped at t is fresh at t+59.999s and expired at t+60s.
bool CacheType::expired(const CompiledScript& entry,
                        std::chrono::steady_clock::time_point now) const {
  return now - entry.Timestamp >= entryLifetime;
}

void CacheType::Store(const std::string& key, int status, SharedBytes data, SharedBytes err,
                      uint32_t sourceCrc) {
  CompiledScript entry;
  entry.Status = status;
  entry.SourceCrc = sourceCrc;
  // Null data or err becomes the shared empty bytes, so readers never see a null pointer.
  entry.Err = err ? std::move(err) : EmptyBytes();
  entry.Data = data ? std::move(data) : EmptyBytes();
  entry.Timestamp = clock();
  shardType& shard = shardFor(key);
  std::lock_guard lock(shard.Mutex);
  shard.Map.insert_or_assign(key, std::move(entry));
}

LoadResult CacheType::Load(const std::string& key) {
  shardType& shard = shardFor(key);
  // The clock is read before the lock, so a Store that wins the lock first is judged by a clock
  // reading no later than its own stamp and is seen as fresh.
  auto now = clock();
  std::lock_guard lock(shard.Mutex);
  auto it = shard.Map.find(key);
  if (it == shard.Map.end())
    return {};
  if (expired(it->second, now)) {
    shard.Map.erase(it);
    return {};
  }
  const CompiledScript& entry = it->second;
  // The result shares the entry's bytes through shared_ptr copies; the entry stays in the map.
  return LoadResult{entry.Status, entry.SourceCrc, entry.Data, entry.Err, true};
}

size_t CacheType::Sweep() {
  size_t removed = 0;
  for (shardType& shard : shards) {
    // Each shard is judged by its own clock reading, taken before its lock, as in Load.
    auto now = clock();
    std::lock_guard lock(shard.Mutex);
    for (auto it = shard.Map.begin(); it != shard.Map.end();) {
      if (expired(it->second, now)) {
        // erase returns the next iterator, which keeps the loop valid while entries are removed.
        it = shard.Map.erase(it);
        removed++;
      } else {
        ++it;
      }
    }
  }
  return removed;
}

void CacheType::Cleanup() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    Sweep();
  }
}

// Each shard is counted under its own lock in turn, so the total is not a snapshot of one instant.
size_t CacheType::Size() {
  size_t n = 0;
  for (shardType& shard : shards) {
    std::lock_guard lock(shard.Mutex);
    n += shard.Map.size();
  }
  return n;
}

} // namespace compiled_cache
