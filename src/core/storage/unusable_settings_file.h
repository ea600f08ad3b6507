#pragma once

#include "engine/change_notifier.h"

#include <QString>

namespace tovra {

// A settings file that cannot be used (a folder in its place, no right to read it,
// a repair that failed) leaves the defaults in force and every change unsaved. The
// first report says so in the log, once, and tells the listeners, so that the user
// hears of it with where the file is; later reports add nothing.
class UnusableSettingsFile : public ChangeNotifier {
    Q_OBJECT
public:
    using ChangeNotifier::ChangeNotifier;

    static UnusableSettingsFile &instance();
    // Tests: forgets every report.
    static void resetInstanceForTests();

    void report(const QString &reason);
    bool isReported() const { return _reported; }
    // Where the settings file is.
    static QString path();

private:
    bool _reported = false;
};

} // namespace tovra
