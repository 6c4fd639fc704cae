#include "qvutils/errors/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qvutils::errors {
namespace {

TEST(Recover, StopsFaultsAndReturnsTheZeroResult) {
  EXPECT_EQ(Recover("FileHandler.ReadFile()", [] { return std::string("content"); }), "content");
  EXPECT_EQ(Recover("FileHandler.ReadFile()", []() -> std::string { throw std::runtime_error("boom"); }), "");
  auto pair = RecoverSilently([]() -> std::pair<std::string, int> { throw 42; });
  EXPECT_EQ(pair, (std::pair<std::string, int>{"", 0}));
  bool ran = false;
  Recover("X()", [&] { ran = true; throw std::logic_error("void body"); });
  EXPECT_TRUE(ran);
}

TEST(ErrorCatalogue, SuccessAndFixedValues) {
  EXPECT_TRUE(NoError.Ok());
  EXPECT_FALSE(UpdateServicePath.Ok());
  EXPECT_EQ(UpdateServicePath.Code, 110);
  EXPECT_EQ(UnknownPanic.Code, -4);
}

}  // namespace
}  // namespace qvutils::errors
