// Strings for text that held secret values or raw command output: their allocator wipes every block it hands
// back, so neither growth (the old block) nor release leaves a copy in freed heap memory. Large blocks are mapped
// from the kernel and unmapped on release instead: their pages leave the process (the kernel zeroes a page before
// it is handed out again), and wiping a capacity that was never touched would only fault it in. Header-only; used
// by the command runner and by the response that carries a run's output, on any thread.
#pragma once

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace zelk {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  static constexpr std::size_t MAPPED_BYTES = 1024 * 1024;

  T* allocate(std::size_t n) {
    if (n * sizeof(T) < MAPPED_BYTES) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, n * sizeof(T), MADV_HUGEPAGE);  // a large output faults in 2 MiB at a time, not 4 KiB
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= MAPPED_BYTES) {
      ::munmap(p, n * sizeof(T));
      return;
    }
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes the bytes a short string keeps inside the object itself (the allocator never sees those) and empties it.
inline void wipe(WipedString& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

inline WipedString to_wiped(std::string_view text) { return WipedString(text.data(), text.size()); }

}  // namespace zelk
