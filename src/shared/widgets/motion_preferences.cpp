/*
 * Holds the process-wide reduced-motion flag, read from Windows once at first use and announced to
 * listeners when setReduceMotion changes it.
 */
#include "shared/widgets/motion_preferences.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tovra {

MotionPreferences::MotionPreferences()
{
#ifdef Q_OS_WIN
    BOOL animations = TRUE;
    // A failed query leaves the default, with motion allowed.
    if (SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &animations, 0)) {
        _reduceMotion = !animations;
    }
#endif
}

MotionPreferences &MotionPreferences::instance()
{
    static MotionPreferences preferences;
    return preferences;
}

void MotionPreferences::setReduceMotion(bool reduce)
{
    if (_reduceMotion == reduce) {
        return;
    }
    _reduceMotion = reduce;
    notifyListeners();
}

} // namespace tovra
