#include "runner/app_update_channel.h"
#include "engine/async/run_sync.h"
#include "engine/binary_messenger.h"
#include "tests/runner/recording_handoff_system.h"
#include "tests/runner/test_binaries.h"
#include "tests/support/temp_dir.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>

namespace tovra {
namespace {

// Gives the digest as lower-case hex, which is the form the handler accepts; the upper-case row
// further down shows the other form being refused. A file that cannot be opened gives an empty
// text instead of failing the test here.
std::string sha256Hex(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().toStdString();
}

// The application's end of the channel, on the same messenger as the host's.
// The stand-in installers are real children: the limit for their ready event leaves
// room for a slow start (a loaded machine, a sanitizer build); only the installer that
// never sets it waits the whole limit.
constexpr std::uint32_t kStandInReadyLimitMs = 3000;

// Member order matters: `messenger` and `system` are declared before `host`, which is built from
// both, and members are destroyed in reverse, so the two channels go before the messenger they
// were given. `dir` comes first and is therefore removed last.
class AppUpdateChannelTest : public ::testing::Test {
protected:
    AppUpdateChannelTest()
        : system(std::make_shared<testing::RecordingHandoffSystem>())
        , host(appUpdateChannel(&messenger, std::make_shared<AppUpdateHandler>(system, kStandInReadyLimitMs)))
        , app(QString::fromLatin1(kAppUpdateChannelName), &messenger)
    {
    }

    // Waits for the reply and turns a failed call into an exception: `MethodNotImplementedError`
    // for an unknown method, `MethodChannelError` for an error answer.
    EncodableValue call(const QString &method, const EncodableValue &arguments)
    {
        return runSync(app.invoke(method, arguments));
    }

    QString place(const QString &mode)
    {
        const QString target = dir.mkpath("downloads") + "/Tovra-Setup.exe";
        // `QFile::copy` refuses to overwrite. Without the removal, a second `place()` in a test
        // would leave the previous mode's program in position and the row would test the wrong
        // installer.
        QFile::remove(target);
        QFile::copy(testing::testBinaryDir() + "/standins/installer-" + mode + ".exe", target);
        return target;
    }

    // Takes the digest from the file as it is now, so the integrity check passes and the call gets
    // as far as the hand-off. Call it after the file has its final content.
    EncodableValue install(const QString &path)
    {
        return EncodableValue(makeEncodableMap({{"path", path}, {"sha256", sha256Hex(path)}}));
    }

