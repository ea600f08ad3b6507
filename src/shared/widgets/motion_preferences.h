#pragma once

#include "engine/change_notifier.h"

namespace tovra {

// Whether the platform asks for reduced motion. Windows reports its animation
// setting here; elsewhere it is false unless set.
class MotionPreferences : public ChangeNotifier {
    Q_OBJECT
public:
    static MotionPreferences &instance();

    bool reduceMotion() const { return _reduceMotion; }
    // Notifies the animations when the value changes.
    void setReduceMotion(bool reduce);

private:
    MotionPreferences();
    bool _reduceMotion = false;
};

} // namespace tovra
