#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <stdexcept>

namespace tovra {

// A real folder for one test, removed with everything in it afterwards.
class TempDir {
public:
    TempDir()
    {
        if (!_dir.isValid()) {
            throw std::runtime_error("cannot create a temporary folder: " + _dir.errorString().toStdString());
        }
    }

    QString path() const { return _dir.path(); }
    QString filePath(const QString &relative) const { return _dir.filePath(relative); }

    // Writes `bytes` to `relative`, creating the folders above it.
    QString writeFile(const QString &relative, const QByteArray &bytes) const
    {
        const QString target = filePath(relative);
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile file(target);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
            throw std::runtime_error("cannot write " + target.toStdString());
        }
        return target;
    }

    // The file's bytes; throws when it cannot be read.
    QByteArray readFile(const QString &relative) const
    {
        QFile file(filePath(relative));
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error("cannot read " + file.fileName().toStdString());
        }
        return file.readAll();
    }

    bool exists(const QString &relative) const { return QFileInfo::exists(filePath(relative)); }

    QString mkpath(const QString &relative) const
    {
        const QString target = filePath(relative);
        QDir().mkpath(target);
        return target;
    }

private:
    QTemporaryDir _dir;
};

} // namespace tovra
