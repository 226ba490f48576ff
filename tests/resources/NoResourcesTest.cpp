/*
 * Checks that a program linked without a resource table finds no entries, whether it asks the
 * process or reads its own file through /proc/self/exe.
 */
#include <gtest/gtest.h>

#include "platform/rtl/Resources.h"
#include "tests/support/ProgramFile.h"

namespace quorvel::rtl {
namespace {

using testing_support::LoadResourceTable;

TEST(NoResources, ProgramWithoutTableHasNoEntries) {
  EXPECT_TRUE(TResourceTable::Program().Entries().empty());
  EXPECT_EQ(TResourceTable::Program().Find(RT_MANIFEST, 1), nullptr);
  EXPECT_TRUE(LoadResourceTable("/proc/self/exe").Entries().empty());
}

}  // namespace
}  // namespace quorvel::rtl
