#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/rtl/Text.h"

// No QApplication here: each test's application object comes with the window
// library's unit, as in the program, so a test can fork before Qt runs.
int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::testing::InitGoogleTest(&argc, argv);
  quorvel::rtl::SetAnsiCodePage("CP1252");
  return RUN_ALL_TESTS();
}
