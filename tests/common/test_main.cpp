// Test entry point: GoogleTest inside a QCoreApplication, so that Qt event loops, timers and
// queued connections work in every test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "common/test_env.h"

int main(int argc, char** argv) {
    kdSetTestEnvironmentDefaults();
    ::testing::InitGoogleMock(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
