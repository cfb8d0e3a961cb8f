#include "tests/support/helper_process.h"

#include <QApplication>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

// One Qt application for every test binary; tests run headless.
int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Started by a test as its second process: the helper's work only.
    if (const std::optional<int> status = yorv::test::runHelperIfAsked())
        return *status;
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
