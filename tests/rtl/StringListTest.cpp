/*
 * Checks name=value access on a TStringList: a name ends at the first '=', lookup by name ignores
 * case, and SetValues replaces an existing entry, appends a new one, or drops it when given an
 * empty value.
 */
#include <gtest/gtest.h>

#include "platform/rtl/StringList.h"
#include "platform/rtl/Text.h"

using namespace quorvel::rtl;

namespace {

NativeString N(const char* s) { return NativeFromAscii(s); }

TEST(StringListTest, NameValueAccess) {
  TStringList list;
  list.Add(N("a=1"));
  list.Add(N("Session=x=y"));
  list.Add(N("plain"));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Names(1), N("Session"));
  EXPECT_EQ(list.ValueFromIndex(1), N("x=y"));
  EXPECT_EQ(list.Values(N("SESSION")), N("x=y"));
  EXPECT_EQ(list.Names(2), N(""));
  EXPECT_EQ(list.IndexOfName(N("missing")), -1);
  list.SetValues(N("a"), N("2"));
  list.SetValues(N("b"), N("3"));
  EXPECT_EQ(list.Text(), N("a=2\r\nSession=x=y\r\nplain\r\nb=3\r\n"));
  // An empty value removes the "a" entry, so the four lines become three.
  list.SetValues(N("a"), N(""));
  EXPECT_EQ(list.Count(), 3);
}

}  // namespace
