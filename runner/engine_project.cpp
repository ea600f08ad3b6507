/*
 * Derives the engine's file paths by joining fixed names to the data folder; nothing is checked on
 * disk, and entryPointArguments is left empty for the caller.
 */
#include "runner/engine_project.h"

#include "engine/application_loader.h"

namespace tovra {

EngineProject EngineProject::fromDataFolder(const QString &baseFolder, const QString &dataFolder)
{
    EngineProject project;
    project.baseFolder = baseFolder;
    project.assetsPath = dataFolder + QStringLiteral("/app_assets");
    project.icuDataPath = dataFolder + QStringLiteral("/icudtl.dat");
    project.applicationLibrary = dataFolder + QLatin1Char('/') + ApplicationLoader::libraryFileName();
    return project;
}

} // namespace tovra
