#pragma once

#include <QString>
#include <QStringList>

namespace tovra {

// What the engine needs to start: the engine's files in the data folder beside
// the executable, and the arguments for the application's entry point.
struct EngineProject {
    QString baseFolder;           // the executable's folder; the three paths below are relative to it
    QString assetsPath;           // "data/app_assets"
    QString icuDataPath;          // "data/icudtl.dat"
    QString applicationLibrary;   // "data/app.so" ("data/app.dll" on Windows)
    QStringList entryPointArguments;

    static EngineProject fromDataFolder(const QString &baseFolder, const QString &dataFolder = QStringLiteral("data"));
};

} // namespace tovra
