#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/rtl/Text.h"

int main(int argc, char** argv) {
  // No display is needed, nor used when there is one.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  // A death test runs in a fresh copy of this program, not in a fork of a
  // process that already has Qt's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  quorvel::rtl::SetAnsiCodePage("CP1252");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
