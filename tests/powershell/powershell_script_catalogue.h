#pragma once

#include <QList>
#include <QString>

namespace tovra {

// One PowerShell text the client sends, exactly as PowerShell gets it (the decoded
// -EncodedCommand of the request the product's own tools layer builds). Values travel
// in environment variables or on standard input, so each text is fixed.
struct PowerShellScript {
    QString id;
    QString text;
};

// Every script the client can send; a script sent under an id missing here fails the
// test that sends it (see tests/support/powershell_golden.h).
QList<PowerShellScript> powershellScriptCatalogue();

} // namespace tovra
