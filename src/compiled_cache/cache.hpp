// The compiled-result cache: compile jobs and their outcomes by key, each valid for 60 seconds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace compiled_cache {

enum : int {
  COMPILE_STATUS_NONE = 0,
  COMPILE_STATUS_PROCESS = 1,
  COMPILE_STATUS_OK = 2,
  COMPILE_STATUS_ERR = 3,
};

// Bytes shared read-only between the cache and its readers; they live while anyone holds them.
using SharedBytes = std::shared_ptr<const std::string>;

// An empty SharedBytes that never needs a null check.
SharedBytes EmptyBytes();

// Makes shared bytes from a buffer, taking it over without a copy.
SharedBytes MakeBytes(std::string bytes);

// One cache entry. Timestamp is set by Store from the monotonic clock.
struct CompiledScript {
  int Status = COMPILE_STATUS_NONE;
  uint32_t SourceCrc = 0;
  SharedBytes Err = EmptyBytes();
  SharedBytes Data = EmptyBytes();
  std::chrono::steady_clock::time_point Timestamp{};
};

// What Load returns: the entry's values, or the miss values with Found false.
struct LoadResult {
  int Status = COMPILE_STATUS_NONE;
  uint32_t SourceCrc = 0;
  SharedBytes Data = EmptyBytes();
  SharedBytes Err = EmptyBytes();
  bool Found = false;
};

// How long an entry stays fresh; at exactly this age it is expired.
inline constexpr std::chrono::nanoseconds entryLifetime = std::chrono::seconds(60);

// The cache. Every operation is atomic per key and safe from any thread. The map is split into
// shards with a lock each, so a sweep holds off at most the keys of one shard at a time. A lookup
// judges and removes an expired entry under its shard's lock, so it can never remove an entry that
// another task stored in between.
class CacheType {
public:
  using ClockType = std::function<std::chrono::steady_clock::time_point()>;

  // clock defaults to std::chrono::steady_clock::now; tests pass their own.
  explicit CacheType(ClockType clock = {});

  // Puts a new entry under key, replacing any entry there whatever its status or age.
  void Store(const std::string& key, int status, SharedBytes data, SharedBytes err,
             uint32_t sourceCrc);

  // Looks key up. An expired entry is removed (only that entry, never one stored since) and
  // reads as a miss. A lookup never renews an entry.
  LoadResult Load(const std::string& key);

  // Sleeps 60 seconds, sweeps, and again, forever.
  [[noreturn]] void Cleanup();

  // One sweep: removes every expired entry under the same rule as Load. Returns how many.
  size_t Sweep();

  // The number of entries held, expired ones included.
  size_t Size();

private:
  struct shardType {
    std::mutex Mutex;
    std::unordered_map<std::string, CompiledScript> Map;
  };
  static constexpr size_t shardCount = 64;

  shardType& shardFor(const std::string& key);
  bool expired(const CompiledScript& entry, std::chrono::steady_clock::time_point now) const;

  ClockType clock;
  std::array<shardType, shardCount> shards;
};

} // namespace compiled_cache
