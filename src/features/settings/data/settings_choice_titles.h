#pragma once

#include "app/app_strings.h"
#include "features/settings/data/local_settings_types.h"

#include <QString>

namespace tovra {

// The titles of the settings' choices as the settings tab and its sheets show
// them, in the language of `strings`.
QString themeModeTitle(const AppStrings &strings, LocalAppThemeMode mode);
QString dnsModeTitle(const AppStrings &strings, LocalDnsMode mode);
QString defaultServerTitle(const AppStrings &strings, LocalDefaultServer server);

} // namespace tovra
