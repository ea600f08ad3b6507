#pragma once

// Checks that files a test leaves behind (logs, diagnostics, runtime folders) hold
// none of the secrets the test used. A finding names the file and the secret's kind,
// never the secret itself, so that a failing run does not leak it either.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace tovra::testing {

class SecretScan {
public:
    // Secrets shorter than this would match by chance; adding one fails the test.
    static constexpr qsizetype kMinimumLength = 6;

    // `kind` says what the secret is ("access token", "e-mail code"); it is what a
    // finding prints. Also found: the JSON-escaped, percent-encoded, Base64 and
    // UTF-16 forms of the secret.
    SecretScan &add(const QString &kind, const QString &secret);
    // A configuration text (WireGuard, AmneziaWG, a profile URI's query): the text
    // as a whole and each value of a "key = value" line or "key=value" pair long
    // enough to be a credential, each as "<kind> (<key>)".
    SecretScan &addConfiguration(const QString &kind, const QString &text);

    // Every file below `folder`, recursively (a missing folder holds nothing).
    ::testing::AssertionResult folderIsClean(const QString &folder) const;
    // These files (a missing one holds nothing).
    ::testing::AssertionResult filesAreClean(const QStringList &files) const;
    // Bytes a test caught elsewhere (a process's output, a message), named `what`.
    ::testing::AssertionResult bytesAreClean(const QString &what, const QByteArray &bytes) const;

    // What the scan found in `bytes`: the kinds, in the order they were added.
    QStringList kindsIn(const QByteArray &bytes) const;

private:
    struct Secret {
        QString kind;
        QList<QByteArray> forms;
    };
    QList<Secret> _secrets;
};

} // namespace tovra::testing
