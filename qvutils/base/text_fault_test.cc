// The fault guard of GetColumns: a fault while the columns are split is stopped there, reported
// under its label through the guard's sink into the common log, and gives no columns, while the
// unguarded form lets it through to its caller's own guard. The fault is a real one: this program
// replaces the global allocation functions so that an allocation of one chosen size fails on the
// test's thread, the size of a column only the split builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "qvutils/base/text.h"
#include "qvutils/testing/test_support.h"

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

namespace qvutils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GetColumnsGuard, AFaultIsLoggedUnderItsLabelAndGivesNoColumns) {
  testing::LogCapture log;
  // The second column is the one text of its length: its copy is the allocation that fails.
  const std::string wide(77777, 'w');
  const std::string line = "  1234  " + wide + " pts/0 ";

  failingSize = wide.size() + 1;
  const std::vector<std::string> guarded = GetColumns(line, " ");
  bool escaped = false;
  try {
    (void)unguarded::GetColumns(line, " ");
  } catch (const std::bad_alloc&) {
    escaped = true;
  }
  failingSize = 0;

  EXPECT_THAT(guarded, IsEmpty());
  EXPECT_TRUE(escaped) << "the unguarded form must leave the fault to its caller";
  EXPECT_THAT(log.Lines(), ElementsAre("In ParserUtil.GetColumns() => Recovered from Panic : std::bad_alloc"));
  // Without a fault the same line splits as ever.
  EXPECT_THAT(GetColumns(line, " "), ElementsAre("1234", wide, "pts/0"));
}

}  // namespace
}  // namespace qvutils
