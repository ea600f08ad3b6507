#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

namespace tovra {

// A file could not be written to the disk. what() names the step and the file
// ("cannot write <path>: <reason>"), never the bytes.
class DurableFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DurableFileAccess { ordinary, ownerOnly };

// Creates or truncates `path` with `bytes`, flushed and synced to the disk before it
// returns; throws DurableFileError at the first step that fails.
void writeFileDurably(const QString &path, const QByteArray &bytes,
                      DurableFileAccess access = DurableFileAccess::ordinary);

// Replaces `path` as a whole: a sibling temporary file is written, flushed, synced
// and renamed over the old one. On any failure the old file stays byte for byte
// and DurableFileError is thrown. Every whole-file replacement goes through here:
// QSaveFile alone reports success after a failed flush of a small buffered write
// (a full disk, a size limit) and renames the empty temporary file over the old one.
void replaceFileDurably(const QString &path, const QByteArray &bytes,
                        DurableFileAccess access = DurableFileAccess::ordinary);

} // namespace tovra
