// The fault guard of GetColumns: a fault while the columns are split is stopped there, reported
// under its label through the guard's sink into the common log, and gives no columns, while the
// unguarded form lets it through to its caller's own guard. The fault is a real one (testing/failingalloc):
// an allocation of one chosen size fails on the test's thread, the size of a column only the split
// builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "qvutils/base/text.h"
#include "qvutils/testing/failingalloc.h"
#include "qvutils/testing/test_support.h"

namespace qvutils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GetColumnsGuard, AFaultIsLoggedUnderItsLabelAndGivesNoColumns) {
  testing::LogCapture log;
  // The second column is the one text of its length: its copy is the allocation that fails.
  const std::string wide(77777, 'w');
  const std::string line = "  1234  " + wide + " pts/0 ";

  std::vector<std::string> guarded;
  bool escaped = false;
  {
    testing::FailingAllocations failing(wide.size() + 1);
    guarded = GetColumns(line, " ");
    try {
      (void)unguarded::GetColumns(line, " ");
    } catch (const std::bad_alloc&) {
      escaped = true;
    }
  }

  EXPECT_THAT(guarded, IsEmpty());
  EXPECT_TRUE(escaped) << "the unguarded form must leave the fault to its caller";
  EXPECT_THAT(log.Lines(), ElementsAre("In ParserUtil.GetColumns() => Recovered from Panic : std::bad_alloc"));
  // Without a fault the same line splits as ever.
  EXPECT_THAT(GetColumns(line, " "), ElementsAre("1234", wide, "pts/0"));
}

}  // namespace
}  // namespace qvutils
