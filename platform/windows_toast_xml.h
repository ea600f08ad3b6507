#pragma once

#include <QString>

namespace tovra {

// What a Windows toast needs: who raises it (the application user-model id and the
// COM activator that Windows starts when the toast is activated), and what it shows.
struct WindowsToast {
    QString appUserModelId;
    QString activatorId; // a GUID in braces
    int notificationId = 0;
    QString title;
    QString body;
    QString imageUri; // file URI, empty for none
    QString imageAlt;
    QString payload; // handed back to the activator
};

// The toast's XML content for the Windows notification manager. Every text and
// attribute value is XML-escaped, so an outside text can never add markup. The
// application and activator ids travel in the launch arguments, where the
// activator reads them back to tell our own toasts from others.
QString windowsToastXml(const WindowsToast &toast);

// `text` with & < > " ' written as entities.
QString escapeXml(const QString &text);

} // namespace tovra
