#include "tests/support/build_paths.h"

// The two folders reach this one file alone (as definitions on its compile
// line), so that every other test file compiles alike in two clones of the
// same sources and is shared through the compiler cache.

namespace yorv::test {

QString buildDir()
{
    const QString fromEnv = qEnvironmentVariable("YORV_BUILD_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(YORV_CONFIGURED_BUILD_DIR) : fromEnv;
}

QString sourceDir()
{
    return QStringLiteral(YORV_CONFIGURED_SOURCE_DIR);
}

} // namespace yorv::test
