#include "tests/support/simulated_trusted_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tovra {

namespace {

QByteArray digest(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

bool writeFresh(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return false;
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(bytes) == bytes.size() && file.flush();
}

class SimulatedHeldFile final : public HeldFile {
public:
    SimulatedHeldFile(QString path, QString key, std::shared_ptr<QSet<QString>> held)
        : _path(std::move(path))
        , _key(std::move(key))
        , _held(std::move(held))
    {
        _held->insert(_key);
    }
    ~SimulatedHeldFile() override { _held->remove(_key); }
    QString path() const override { return _path; }

private:
    QString _path;
    QString _key;
    std::shared_ptr<QSet<QString>> _held;
};

} // namespace

QString SimulatedTrustedFiles::key(const QString &path)
{
    return QDir::cleanPath(QFileInfo(QDir::fromNativeSeparators(path)).absoluteFilePath()).toLower();
}

std::unique_ptr<HeldFile> SimulatedTrustedFiles::writeHeld(const QString &path, const QByteArray &bytes)
{
    const QString local = QDir::fromNativeSeparators(path);
    if (isHeld(path) || !writeFresh(local, bytes)) {
        return nullptr;
    }
    _heldWrites << path;
    return std::make_unique<SimulatedHeldFile>(path, key(path), _held);
}

bool SimulatedTrustedFiles::writeSealed(const QString &path, const QByteArray &bytes)
{
    if (!writeFresh(QDir::fromNativeSeparators(path), bytes)) {
        return false;
    }
    _sealed.insert(key(path), digest(bytes));
    return true;
}

std::optional<QByteArray> SimulatedTrustedFiles::readSealed(const QString &path)
{
    QFile file(QDir::fromNativeSeparators(path));
    const auto sealed = _sealed.constFind(key(path));
    if (sealed == _sealed.constEnd() || !file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    if (digest(bytes) != *sealed) {
        return std::nullopt; // written by someone else since
    }
    return bytes;
}

bool SimulatedTrustedFiles::isHeld(const QString &path) const { return _held->contains(key(path)); }

bool SimulatedTrustedFiles::userChange(const QString &path, const QByteArray &bytes, bool append)
{
    if (isHeld(path)) {
        return false; // a sharing violation
    }
    QFile file(QDir::fromNativeSeparators(path));
    if (!file.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate))) {
        return false;
    }
    return file.write(bytes) == bytes.size() && file.flush();
}

bool SimulatedTrustedFiles::userWrite(const QString &path, const QByteArray &bytes) { return userChange(path, bytes, false); }

bool SimulatedTrustedFiles::userAppend(const QString &path, const QByteArray &bytes) { return userChange(path, bytes, true); }

} // namespace tovra
