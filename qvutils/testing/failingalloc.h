// Real allocation faults for the tests of the fault guards: a test program that compiles
// failingalloc.cc in replaces the global allocation functions (the language's own way to do so),
// and while a FailingAllocations lives, every allocation of its size on that thread fails with
// std::bad_alloc. A test picks a size that only the guarded code allocates.
#pragma once

#include <cstddef>

namespace qvutils::testing {

class FailingAllocations {
 public:
  explicit FailingAllocations(size_t size);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace qvutils::testing
