/*
 * Checks QueryDiskSpace on the current directory, named both ways, and on a path that does not
 * exist.
 */
#include <gtest/gtest.h>

#include "lib/platform/disk_space.h"

namespace platform {
namespace {

TEST(DiskSpaceContract, TheCurrentDirectoryHasSpaceAndAMissingOneFails) {
  DiskSpace space;
  ASSERT_TRUE(QueryDiskSpace(".", &space));
  EXPECT_GT(space.freeBytes, 0u);
  EXPECT_GE(space.blockBytes, 512u);
  DiskSpace sameDirectory;
  ASSERT_TRUE(QueryDiskSpace("", &sameDirectory));  // empty: the current one
  // Free space can change between the two calls, so only the block size is compared.
  EXPECT_EQ(sameDirectory.blockBytes, space.blockBytes);

  DiskSpace missing;
  // A value set beforehand shows that a failed query clears the result rather than leaving it
  // untouched.
  missing.freeBytes = 7;
  EXPECT_FALSE(QueryDiskSpace("no-such-directory-here/below", &missing));
  EXPECT_EQ(missing.freeBytes, 0u);
}

}  // namespace
}  // namespace platform
