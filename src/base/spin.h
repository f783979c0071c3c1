// Short busy-waits for locks that are held for microseconds: retrying a few times before going
// to sleep spares the waiter a context switch and the holder a wake-up call at its unlock.
//
//   std::unique_lock lock(mu_, std::defer_lock);
//   qv::base::LockSpinning(lock);
#pragma once

namespace qv::base {

// CpuRelax tells the processor that the caller is in a busy-wait loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// kLockSpins is how often LockSpinning retries a taken lock before it blocks.
inline constexpr int kLockSpins = 200;

// LockSpinning takes the lock of `lock` (which must not own it yet): at once when it is free,
// after a short busy-wait when its holder lets go within it, else by blocking. Returns whether
// it had to wait at all.
template <typename UniqueLock>
bool LockSpinning(UniqueLock& lock, int spins = kLockSpins) {
  if (lock.try_lock()) return false;
  for (int i = 0; i < spins; ++i) {
    CpuRelax();
    if (lock.try_lock()) return true;
  }
  lock.lock();
  return true;
}

}  // namespace qv::base