    TempDir dir;
    BinaryMessenger messenger;
    std::shared_ptr<testing::RecordingHandoffSystem> system;
    std::unique_ptr<MethodChannel> host;
    MethodChannel app;
};

TEST_F(AppUpdateChannelTest, VersionAnswersTheBuildConstantsWhateverTheArgument)
{
    // None, a text, a map with a misleading "version" entry and a list: the reply must not pick up
    // anything from them.
    const EncodableValue arguments[] = {
        EncodableValue(),
        EncodableValue("1.0.4"),
        EncodableValue(makeEncodableMap({{"version", "9.9.9"}})),
        EncodableValue(EncodableList{EncodableValue(1), EncodableValue(2)}),
    };
    for (const EncodableValue &argument : arguments) {
        const EncodableValue reply = call("version", argument);
        ASSERT_TRUE(reply.isMap()) << reply.toDebugString().toStdString();
        EXPECT_EQ(reply.mapIf()->size(), 2u);
        EXPECT_EQ(reply.value("version"), EncodableValue("1.0.5"));
        // The width is checked apart from the value, because the application's end receives a
        // typed integer.
        EXPECT_TRUE(reply.value("build").isInt32());
        EXPECT_EQ(reply.value("build"), EncodableValue(10));
        // Asserted again because the `EXPECT_EQ` above lets the test go on, and `begin()` of an
        // empty map must not be dereferenced.
        ASSERT_EQ(reply.mapIf()->size(), 2u);
        EXPECT_EQ(reply.mapIf()->begin()->first, EncodableValue("version")) << "the version comes first";
    }
}

TEST_F(AppUpdateChannelTest, OtherMethodsAreNotImplemented)
{
    // Two of these names differ from real ones only in letter case, so they show that names are
    // matched exactly; the empty name must be refused as well.
    for (const char *method : {"installPermission", "Version", "installwindows", ""}) {
        EXPECT_THROW(call(method, EncodableValue()), MethodNotImplementedError) << method;
    }
}

// One bad call and the full error it must produce. Empty `details` stand for a null value, so a
// row also fails if the handler adds details of its own.
struct ErrorRow {
    const char *what;
    EncodableValue arguments;
    QString code;
    QString message;
    EncodableValue details;
};

TEST_F(AppUpdateChannelTest, InstallWindowsAnswersEveryFailureWithItsFixedError)
{
    // A real installer and its true digest: each row then breaks just the one thing it names, and
    // cannot fail for a second reason.
    const QString ready = place("ready");
    const std::string digest = sha256Hex(ready);
    const QString kMissing = "Missing installer parameters";
    const QString kIntegrity = "Installer integrity verification failed";

    // The rows fall into two groups. An argument that is no map gives UPDATE_INSTALL; a map whose
    // entries are missing, of the wrong type or not matching gives INVALID_UPDATE. So `{"sha256",
    // 64}` lands in the second group although the digest is as good as absent.
    const ErrorRow rows[] = {
        {"no argument", EncodableValue(), "UPDATE_INSTALL", kMissing, {}},
        {"a list", EncodableValue(EncodableList{EncodableValue(ready), EncodableValue(digest)}), "UPDATE_INSTALL", kMissing, {}},
        {"a text", EncodableValue(ready), "UPDATE_INSTALL", kMissing, {}},
        {"no sha256", EncodableValue(makeEncodableMap({{"path", ready}})), "INVALID_UPDATE", kIntegrity, {}},
        {"sha256 not a text", EncodableValue(makeEncodableMap({{"path", ready}, {"sha256", 64}})), "INVALID_UPDATE",
         kIntegrity, {}},
        {"no path", EncodableValue(makeEncodableMap({{"sha256", digest}})), "INVALID_UPDATE", kIntegrity, {}},
        {"path not a text", EncodableValue(makeEncodableMap({{"path", EncodableList{EncodableValue(ready)}}, {"sha256", digest}})),
         "INVALID_UPDATE", kIntegrity, {}},
        {"upper-case digest", EncodableValue(makeEncodableMap({{"path", ready}, {"sha256", QString::fromStdString(digest).toUpper()}})),
         "INVALID_UPDATE", kIntegrity, {}},
        {"missing file", EncodableValue(makeEncodableMap({{"path", dir.filePath("downloads/none.exe")}, {"sha256", digest}})),
         "INVALID_UPDATE", kIntegrity, {}},
    };
    for (const ErrorRow &row : rows) {
        try {
            const EncodableValue reply = call("installWindows", row.arguments);
            // Without this a call that succeeds would skip the catch block and the row would pass
            // unchecked.
            ADD_FAILURE() << row.what << ": answered " << reply.toDebugString().toStdString();
        } catch (const MethodChannelError &error) {
            EXPECT_EQ(error.code, row.code) << row.what;
            EXPECT_EQ(error.message, row.message) << row.what;
            EXPECT_EQ(error.details, row.details) << row.what;
        }
    }
    // The log covers all the rows above, so a single start in any of them would show here.
    EXPECT_TRUE(std::find(system->log.begin(), system->log.end(), "start") == system->log.end());
}

// The codec never carries text that is not UTF-8; the handler still refuses such a
// path rather than converting part of it.
TEST_F(AppUpdateChannelTest, APathThatIsNotUtf8CountsAsEmpty)
{
    const QString ready = place("ready");
    // Called directly, without the channel, because the codec could not bring these bytes to the
    // handler.
    AppUpdateHandler handler(system, kStandInReadyLimitMs);
    QString code;
    MethodResultFunctions result([](const EncodableValue &) { ADD_FAILURE() << "answered success"; },
                                 [&](const QString &c, const QString &, const EncodableValue &) { code = c; }, {});
    // Dropping the stray byte would name the real, matching installer.
    std::string bytes = ready.toStdString();
    // Four back from the end is just before ".exe", so the name becomes "Tovra-Setup", the stray
    // byte, ".exe".
    bytes.insert(bytes.size() - 4, "\xFF");
    handler.installUpdate(EncodableValue(makeEncodableMap({{"path", bytes}, {"sha256", sha256Hex(ready)}})), result);
    EXPECT_EQ(code, "INVALID_UPDATE");
    // Still zero: the path is refused before the system is asked to open anything.
    EXPECT_EQ(system->opens, 0);
}

TEST_F(AppUpdateChannelTest, InstallWindowsHandOffOutcomes)
{
    // Verified, but no program.
    const QString bogus = dir.writeFile("downloads/bogus.exe", "not a program");
    // The execute permission makes the start fail over the file's content, which is ENOEXEC;
    // without it the error would be about permission and the row would expect the wrong number.
    QFile::setPermissions(bogus, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // `prepare` is a function, not a ready value, because `place()` reuses one file name and the
    // faults sit in the shared `system`. Run while the table is being built, the last row's file
    // and faults would apply to every row.
    struct Row {
        const char *what;
        std::function<EncodableValue()> prepare;
        QString code;  // empty: success
        QString message;
        EncodableValue details;
    };
    const QString kStart = "Windows could not start the installer";
    const QString kNotReady = "Installer did not acknowledge readiness";
    const Row rows[] = {
        {"ready", [&] { return install(place("ready")); }, "", "", {}},
        {"exits without the event", [&] { return install(place("exit")); }, "UPDATE_INSTALL_NOT_READY", kNotReady, {}},
        {"never sets the event", [&] { return install(place("silent")); }, "UPDATE_INSTALL_NOT_READY", kNotReady, {}},
        {"cannot start", [&] { return install(bogus); }, "UPDATE_INSTALL", kStart, EncodableValue(ENOEXEC)},
        {"elevation declined",
         [&] {
             // A declined elevation shares its message with a failed start; the code and the
             // ECANCELED detail are what tell the two apart.
             system->refuseStartWith = system->cancelledErrorCode();
             return install(place("ready"));
         },
         "UPDATE_INSTALL_CANCELLED", kStart, EncodableValue(ECANCELED)},
        {"no random bytes",
         [&] {
             system->failRandom = true;
             return install(place("ready"));
         },
         "UPDATE_INSTALL", "Cannot create handoff", {}},
        {"no event",
         [&] {
             system->failEvent = true;
             return install(place("ready"));
         },
         "UPDATE_INSTALL", "Cannot create handoff", {}},
    };
    for (const Row &row : rows) {
        // Reset before `prepare()`, which may switch a fault on again. The last two rows expect
        // the same answer, so a `failRandom` left over from the first would let the second pass
        // without its event ever failing.
        system->refuseStartWith.reset();
        system->failRandom = false;
        system->failEvent = false;
        const EncodableValue arguments = row.prepare();
        try {
            const EncodableValue reply = call("installWindows", arguments);
            EXPECT_TRUE(row.code.isEmpty()) << row.what << ": answered success";
            EXPECT_TRUE(reply.isNull()) << row.what;
        } catch (const MethodChannelError &error) {
            EXPECT_EQ(error.code, row.code) << row.what;
            EXPECT_EQ(error.message, row.message) << row.what;
            EXPECT_EQ(error.details, row.details) << row.what;
            // Rows without a number skip this; where an errno is given, it must also arrive as a
            // 32-bit integer.
            if (row.details.isInteger()) {
                EXPECT_TRUE(error.details.isInt32()) << row.what;
            }
        }
    }
}

} // namespace
} // namespace tovra
