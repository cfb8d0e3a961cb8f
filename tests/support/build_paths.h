#pragma once

#include <QString>

namespace yorv::test {

// The build folder: YORV_BUILD_DIR from the environment (ctest sets it), else
// the one this build was configured with.
QString buildDir();

// The source checkout this build was configured from.
QString sourceDir();

} // namespace yorv::test
