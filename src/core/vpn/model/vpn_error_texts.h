#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace tovra {

// The user text of a VPN or backend error code (compared with its case), in
// Russian or through the translation table; the generic text for a code without
// one of its own and for none.
QString vpnErrorMessage(const std::optional<QString> &code, bool isRu);

// True exactly when the code has no text of its own (also for none): the error
// dialog then offers to contact support.
bool vpnErrorNeedsSupport(const std::optional<QString> &code);

// The prefilled support ticket after a failed attempt. Server, device and version
// are written on one line each, and as "—" when empty, longer than 80 characters
// or holding an address ("://"). The version line is left out when `appVersion` is
// empty. The text ends with the label the user goes on typing after.
QString vpnSupportDescription(bool isRu, const QDateTime &attemptTime, const QString &device,
                              const QString &protocol, const QString &server, const QString &appVersion);

} // namespace tovra
