/*
 * Checks two things. Creating the application sets the window icon from the program's embedded
 * main icon group, at every size from 16 to 256. Loading a group from an empty table, or under a
 * name the program lacks, returns false and leaves the icon unset.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QSize>

#include "platform/rtl/Resources.h"
#include "platform/vcl/Application.h"
#include "platform/vcl/ApplicationIcon.h"

using namespace quorvel::vcl;

namespace {

TEST(ApplicationIcon, TheProgramsMainIconBecomesTheIconOfItsWindows) {
  // The icon is cleared first, so the sizes checked can only come from what the constructor
  // loaded.
  QApplication::setWindowIcon(QIcon());
  TApplication app(nullptr);
  const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
  for (int side : {16, 24, 32, 48, 256}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << side;
}

TEST(ApplicationIcon, WithoutTheGroupOrWithNoImageTheIconStays) {
  QApplication::setWindowIcon(QIcon());
  EXPECT_FALSE(LoadApplicationIcon(quorvel::rtl::TResourceTable(), "MAINICON"));
  EXPECT_FALSE(LoadApplicationIcon(quorvel::rtl::TResourceTable::Program(), "OTHERICON"));
  EXPECT_TRUE(QApplication::windowIcon().isNull());
}

}  // namespace
