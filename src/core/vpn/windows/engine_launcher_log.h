#pragma once

#include "platform/process_runner.h"

#include <QString>

namespace tovra {

// Engine output made safe to keep as an error cause or in a log: UUIDs, keys and the
// values of credential fields are replaced by "<redacted>".
QString redactSingBoxOutput(const QString &text);

// Appends the engine's output of one run to its launcher log, one line per record
// with "[stdout] " or "[stderr] " in front. The log stays after the run, and the
// engine echoes parts of its configuration: the lines are redacted as the check
// output is (redactSingBoxOutput).
void appendEngineLauncherLog(const QString &path, const ProcessResult &result);

} // namespace tovra
