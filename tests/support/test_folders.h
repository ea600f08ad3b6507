#pragma once

#include <QString>

namespace tovra::testing {

// The folders a test program works with, found when it runs: no compile of a test
// names a path of the checkout, so that a clone at another path reuses the compiler
// cache.

// The folder of the running program: every test program is built at the top of its
// build folder.
QString testProgramDir();

// The checkout the build folder was configured from: TOVRA_SOURCE_DIR when set, else
// what the configure step wrote into the build folder (tovra-source-dir.txt).
QString testSourceDir();

} // namespace tovra::testing
