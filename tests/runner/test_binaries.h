#pragma once

#include "tests/support/test_folders.h"

#include <QString>
#include <QtGlobal>

namespace tovra::testing {

// The build folder with Tovra, data/app.so and standins/: from the test
// environment, else the folder of this test program (the top of its build folder).
inline QString testBinaryDir()
{
    const QString fromEnvironment = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR");
    return fromEnvironment.isEmpty() ? testProgramDir() : fromEnvironment;
}

} // namespace tovra::testing
