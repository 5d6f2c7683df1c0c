// Support for tests of Qt code (main in qt_test_main.cc): every warning Qt or
// the QML engine logs is recorded; QtWarningsTest fails a test that leaves
// one it did not take.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

namespace qt_test {

// The warnings (and worse) logged since the last call, oldest first.
QStringList TakeWarnings();

class QtWarningsTest : public ::testing::Test {
 protected:
  void SetUp() override { TakeWarnings(); }
  void TearDown() override {
    const QStringList left = TakeWarnings();
    EXPECT_TRUE(left.isEmpty()) << left.join('\n').toStdString();
  }
};

}  // namespace qt_test
