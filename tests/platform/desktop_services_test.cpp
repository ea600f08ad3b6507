/*
 * Exercises small services against Qt and the real process state: opening addresses, building a
 * file dialog filter, reading environment variables and the settings folder, and drawing random
 * bytes. Handlers registered with QDesktopServices stand in for the desktop, so the launcher's
 * result can be compared with what was really handed over. Tests that change process-wide state
 * put it back.
 */
#include "platform/desktop_url_launcher.h"
#include "platform/open_ssl_secure_random.h"
#include "platform/qt_file_picker.h"
#include "platform/system_environment.h"

#include "engine/async/run_sync.h"
#include "tests/support/scoped_environment.h"

#include <QCoreApplication>
#include <QDesktopServices>

#include <gtest/gtest.h>

namespace tovra {
namespace {

// Catches what QDesktopServices would hand to the desktop, so nothing really opens.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl &url) { urls.append(url); }
};

class DesktopUrlLauncherTest : public ::testing::Test {
protected:
    // Refused schemes are listed as well: if one slipped through, it would be recorded here
    // instead of starting a program.
    const QStringList schemes = {QStringLiteral("https"), QStringLiteral("http"), QStringLiteral("file"),
                                 QStringLiteral("javascript"), QStringLiteral("mailto"), QStringLiteral("tovra")};
    OpenedUrls opened;
    void SetUp() override
    {
        for (const QString &scheme : schemes) {
            // Qt calls the handler by its name, so open() has to remain a slot that takes a QUrl.
            QDesktopServices::setUrlHandler(scheme, &opened, "open");
        }
    }
    void TearDown() override
    {
        // The registrations are process-wide and point at `opened`, which goes away with the
        // fixture.
        for (const QString &scheme : schemes) {
            QDesktopServices::unsetUrlHandler(scheme);
        }
    }
};

TEST_F(DesktopUrlLauncherTest, OnlyHttpsAddressesReachTheDesktop)
{
    struct Case {
        const char *address;
        bool opens;
    };
    // QUrl lower-cases the scheme, so HTTPS passes. An https address without a host is refused
    // despite its scheme.
    const Case cases[] = {
        {"https://tovra.example/checkout.html?plan=year#token=abc", true},
        {"HTTPS://tovra.example/", true},
        {"http://tovra.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:support@tovra.example", false},
        {"tovra://open", false},
        {"https:///no-host", false},
        {"", false},
    };
    DesktopUrlLauncher launcher;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        opened.urls.clear();
        const QUrl url(QString::fromLatin1(c.address));
        EXPECT_EQ(runSync(launcher.launch(url)), c.opens);
        EXPECT_EQ(opened.urls.size(), c.opens ? 1 : 0);
    }
}

TEST(QtFilePicker, FilterNamesEachExtensionOnce)
{
    EXPECT_EQ(QtFilePicker::filterFor({QStringLiteral("exe")}), QStringLiteral("Files (*.exe)"));
    // A leading dot and surrounding spaces are dropped before the pattern is built.
    EXPECT_EQ(QtFilePicker::filterFor({QStringLiteral(".exe"), QStringLiteral(" com ")}),
              QStringLiteral("Files (*.exe *.com)"));
    EXPECT_EQ(QtFilePicker::filterFor({}), QStringLiteral("Files (*)"));
}

TEST(SystemEnvironment, AnEmptyVariableIsNotAMissingOne)
{
    SystemEnvironment environment;
    const ScopedEnvironmentVariable empty("TOVRA_TEST_EMPTY", QByteArray(""));
    const ScopedEnvironmentVariable unset("TOVRA_TEST_UNSET", std::nullopt);
    // An optional that holds an empty string equals QString(), while one without a value does not,
    // so this line tells the two cases apart.
    EXPECT_EQ(environment.variable(QStringLiteral("TOVRA_TEST_EMPTY")), QString());
    EXPECT_EQ(environment.variable(QStringLiteral("TOVRA_TEST_UNSET")), std::nullopt);
}

TEST(SystemEnvironment, TheSettingsFolderDoesNotFollowTheApplicationName)
{
    SystemEnvironment environment;
    const QString before = environment.applicationSupportDirectory();
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("renamed"));
    EXPECT_EQ(environment.applicationSupportDirectory(), before);
    // EXPECT does not leave the test on failure, so the name is restored either way.
    QCoreApplication::setApplicationName(name);
    EXPECT_TRUE(before.endsWith(QStringLiteral("/Tovra/Tovra"))) << before.toStdString();
}

TEST(OpenSslSecureRandom, GivesTheAskedNumberOfFreshBytes)
{
    OpenSslSecureRandom random;
    const QByteArray first = random.bytes(32);
    const QByteArray second = random.bytes(32);
    EXPECT_EQ(first.size(), 32);
    EXPECT_NE(first, second);
    // An untouched zero-filled buffer would fail here. A false alarm from real random bytes has a
    // chance of one in 2^256.
    EXPECT_NE(first, QByteArray(32, '\0'));
    EXPECT_TRUE(random.bytes(0).isEmpty());
    EXPECT_THROW(random.bytes(-1), SecureRandomError);
}

} // namespace
} // namespace tovra

#include "desktop_services_test.moc"
