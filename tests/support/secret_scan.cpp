/*
 * Searches bytes and files for known secrets by plain substring match. Each secret is expanded
 * into its encoded byte forms when it is added, so secrets must be added before a check runs. The
 * folder check lists files for the file check, which, like the check on loose bytes, relies on
 * kindsIn() and turns the kinds found into a gtest result.
 */
#include "tests/support/secret_scan.h"

#include "core/vpn/windows/engine_launcher_log.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <nlohmann/json.hpp>

namespace tovra::testing {

namespace {

QByteArray jsonEscaped(const QString &text)
{
    // The surrounding quotes are cut off, because a secret may stand in the middle of a longer
    // JSON string. The text a"b gives a\"b.
    const std::string quoted = nlohmann::json(text.toStdString()).dump();
    return QByteArray::fromStdString(quoted.substr(1, quoted.size() - 2));
}

QByteArray utf16(const QString &text)
{
    // Two bytes for each UTF-16 unit, in the machine's byte order and without a terminator.
    return QByteArray(reinterpret_cast<const char *>(text.utf16()), text.size() * 2);
}

} // namespace

SecretScan &SecretScan::add(const QString &kind, const QString &secret)
{
    // A refused secret is not stored, so later checks do not look for it.
    if (secret.size() < kMinimumLength) {
        ADD_FAILURE() << "the " << kind.toStdString() << " is too short to scan for";
        return *this;
    }
    Secret entry{kind, {}};
    const QByteArray utf8 = secret.toUtf8();
    for (const QByteArray &form : {utf8, jsonEscaped(secret), QUrl::toPercentEncoding(secret), utf8.toBase64(),
                                   utf8.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
                                   utf16(secret)}) {
        // Forms often coincide: "abc123" is the same in UTF-8, JSON and percent-encoding, and both
        // Base64 variants give "YWJjMTIz", so three of the six forms are kept.
        if (!entry.forms.contains(form)) {
            entry.forms.append(form);
        }
    }
    _secrets.append(entry);
    return *this;
}

SecretScan &SecretScan::addConfiguration(const QString &kind, const QString &text)
{
    // Trimmed, so that the text is also found where its outer blank lines were dropped.
    add(kind, text.trimmed());
    // "PrivateKey = …" lines, and "pbk=…&sid=…" pairs of a URI.
    static const QRegularExpression pair(QStringLiteral("([A-Za-z][A-Za-z0-9_-]*)\\s*=\\s*([^\\s&#]+)"));
    // A value ends at white space, & or #, so the = padding of a Base64 key stays in it. In
    // "pbk=AAAABBBBCCCCDDDD&sid=1234" the first value has 16 characters and is added as "<kind>
    // (pbk)"; the second has 4 and is skipped.
    for (auto it = pair.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString value = match.captured(2);
        // Shorter values (ports, flags, MTUs, small numbers) are no credential.
        if (value.size() >= 16) {
            add(kind + QStringLiteral(" (") + match.captured(1) + QLatin1Char(')'), value);
        }
    }
    return *this;
}

QStringList SecretScan::kindsIn(const QByteArray &bytes) const
{
    QStringList kinds;
    for (const Secret &secret : _secrets) {
        for (const QByteArray &form : secret.forms) {
            if (bytes.contains(form)) {
                kinds.append(secret.kind);
                // One matching form is enough, so a secret adds its kind once. Two secrets added
                // under the same kind can still list it twice.
                break;
            }
        }
    }
    return kinds;
}

::testing::AssertionResult SecretScan::bytesAreClean(const QString &what, const QByteArray &bytes) const
{
    const QStringList kinds = kindsIn(bytes);
    if (kinds.isEmpty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << what.toStdString() << " holds: " << kinds.join(QStringLiteral(", ")).toStdString();
}

::testing::AssertionResult SecretScan::filesAreClean(const QStringList &files) const
{
    QStringList findings;
    for (const QString &path : files) {
        QFile file(path);
        // Also passes over folders and other paths that are not regular files.
        if (!QFileInfo(path).isFile()) {
            continue;
        }
        if (!file.open(QIODevice::ReadOnly)) {
            // A file that exists but could not be checked counts as a finding, so the result
            // cannot be a success.
            findings.append(path + QStringLiteral(": cannot be read"));
            continue;
        }
        const QStringList kinds = kindsIn(file.readAll());
        if (!kinds.isEmpty()) {
            findings.append(path + QStringLiteral(" holds: ") + kinds.join(QStringLiteral(", ")));
        }
    }
    if (findings.isEmpty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "secrets in files:\n  " << findings.join(QStringLiteral("\n  ")).toStdString();
}

::testing::AssertionResult SecretScan::folderIsClean(const QString &folder) const
{
    // The engine logs the client still makes safe on a worker are waited for first,
    // as the client's exit waits for them.
    finishEngineLogRedactions();
    QStringList files;
    // Without Hidden, dot files would be left out. On Unix, System also lists sockets and pipes,
    // which the isFile() test in filesAreClean() drops before anything is read.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(it.next());
    }
    return filesAreClean(files);
}

} // namespace tovra::testing
