#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString devBackendPath()
{
    const QByteArray dir = qgetenv("TOVRA_TEST_BINARY_DIR");
    return (dir.isEmpty() ? QCoreApplication::applicationDirPath() : QString::fromLocal8Bit(dir))
        + QStringLiteral("/tovra_dev_backend");
}

struct Got {
    int status = 0;
    QByteArray body;
};

Got get(QNetworkAccessManager &nam, const QString &url, const QByteArray &method = "GET")
{
    QNetworkRequest request{QUrl(url)};
    QNetworkReply *reply = nam.sendCustomRequest(request, method);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Got got{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll()};
    reply->deleteLater();
    return got;
}

// Reads the backend's output until its "listening on" line (families may print lines
// before it) and returns the origin it names, or an empty text.
QString waitForOrigin(QProcess &backend)
{
    static const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
    QByteArray output;
    for (;;) {
        const auto match = listening.match(QString::fromUtf8(output));
        if (match.hasMatch()) {
            return match.captured(1);
        }
        if (!backend.waitForReadyRead(10000)) {
            return {};
        }
        output += backend.readAllStandardOutput();
    }
}

} // namespace

// The real executable, as `scripts/run` starts it.
TEST(DevBackend, AnswersHealthAndReportsEverythingElseAsNotImplemented)
{
    QProcess backend;
    backend.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(backend.waitForStarted(10000)) << backend.errorString().toStdString();
    const QString origin = waitForOrigin(backend);
    ASSERT_FALSE(origin.isEmpty());

    QNetworkAccessManager nam;
    const Got health = get(nam, origin + "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.body.toStdString()), nlohmann::json({{"status", "ok"}}));

    for (const auto &[method, path] : QList<QPair<QByteArray, QString>>{{"POST", "/api/no-such-family/call"}, {"GET", "/api/no-such-family?x=1"}, {"POST", "/api/health"}}) {
        SCOPED_TRACE(method.toStdString() + " " + path.toStdString());
        const Got other = get(nam, origin + path, method);
        EXPECT_EQ(other.status, 501);
        const auto body = nlohmann::json::parse(other.body.toStdString());
        EXPECT_EQ(body.at("code"), "NOT_IMPLEMENTED");
        EXPECT_TRUE(body.at("message").is_string());
    }

    backend.kill();
    backend.waitForFinished(10000);
}

TEST(DevBackend, RefusesABadPortAndAPortInUse)
{
    QProcess bad;
    bad.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("99999")});
    ASSERT_TRUE(bad.waitForFinished(10000));
    EXPECT_NE(bad.exitCode(), 0);

    QProcess first;
    first.start(devBackendPath(), {QStringLiteral("--port"), QStringLiteral("0")});
    ASSERT_TRUE(first.waitForStarted(10000));
    const QString origin = waitForOrigin(first);
    ASSERT_FALSE(origin.isEmpty());
    QProcess second;
    second.start(devBackendPath(), {QStringLiteral("--port"), origin.section(QLatin1Char(':'), -1)});
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains("cannot listen"));
    first.kill();
    first.waitForFinished(10000);
}
