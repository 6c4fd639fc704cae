#include "qvutils/testing/failingalloc.h"

#include <cstdlib>
#include <new>

namespace {

// The size of the allocations that fail on this thread; 0: none fails. Constant-initialised, so
// reading it inside operator new needs no allocation itself.
thread_local size_t failingSize = 0;

void* allocate(size_t n) {
  if (failingSize != 0 && n == failingSize) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qvutils::testing {

FailingAllocations::FailingAllocations(size_t size) { failingSize = size; }
FailingAllocations::~FailingAllocations() { failingSize = 0; }

}  // namespace qvutils::testing
