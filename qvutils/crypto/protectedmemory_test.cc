/*
 * Exercises the protected buffers and the secret text against the real kernel: after each change
 * of protection, a move or a release, the tests look the address up in the process's own memory
 * map instead of trusting the returned error alone. Expected contents are checked only while the
 * pages are readable. The failure test also captures the log, since a refused allocation reports
 * both ways.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "qvutils/crypto/crypto.h"
#include "qvutils/testing/test_support.h"

namespace qvutils::crypto {
namespace {

using ::testing::HasSubstr;

// The access bits ("rw-p", "r--p", "---p") of the mapping that holds p, or "" when none does.
std::string MappingAccess(const void* p) {
  // Read afresh on each call, so the answer is the mapping's state at that moment.
  std::ifstream maps("/proc/self/maps");
  const auto address = reinterpret_cast<uintptr_t>(p);
  for (std::string line; std::getline(maps, line);) {
    unsigned long long from = 0, to = 0;
    char access[5] = {};
    // The end address is exclusive: a page at 0x1000-0x2000 holds 0x1fff but not 0x2000.
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &from, &to, access) == 3 && address >= from && address < to) {
      return access;
    }
  }
  return "";
}

TEST(ProtectedMemory, AllocLockProtectFree) {
  errors::Result<ProtectedBuffer> a = Alloc(25);
  ASSERT_TRUE(a.Ok()) << a.error().Message;
  ASSERT_EQ(a->size(), 25u);
  for (size_t i = 0; i < a->size(); ++i) ASSERT_EQ(a->data()[i], 0) << i;
  EXPECT_EQ(MappingAccess(a->data()), "rw-p");
  EXPECT_TRUE(Lock(*a).Ok());

  struct Case {
    int flag;
    errors::Error want;
    const char* access;  // after the call; a refused flag changes nothing
  };
  // The order matters, because a refused flag must leave the access set by the row before it: 3 is
  // tried on a read-only page and still finds "r--p".
  const Case cases[] = {
      {ReadOnly, errors::NoError, "r--p"},           {3, errors::InvalidMemoryProtection, "r--p"},
      {NoAccess, errors::NoError, "---p"},           {0, errors::InvalidMemoryProtection, "---p"},
      {7, errors::InvalidMemoryProtection, "---p"},  {ReadWrite, errors::NoError, "rw-p"},
      {-1, errors::InvalidMemoryProtection, "rw-p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    EXPECT_EQ(Protect(*a, c.flag), c.want);
    EXPECT_EQ(MappingAccess(a->data()), c.access);
  }

  // Writing is possible only because the last accepted flag in the table was ReadWrite.
  std::memset(a->data(), 0xAB, a->size());
  Wipe(*a);
  for (size_t i = 0; i < a->size(); ++i) ASSERT_EQ(a->data()[i], 0) << i;

  // Free makes a no-access buffer writable first, then unmaps it.
  ASSERT_TRUE(Protect(*a, NoAccess).Ok());
  // Free clears the buffer's pointer, so the address is kept for the lookup afterwards.
  const void* where = a->data();
  EXPECT_TRUE(Free(*a).Ok());
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(MappingAccess(where), "");
  EXPECT_TRUE(Free(*a).Ok());  // an empty buffer has nothing to free
}

TEST(ProtectedMemory, DestructorAndMoveReleaseEachMappingOnce) {
  const void* first = nullptr;
  {
    errors::Result<ProtectedBuffer> a = Alloc(16);
    ASSERT_TRUE(a.Ok());
    first = a->data();
    ASSERT_TRUE(Protect(*a, NoAccess).Ok());
    ProtectedBuffer moved = std::move(*a);
    EXPECT_TRUE(a->empty());
    EXPECT_EQ(moved.data(), first);
    errors::Result<ProtectedBuffer> b = Alloc(16);
    ASSERT_TRUE(b.Ok());
    const void* second = b->data();
    // The mapping released here is still no-access, so this also covers the release path that must
    // make pages writable before wiping.
    moved = std::move(*b);  // the first mapping goes, the second stays
    EXPECT_EQ(MappingAccess(first), "");
    EXPECT_EQ(MappingAccess(second), "rw-p");
    // Carries the address out of the block, where the destructor of moved has run.
    first = second;
  }
  EXPECT_EQ(MappingAccess(first), "");
}

TEST(ProtectedMemory, FailuresCarryTheSystemMessageAndLogTheirLine) {
  testing::LogCapture log;
  errors::Result<ProtectedBuffer> none = Alloc(0);  // mmap refuses a zero length
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), (errors::Error{"Invalid argument", -1}));
  EXPECT_THAT(log.Text(), HasSubstr("| INFO | [\nError memcall could not allocate ]"));

  // ReadOnly is a valid flag, so the error comes from the null data pointer.
  ProtectedBuffer empty;
  EXPECT_EQ(Protect(empty, ReadOnly).Code, -1);
}

TEST(SecretText, MoveLeavesTheSourceEmpty) {
  SecretText a(std::string(100, 's'));
  SecretText b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), std::string(100, 's'));
  SecretText c(std::string("short"));
  c = std::move(b);
  EXPECT_EQ(c.size(), 100u);
  EXPECT_STREQ(SecretText(std::string("x")).c_str(), "x");
}

}  // namespace
}  // namespace qvutils::crypto
