/*
 * Checks two ways of raising a desktop toast: the XML text for Windows, compared whole with a
 * golden string, and the D-Bus notifier, run against a recording service on a private session bus.
 * The D-Bus test is one sequence on a single notifier, so the replaced toast, the connection count
 * and the fallback all build on earlier steps. The recording service lives in an inner scope, and
 * leaving that scope is what moves the same notifier from delivery to fallback.
 */
#include "platform/dbus_toast_notifier.h"
#include "platform/windows_toast_xml.h"

#include "engine/async/run_sync.h"
#include "tests/support/event_pump.h"
#include "tests/support/recording_notification_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(WindowsToastXml, CarriesTheIdsAndEscapesEveryText)
{
    WindowsToast toast;
    toast.appUserModelId = QStringLiteral("Tovra.Desktop");
    toast.activatorId = QStringLiteral("{6F1C0C3E-2B7A-4D59-9A8E-3C1D5B7E4F21}");
    toast.notificationId = 101;
    toast.title = QStringLiteral("Support <replied> & \"more\"");
    toast.body = QStringLiteral("It's </text><text>injected");
    // This is already a URI, so its %20 must come through unchanged while the bare & is escaped
    // for XML.
    toast.imageUri = QStringLiteral("file:///C:/Program%20Files/Tovra/data/app_assets/images/a&b.png");
    toast.imageAlt = QStringLiteral("Tovra");
    toast.payload = QStringLiteral("open&x=1");
    // The launch value is encoded twice. The payload open&x=1 is percent-encoded to open%26x%3D1,
    // so its own & and = cannot split the launch query; then the separators between the fields
    // become &amp; for the XML attribute.
    const QString golden = QStringLiteral(
        "<toast launch=\"aumid=Tovra.Desktop&amp;activator=%7B6F1C0C3E-2B7A-4D59-9A8E-3C1D5B7E4F21%7D&amp;id=101"
        "&amp;payload=open%26x%3D1\" activationType=\"foreground\">"
        "<visual><binding template=\"ToastGeneric\">"
        "<text>Support &lt;replied&gt; &amp; &quot;more&quot;</text>"
        "<text>It&apos;s &lt;/text&gt;&lt;text&gt;injected</text>"
        "<image src=\"file:///C:/Program%20Files/Tovra/data/app_assets/images/a&amp;b.png\" alt=\"Tovra\" "
        "addImageQuery=\"false\" placement=\"appLogoOverride\" hint-crop=\"circle\"/>"
        "</binding></visual></toast>");
    EXPECT_EQ(windowsToastXml(toast), golden);

    // With no image the whole element has to go, not just its src value.
    toast.imageUri.clear();
    EXPECT_FALSE(windowsToastXml(toast).contains(QLatin1String("<image")));
}

// A real notification service on a private session bus of the test's own.
TEST(DBusToastNotifier, SendsToTheServiceAndFallsBackWhenNoneAnswers)
{
    if (!PrivateDBusSession::daemonAvailable()) {
        GTEST_SKIP() << "dbus-daemon is not installed (scripts/install-deps installs it)";
    }
    PrivateDBusSession session;
    ASSERT_TRUE(session.isRunning());
    QDBusConnection serviceBus = session.connect(QStringLiteral("toast-service"));
    QDBusConnection clientBus = session.connect(QStringLiteral("toast-client"));
    ASSERT_TRUE(serviceBus.isConnected());
    ASSERT_TRUE(clientBus.isConnected());

    // Both are captured by reference in the notifier's callbacks, so they are declared before it
    // and outlive it.
    QStringList fallbacks;
    int connects = 0;
    DBusToastNotifier notifier(DBusToastNotifier::ConnectionSource([&] {
                                   ++connects;
                                   return clientBus;
                               }),
                               [&](const QString &title, const QString &body) { fallbacks << title + "|" + body; });
    EXPECT_EQ(connects, 0) << "the bus is opened by the first toast call, not at start";
    {
        // The service announces body-markup, so an unescaped body would be shown as formatting;
        // the body check below depends on this entry.
        RecordingNotificationService service(serviceBus, {QStringLiteral("body"), QStringLiteral("body-markup"),
                                                          QStringLiteral("actions")});
        ASSERT_TRUE(service.registerOnBus());
        EXPECT_TRUE(runSync(notifier.initialize(QStringLiteral("Tovra"), QStringLiteral("Tovra.Desktop"),
                                                QStringLiteral("{6F1C0C3E-2B7A-4D59-9A8E-3C1D5B7E4F21}"))));
        runSync(notifier.show(QStringLiteral("Support replied"), QStringLiteral("<b>Open</b> Tovra & see"),
                              QStringLiteral("file:///opt/tovra/data/app_assets/images/tovra_notification_avatar.png"),
                              QStringLiteral("p1")));
        ASSERT_EQ(service.received.size(), 1);
        const auto &sent = service.received[0];
        EXPECT_EQ(sent.appName, QStringLiteral("Tovra"));
        EXPECT_EQ(sent.summary, QStringLiteral("Support replied"));
        EXPECT_EQ(sent.body, QStringLiteral("&lt;b&gt;Open&lt;/b&gt; Tovra &amp; see")) << "markup stays text";
        // The caller passes a file URI, but the hint carries the plain local path.
        EXPECT_EQ(sent.hints.value(QStringLiteral("image-path")).toString(),
                  QStringLiteral("/opt/tovra/data/app_assets/images/tovra_notification_avatar.png"));
        EXPECT_TRUE(sent.actions.contains(QStringLiteral("default")));

        // The D-Bus action signal carries only the toast's id and the action key, so the notifier
        // itself has to remember that this id belongs to payload p1.
        QStringList taps;
        QObject::connect(&notifier, &ToastNotifier::tapped, [&](const QString &payload) { taps << payload; });
        service.invokeAction(sent.id, QStringLiteral("default"));
        // The signal comes back over the bus, so it is seen only once the event loop has run.
        ASSERT_TRUE(pumpEventsUntil([&] { return !taps.isEmpty(); }, /*flushDeletes=*/false));
        EXPECT_EQ(taps, QStringList{"p1"});

        // The next toast replaces the shown one.
        runSync(notifier.show(QStringLiteral("Second"), QStringLiteral("b"), QString(), QString()));
        ASSERT_EQ(service.received.size(), 2);
        EXPECT_EQ(service.received[1].replacesId, sent.id);
        EXPECT_TRUE(fallbacks.isEmpty());
    }

    // No service answers any more: the tray's message takes over.
    runSync(notifier.show(QStringLiteral("Support replied"), QStringLiteral("Open Tovra to view."), QString(), QString()));
    // Title and body reach the fallback unchanged, joined here with a bar by the test's own
    // callback.
    EXPECT_EQ(fallbacks, QStringList{"Support replied|Open Tovra to view."});
    EXPECT_FALSE(runSync(notifier.initialize(QStringLiteral("Tovra"), QString(), QString())));
    // Two initialize and three show calls have shared one connection, even after the service went
    // away.
    EXPECT_EQ(connects, 1);
}

} // namespace
} // namespace tovra
