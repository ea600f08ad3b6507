#pragma once

#include "platform/process_runner.h"

#include <QString>

namespace tovra {

// tests/powershell/scripts: one "<script id>.ps1" per PowerShell text the client sends,
// byte for byte as sent (tests/powershell/powershell_scripts_test.cpp keeps them).
QString powershellGoldenFolder();

// The decoded -EncodedCommand of a PowerShell request: the whole text PowerShell runs.
// Empty when the request carries none.
QString sentPowerShellText(const ProcessRequest &request);

// Fails the running test when `request` runs a PowerShell text that is not the golden
// file of its script id: every script a test sees sent is then in the catalogue that
// is parsed and reviewed. Requests of other programs pass, and so do a test's own
// scripts, whose ids begin with "test.".
void expectGoldenPowerShell(const ProcessRequest &request);

} // namespace tovra
