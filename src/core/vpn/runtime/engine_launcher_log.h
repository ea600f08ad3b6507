#pragma once

#include "platform/process_runner.h"

#include <QString>

namespace tovra {

// Appends the engine's output of one run to its launcher log, one line per record
// with "[stdout] " or "[stderr] " in front. The log stays after the run, and the
// engine echoes parts of its configuration: the lines are redacted as the check
// output is (redactSingBoxOutput).
void appendEngineLauncherLog(const QString &path, const ProcessResult &result);

} // namespace tovra
