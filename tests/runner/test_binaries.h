#pragma once

#include <QString>
#include <QtGlobal>

namespace tovra::testing {

// The build folder with Tovra, data/app.so and standins/: from the test
// environment, else the folder this test was built in.
inline QString testBinaryDir()
{
    const QString fromEnvironment = qEnvironmentVariable("TOVRA_TEST_BINARY_DIR");
#ifdef TOVRA_HOST_TEST_BINARY_DIR
    if (fromEnvironment.isEmpty()) {
        return QStringLiteral(TOVRA_HOST_TEST_BINARY_DIR);
    }
#endif
    return fromEnvironment;
}

} // namespace tovra::testing
