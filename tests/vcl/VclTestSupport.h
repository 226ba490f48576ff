// What the window library's tests share: a fresh application object per test
// and a bounded way to let the GUI thread run until something has happened.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/vcl/Application.h"
#include "platform/vcl/ErrorBox.h"

namespace quorvel::vcl::testing {

// Handles the GUI thread's events until `done` holds; false after `limit`.
inline bool RunUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class VclTest : public ::testing::Test {
 protected:
  void SetUp() override { Application = new TApplication(nullptr); }
  void TearDown() override {
    SetErrorBoxObserver(nullptr);
    delete Application;
    Application = nullptr;
  }
};

}  // namespace quorvel::vcl::testing
