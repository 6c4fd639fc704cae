/*
 * Checks how outcomes behave when operations succeed, fail or throw. Lambdas run through Recover
 * and RecoverSilently show what replaces a result lost to an exception, and a table drives Error,
 * Result and ExitStatus through the same cases. The other tests pin Result's accessors and a few
 * catalogue values. What gets logged is not checked.
 */
#include "qvutils/errors/errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qvutils::errors {
namespace {

TEST(Recover, StopsFaultsAndReturnsTheZeroResult) {
  EXPECT_EQ(Recover("FileHandler.ReadFile()", [] { return std::string("content"); }), "content");
  EXPECT_EQ(Recover("FileHandler.ReadFile()", []() -> std::string { throw std::runtime_error("boom"); }), "");
  // The thrown int is stopped by Recover's catch-all, and the empty label skips describing it. The
  // pair is value-initialised, hence the 0.
  auto pair = RecoverSilently([]() -> std::pair<std::string, int> { throw 42; });
  EXPECT_EQ(pair, (std::pair<std::string, int>{"", 0}));
  bool ran = false;
  // A void body has no fault value, so what can be checked is that it ran and that the exception
  // did not escape.
  Recover("X()", [&] {
    ran = true;
    throw std::logic_error("void body");
  });
  EXPECT_TRUE(ran);
}

// Success is the code alone; a stopped fault is never success; codes become exit statuses.
TEST(Error, SuccessByCodeAloneAndExitStatuses) {
  struct Case {
    const char* name;
    Error error;
    bool ok;
    int exitStatus;
  } cases[] = {
      {"the catalogue's success", NoError, true, 0},
      {"code 0 with another text", {"done", 0}, true, 0},
      {"a default-made record", Error{}, true, 0},
      {"\"No Error\" with a failure code", {"No Error", -1}, false, 1},
      {"a general failure", {"open failed", -1}, false, 1},
      {"a command that exited non-zero", {"exit status 3", -2}, false, 1},
      {"a stopped fault", UnknownPanic, false, 1},
      {"an installer catalogue code", CopyServiceToInitD, false, 100},
      {"a deregistration code", DeregisterServiceShutdown, false, 107},
      {"a code beyond the exit statuses", NoRunningInstance, false, 1},
      {"a download code", OtherDownloadFailed, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.Ok(), c.ok);
    // Codes 1 to 125 pass through and other failures give 1: 107 stays 107, while 301, 801 and -4
    // become 1.
    EXPECT_EQ(ExitStatus(c.error), c.exitStatus);
    const Result<int> asResult = c.ok ? Result<int>(7) : Result<int>(c.error);
    EXPECT_EQ(asResult.Ok(), c.ok);
    EXPECT_EQ(ExitStatus(asResult), c.exitStatus);
    EXPECT_EQ(asResult.Status(), c.ok ? NoError : c.error);
  }
}

TEST(Result, HoldsAValueOrAFailureNeverASuccessRecord) {
  Result<std::string> text = std::string("content");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "content");
  EXPECT_EQ(text->size(), 7u);
  EXPECT_EQ(text.error(), NoError);

  const Result<std::string> failed = Error{"Unable to Read File", 304};
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error().Code, 304);
  EXPECT_EQ(failed.value_or("fallback"), "fallback");

  // A success record carries no value: it cannot make a successful Result.
  const Result<int> fromSuccess = NoError;
  // Result's constructor turns NoError's code 0 into -1 and keeps its text, so this failure still
  // reads "No Error".
  EXPECT_FALSE(fromSuccess.Ok());
  EXPECT_EQ(fromSuccess.error().Message, "No Error");
  EXPECT_NE(fromSuccess.error().Code, 0);
}

TEST(Recover, AStoppedFaultIsNeverSuccess) {
  // A zero-valued Error would have code 0 and pass for success, so the faultValue specialisation
  // supplies UnknownPanic instead.
  EXPECT_EQ(Recover("X()", []() -> Error { throw std::runtime_error("boom"); }), UnknownPanic);
  EXPECT_FALSE(RecoverSilently([]() -> Error { throw 1; }).Ok());
  const Result<std::string> r = Recover("X()", []() -> Result<std::string> { throw std::runtime_error("boom"); });
  EXPECT_EQ(r.error(), UnknownPanic);
  EXPECT_EQ(Recover("X()", [] { return Result<int>(3); }).value(), 3);
}

TEST(ErrorCatalogue, SuccessAndFixedValues) {
  EXPECT_TRUE(NoError.Ok());
  EXPECT_FALSE(UpdateServicePath.Ok());
  EXPECT_EQ(UpdateServicePath.Code, 110);
  EXPECT_EQ(UnknownPanic.Code, -4);
}

}  // namespace
}  // namespace qvutils::errors
