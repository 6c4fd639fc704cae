#include "qvutils/base/scopeguard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace qvutils {
namespace {

TEST(ScopeGuard, RunsOnceOnEveryWayOutUnlessCancelled) {
  std::string ran;
  {
    auto guard = OnExit([&] { ran += "a"; });
  }
  EXPECT_EQ(ran, "a");

  try {
    auto guard = OnExit([&] { ran += "b"; });
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(ran, "ab");

  {
    auto guard = OnExit([&] { ran += "c"; });
    guard.Cancel();
    EXPECT_FALSE(guard.Active());
  }
  EXPECT_EQ(ran, "ab");

  {
    auto first = OnExit([&] { ran += "d"; });
    {
      auto second = std::move(first);  // the action moves with the guard and runs once, here
      EXPECT_FALSE(first.Active());
    }
    EXPECT_EQ(ran, "abd");
  }
  EXPECT_EQ(ran, "abd");

  // Guards end in reverse order of their making, like any other local.
  {
    auto outer = OnExit([&] { ran += "1"; });
    auto inner = OnExit([&] { ran += "2"; });
  }
  EXPECT_EQ(ran, "abd21");
}

}  // namespace
}  // namespace qvutils
