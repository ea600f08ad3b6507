#pragma once

#include "platform/desktop_services.h"

#include <QString>

namespace tovra {

// The System32 folder, from SystemRoot, then windir, then "C:\Windows". Windows
// tools are started by their absolute path in it, never looked up on PATH.
QString windowsSystem32Folder(const Environment &environment);

} // namespace tovra
