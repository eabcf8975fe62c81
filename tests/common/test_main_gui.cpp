// Test entry point for widget tests: a QApplication (the offscreen platform unless a display
// is given through QT_QPA_PLATFORM).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include "common/test_env.h"

int main(int argc, char** argv) {
    kdSetTestEnvironmentDefaults();
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
