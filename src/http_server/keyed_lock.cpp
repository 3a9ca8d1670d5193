// Readers-writer locks by name.
#include "http_server/keyed_lock.hpp"

namespace http_server {

// Whatever this guard held is released first; clearing other.owner stops the moved-from guard from
// releasing the lock a second time.
KeyedLockType::GuardType& KeyedLockType::GuardType::operator=(GuardType&& other) noexcept {
  if (this != &other) {
    Release();
    owner = other.owner;
    key = std::move(other.key);
    exclusive = other.exclusive;
    other.owner = nullptr;
  }
  return *this;
}

void KeyedLockType::GuardType::Release() {
  if (owner != nullptr) {
    owner->release(key, exclusive);
    owner = nullptr;
  }
}

KeyedLockType::GuardType KeyedLockType::Exclusive(const std::string& key) {
  std::unique_lock lock(mutex);
  // The entry is made on first use, and the reference survives the wait because release erases
  // only entries with nobody holding or waiting.
  entryType& entry = entries[key];
  entry.waitingWriters++;
  // Being counted as a waiting writer before waiting blocks new readers in Shared.
  changed.wait(lock, [&] { return !entry.writer && entry.readers == 0; });
  entry.waitingWriters--;
  entry.writer = true;
  return GuardType(this, key, true);
}

KeyedLockType::GuardType KeyedLockType::Shared(const std::string& key) {
  std::unique_lock lock(mutex);
  entryType& entry = entries[key];
  entry.waitingReaders++;
  changed.wait(lock, [&] { return !entry.writer && entry.waitingWriters == 0; });
  entry.waitingReaders--;
  entry.readers++;
  return GuardType(this, key, false);
}

void KeyedLockType::release(const std::string& key, bool exclusive) {
  std::lock_guard lock(mutex);
  auto it = entries.find(key);
  if (it == entries.end())
    return;
  if (exclusive)
    it->second.writer = false;
  else
    it->second.readers--;
  // Entries in which nobody holds or waits are dropped, so the map keeps only keys in use.
  if (!it->second.writer && it->second.readers == 0 && it->second.waitingWriters == 0 &&
      it->second.waitingReaders == 0)
    entries.erase(it);
  // Waiters on every key share one condition variable, so all are woken to check their own entry.
  changed.notify_all();
}

} // namespace http_server
