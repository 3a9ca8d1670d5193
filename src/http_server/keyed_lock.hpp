// Locks by name (a directory, a source file) that keep submissions and compile jobs apart on disk.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace http_server {

// A readers-writer lock per key. A held lock is a GuardType, which may be handed to another
// thread and is released when it goes away, on whatever thread that happens. Waiting writers go
// before new readers, so a steady flow of readers cannot keep a writer out.
class KeyedLockType {
public:
  class GuardType {
  public:
    GuardType() = default;
    GuardType(GuardType&& other) noexcept { *this = std::move(other); }
    GuardType& operator=(GuardType&& other) noexcept;
    ~GuardType() { Release(); }
    GuardType(const GuardType&) = delete;
    GuardType& operator=(const GuardType&) = delete;

    void Release();

  private:
    friend class KeyedLockType;
    GuardType(KeyedLockType* owner, std::string key, bool exclusive)
        : owner(owner), key(std::move(key)), exclusive(exclusive) {}
    KeyedLockType* owner = nullptr;
    std::string key;
    bool exclusive = false;
  };

  // Waits until no one else holds key, then holds it alone.
  GuardType Exclusive(const std::string& key);
  // Waits until no one holds key alone and no one waits to, then holds it with other readers.
  GuardType Shared(const std::string& key);

private:
  struct entryType {
    int readers = 0;
    bool writer = false;
    int waitingWriters = 0;
    int waitingReaders = 0;
  };
  void release(const std::string& key, bool exclusive);

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<std::string, entryType> entries;
};

} // namespace http_server
