#pragma once

#include "tests/support/artifacts.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <iostream>

namespace yorv::test {

// The running test's name as a file name, "Suite.Test" with its parameters,
// anything but letters, digits, dots and dashes made an underscore.
inline QString currentTestFileName()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QString name = test ? QStringLiteral("%1.%2").arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))
                        : QStringLiteral("outside-a-test");
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    return name.replace(unsafe, QStringLiteral("_"));
}

// Keeps what a failed test's process wrote among the artifacts, as
// "Suite.Test<suffix>", and says where on the standard error, beside the
// failure.
inline void keepForFailedTest(const QString& suffix, const QString& text, const char* what)
{
    const QString path = artifactsDir() + QLatin1Char('/') + currentTestFileName() + suffix;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || file.write(text.toUtf8()) < 0 || !file.flush()) {
        std::cerr << "[ kept log ] " << what << ": could not be written to " << path.toStdString() << std::endl;
        return;
    }
    std::cerr << "[ kept log ] " << what << ": " << path.toStdString() << std::endl;
}

} // namespace yorv::test
