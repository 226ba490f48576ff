#include <gtest/gtest.h>

#include "platform/rtl/Resources.h"

namespace quorvel::rtl {
namespace {

TEST(NoResources, ProgramWithoutTableHasNoEntries) {
  EXPECT_TRUE(TResourceTable::Program().Entries().empty());
  EXPECT_EQ(TResourceTable::Program().Find(RT_MANIFEST, 1), nullptr);
  EXPECT_TRUE(TResourceTable::LoadFromFile("/proc/self/exe").Entries().empty());
}

}  // namespace
}  // namespace quorvel::rtl
