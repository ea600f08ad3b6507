#pragma once

// The development backend that `scripts/run` starts, run as a real child process
// on a free port for the tests that drive it through the client's services.

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <signal.h>

namespace tovra {

class DevBackendProcess {
public:
    bool start(QString &error)
    {
        const QString binary = QDir(qEnvironmentVariable("TOVRA_TEST_BINARY_DIR")).filePath(QStringLiteral("tovra_dev_backend"));
        if (!QFileInfo(binary).isExecutable()) {
            error = QStringLiteral("not built: ") + binary;
            return false;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOVRA_DEV_DEMO_PASSWORD"), QStringLiteral("demo-password-1"));
        _process.setProcessEnvironment(environment);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(binary, {QStringLiteral("--port"), QStringLiteral("0")});
        const QRegularExpression listening(QStringLiteral("listening on (http://127\\.0\\.0\\.1:\\d+)"));
        const bool ok = waitForLine(listening, origin);
        if (!ok) {
            error = QStringLiteral("did not start: ") + QString::fromUtf8(_output);
        }
        return ok;
    }
    // Waits for a line of the log; the cap only keeps a broken run from hanging.
    bool waitForLine(const QRegularExpression &pattern, QString &captured)
    {
        QElapsedTimer cap;
        cap.start();
        while (cap.elapsed() < 10000) {
            const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(_output));
            if (match.hasMatch()) {
                captured = match.captured(1);
                return true;
            }
            if (!_process.waitForReadyRead(200) && _process.state() == QProcess::NotRunning) {
                return false;
            }
            _output += _process.readAll();
        }
        return false;
    }
    QString output() const { return QString::fromUtf8(_output); }
    // A backend that has stopped answering: the process is frozen, so its port
    // still takes connections and nothing comes back (stop() still ends it).
    bool freeze() { return _process.processId() > 0 && ::kill(pid_t(_process.processId()), SIGSTOP) == 0; }
    void stop()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }
    ~DevBackendProcess() { stop(); }

    QString origin;

private:
    QProcess _process;
    QByteArray _output;
};

} // namespace tovra
