#pragma once

#include "tests/support/build_paths.h"

#include <QDir>
#include <QString>

namespace yorv::test {

// Where tests save their screenshots: YORV_TEST_ARTIFACTS, else the build
// folder's tests/artifacts. Made when missing.
inline QString artifactsDir()
{
    QString dir = qEnvironmentVariable("YORV_TEST_ARTIFACTS");
    if (dir.isEmpty())
        dir = buildDir() + QStringLiteral("/tests/artifacts");
    QDir().mkpath(dir);
    return dir;
}

} // namespace yorv::test
