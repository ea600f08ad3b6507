// libFuzzer target: the repair of a settings file that is not a JSON object. The
// first input byte picks a file operation that fails (0: none), the rest is the file.
#include "core/storage/preferences_recovery.h"

#include "platform/platform_services.h"

#include "bench/fuzz/fuzz_support.h"

#include <QMap>

using namespace tovra;

// The repair reaches the real environment only for the store's own path, which
// this target never asks for.
Environment &tovra::environment()
{
    std::abort();
}

namespace {

// Keeps files in a map and numbers the calls that read, write, rename or remove, so that one
// chosen call can fail. Calls to exists and the clock are not numbered.
class MemoryFiles : public PreferencesFileOperations {
public:
    explicit MemoryFiles(int failingStep) : _failingStep(failingStep) {}

    bool exists(const QString &path) const override { return files.contains(path); }
    QByteArray readAll(const QString &path) const override
    {
        step();
        return files.value(path);
    }
    void writeDurably(const QString &path, const QByteArray &bytes) const override
    {
        step();
        // Half of the bytes go in first, so a write that fails leaves a torn file: for "{}" only
        // "{" is stored. The repair then has to clear that up.
        files.insert(path, bytes.left(bytes.size() / 2));
        // True only when the write is the second numbered call, since step() has already thrown
        // for a match on any other number.
        if (_steps == _failingStep)
            throw PreferencesRecoveryError("write failed");
        files.insert(path, bytes);
    }
    void rename(const QString &from, const QString &to) const override
    {
        step();
        // A taken target is refused instead of replaced, so a rename here can't silently overwrite
        // the broken file or its backup.
        if (!files.contains(from) || files.contains(to))
            throw PreferencesRecoveryError("rename refused");
        files.insert(to, files.take(from));
    }
    void remove(const QString &path) const override
    {
        step();
        files.remove(path);
    }
    qint64 microsecondsSinceEpoch() const override { return 1700000000000000; }

    mutable QMap<QString, QByteArray> files;

private:
    void step() const
    {
        ++_steps;
        // Equality makes a single call fail and lets later ones succeed, so cleanup after the
        // failure can still work. Number 2 is left to writeDurably; if the second call is not a
        // write, nothing fails.
        if (_steps == _failingStep && _failingStep != kWriteStep)
            throw PreferencesRecoveryError("step failed");
    }
    static constexpr int kWriteStep = 2;
    int _failingStep;
    mutable int _steps = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input = fuzz::bytesOf(data, size);
    const QByteArray original = input.mid(1);
    const QString path = QStringLiteral("/settings/shared_preferences.json");
    // Gives 0 to 5. Counting starts at 1, so 0 matches no call. The characters '0' to '5' map to
    // their own digits: '2' is 50, and 50 % 6 is 2.
    MemoryFiles files(data[0] % 6);
    files.files.insert(path, original);

    bool repaired = false;
    bool failed = false;
    try {
        repaired = recoverPreferencesFile(path, files);
    } catch (const PreferencesRecoveryError &) {
        failed = true;
    }

    // The number is what microsecondsSinceEpoch() returns above; the two must change together.
    const QString backup = path + QStringLiteral(".corrupt.1700000000000000.bak");
    // Checked before the outcomes are told apart, so a failed repair must also remove its
    // temporary file.
    for (auto it = files.files.cbegin(); it != files.files.cend(); ++it) {
        if (it.key() != path && it.key() != backup)
            fuzz::broken("a temporary file stayed behind", input);
    }
    if (failed) {
        // The broken bytes are never lost: in place, or put back.
        if (files.files.value(path) != original && files.files.value(backup) != original)
            fuzz::broken("a failed repair lost the file", input);
        return 0;
    }
    if (!repaired) {
        if (files.files.value(path) != original || files.files.contains(backup))
            fuzz::broken("a file with nothing to repair was changed", input);
        return 0;
    }
    if (files.files.value(path) != QByteArrayLiteral("{}") || files.files.value(backup) != original)
        fuzz::broken("a repair did not keep the broken bytes beside a fresh file", input);
    return 0;
}
