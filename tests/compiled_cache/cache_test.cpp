// The compiled-result cache: expiry on the monotonic clock, replacement, shared bytes, sweeps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "compiled_cache/cache.hpp"

namespace {

using namespace compiled_cache;
using namespace std::chrono_literals;

// A clock that only moves when the test moves it.
struct manualClockType {
  // Ticks are kept as an atomic count of steady_clock units, so the cache can read the time on one
  // thread while the test advances it on another; Now rebuilds a time_point from that count.
  std::atomic<std::chrono::steady_clock::rep> ticks{1'000'000'000};
  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
  }
  // Every later Load, Store or Sweep sees the moved time.
  void Advance(std::chrono::nanoseconds d) { ticks += d.count(); }
};

class CacheTest : public testing::Test {
protected:
  manualClockType clock;
  // The cache reads time only through this callable; clock is declared first, so it is constructed
  // before the cache that captures it.
  CacheType cache{[this] { return clock.Now(); }};
};

TEST_F(CacheTest, MissReturnsNoneZeroAndEmpty) {
  LoadResult r = cache.Load("0102030405060708090a0b0c:17");
  EXPECT_FALSE(r.Found);
  EXPECT_EQ(r.Status, COMPILE_STATUS_NONE);
  EXPECT_EQ(r.SourceCrc, 0u);
  // A miss still gives non-null Data and Err, so callers can dereference them without a check.
  ASSERT_TRUE(r.Data && r.Err);
  EXPECT_TRUE(r.Data->empty());
  EXPECT_TRUE(r.Err->empty());
}

TEST_F(CacheTest, EntryExpiresAtExactlySixtySeconds) {
  cache.Store("k", COMPILE_STATUS_OK, MakeBytes("image"), nullptr, 7);
  // Stored at T: at T + 60 s - 1 ns the entry is still found, and one nanosecond later, at an age
  // of exactly 60 s, it is gone.
  clock.Advance(60s - 1ns);
  LoadResult fresh = cache.Load("k");
  EXPECT_TRUE(fresh.Found);
  EXPECT_EQ(*fresh.Data, "image");
  clock.Advance(1ns);
  EXPECT_FALSE(cache.Load("k").Found);
  EXPECT_EQ(cache.Size(), 0u) << "the expired entry is removed by the lookup";
  EXPECT_FALSE(cache.Load("k").Found);
  EXPECT_EQ(cache.Sweep(), 0u);
}

TEST_F(CacheTest, PendingEntryCarriesCrcAndNothingElse) {
  // Null data and error pointers come back from Load as empty strings, never as null.
  cache.Store("k", COMPILE_STATUS_PROCESS, nullptr, nullptr, 0xdeadbeef);
  LoadResult r = cache.Load("k");
  EXPECT_TRUE(r.Found);
  EXPECT_EQ(r.Status, COMPILE_STATUS_PROCESS);
  EXPECT_EQ(r.SourceCrc, 0xdeadbeefu);
  EXPECT_TRUE(r.Data->empty());
  EXPECT_TRUE(r.Err->empty());
}

TEST_F(CacheTest, StoreReplacesWholeEntryAndRestartsItsTime) {
  cache.Store("k", COMPILE_STATUS_PROCESS, nullptr, nullptr, 1);
  clock.Advance(50s);
  // Worked: first store at 0 s, this one at 50 s; a lookup at 109 s still finds it and one at 110
  // s does not, so the 60 s count restarts at the second store.
  cache.Store("k", COMPILE_STATUS_ERR, nullptr, MakeBytes("1:1: error\r\n"), 2);
  clock.Advance(59s);
  LoadResult r = cache.Load("k");
  ASSERT_TRUE(r.Found) << "readable until 110 s after the first store";
  EXPECT_EQ(r.Status, COMPILE_STATUS_ERR);
  EXPECT_EQ(r.SourceCrc, 2u);
  EXPECT_EQ(*r.Err, "1:1: error\r\n");
  clock.Advance(1s);
  EXPECT_FALSE(cache.Load("k").Found);
}

TEST_F(CacheTest, LookupDoesNotRenewAndKeysAreCaseSensitive) {
  cache.Store("abc:1", COMPILE_STATUS_OK, MakeBytes("x"), nullptr, 1);
  clock.Advance(30s);
  // A hit at 30 s does not extend the entry's life: 60 s after the store it is gone.
  EXPECT_TRUE(cache.Load("abc:1").Found);
  EXPECT_FALSE(cache.Load("ABC:1").Found);
  clock.Advance(30s);
  EXPECT_FALSE(cache.Load("abc:1").Found);
}

TEST_F(CacheTest, BytesAreSharedNotCopiedAndOutliveTheEntry) {
  SharedBytes image = MakeBytes(std::string(1 << 20, 'x'));
  const std::string* raw = image.get();
  cache.Store("k", COMPILE_STATUS_OK, image, nullptr, 1);
  LoadResult r = cache.Load("k");
  // Same address as the stored string: the cache holds the caller's shared bytes, not a copy.
  EXPECT_EQ(r.Data.get(), raw);
  cache.Store("k", COMPILE_STATUS_PROCESS, nullptr, nullptr, 2);
  clock.Advance(61s);
  cache.Sweep();
  // The entry is replaced and swept and the test's own handle dropped; only r.Data still owns the
  // 1 MiB, and it must stay valid.
  image.reset();
  EXPECT_EQ(r.Data->size(), 1u << 20) << "a reader keeps what it loaded";
}

TEST_F(CacheTest, SweepRemovesOnlyExpiredEntries) {
  cache.Store("old", COMPILE_STATUS_OK, MakeBytes("a"), nullptr, 1);
  clock.Advance(30s);
  cache.Store("young", COMPILE_STATUS_OK, MakeBytes("b"), nullptr, 2);
  clock.Advance(30s);
  // At 60 s 'old' has reached its 60 s age and goes while 'young', 30 s old, stays; at 90 s
  // 'young' reaches 60 s and goes too.
  EXPECT_EQ(cache.Sweep(), 1u);
  EXPECT_TRUE(cache.Load("young").Found);
  clock.Advance(30s);
  EXPECT_EQ(cache.Sweep(), 1u);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(CacheRace, ExpiredRemovalNeverTakesANewerEntry) {
  // The real clock; a store that races with the lookup or sweep that removes the old entry must
  // stay readable afterwards.
  std::atomic<std::chrono::steady_clock::rep> offset{0};
  CacheType cache([&] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(offset.load()); });
  for (int round = 0; round < 200; round++) {
    std::string key = "k" + std::to_string(round);
    offset = 0;
    cache.Store(key, COMPILE_STATUS_OK, MakeBytes("old"), nullptr, 1);
    // Jumping 61 s expires the 'old' entry; the sweep and the lookup then race with a store of the
    // same key, and none of them may remove the fresh entry.
    offset = std::chrono::nanoseconds(61s).count();
    std::thread sweeper([&] { cache.Sweep(); });
    std::thread loader([&] { cache.Load(key); });
    cache.Store(key, COMPILE_STATUS_OK, MakeBytes("new"), nullptr, 2);
    sweeper.join();
    loader.join();
    LoadResult r = cache.Load(key);
    ASSERT_TRUE(r.Found) << "round " << round;
    EXPECT_EQ(*r.Data, "new");
  }
}

TEST(CacheRace, ManyTasksStoreAndLoadWhileSweeping) {
  CacheType cache;
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop)
      cache.Sweep();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        std::string key = std::to_string(t) + ":" + std::to_string(i % 50);
        cache.Store(key, COMPILE_STATUS_OK, MakeBytes(key), nullptr, static_cast<uint32_t>(i));
        LoadResult r = cache.Load(key);
        // A Load right after its own Store must hit even while the sweeper runs, as long as the
        // run stays under the 60 s lifetime.
        ASSERT_TRUE(r.Found);
        EXPECT_EQ(*r.Data, key);
      }
    });
  for (auto& w : workers)
    w.join();
  stop = true;
  sweeper.join();
  // i % 50 gives each worker 50 keys: 4 workers x 50 = 200 distinct keys left.
  EXPECT_EQ(cache.Size(), 200u);
}

} // namespace
