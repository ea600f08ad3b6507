#pragma once

#include "platform/process_runner.h"

#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tovra {

// The credentials the client wrote into a configuration it hands a child (the
// engine's JSON, a WireGuard or AmneziaWG text). Whatever the child prints, these
// values go, in each spelling it may use: as written, in another letter case,
// JSON-escaped (once or more, "\u" escapes too), percent-encoded (once or more), with
// line breaks anywhere inside (inside an escape too; a value the redaction marker
// holds once its blanks and line breaks are gone keeps them), as Base64 or Base64url (also
// inside a longer Base64 run), and a key's or a UUID's bytes as hex or Base64.
// Values shorter than kMinimumLength, and the Base64 of values too short to make six
// characters of their own, are left to the key rules of redactSingBoxOutput: taking
// them out everywhere would leave no log.
//
// Every spelling of every value is found in one pass over the text: each value is a
// row of characters, each of which the text may spell in any of the ways above, and
// a table of the first two characters each row can begin with says where a row is
// worth following at all. A copy shares what was made of its values and may be read
// on any thread.
class EngineSecrets {
public:
    static constexpr qsizetype kMinimumLength = 4;
    // A longer value is looked for in pieces of at most this length too, so that a
    // part of it printed alone still goes.
    static constexpr qsizetype kLongestPiece = 256;

    EngineSecrets() = default;
    // The values under a credential key of a configuration as it is written: at any
    // depth of a JSON text (a list of them too), or in the "Key = value" lines of a
    // WireGuard text. Credential keys: uuid, password (and any "...password"),
    // private key, pre-shared key, short id, auth, auth_str, header protection key.
    // The JSON is read through the bounded parse: a text nested too deeply is read
    // by its lines alone.
    static EngineSecrets ofConfiguration(const QString &text);

    // `value`, and its trimmed form where that differs. A value too short, or one
    // the redaction marker holds (redacting could then never end), is left out.
    EngineSecrets &add(const QString &value);
    // Each value of `other` (the secrets of another configuration the same child reads).
    EngineSecrets &addAll(const EngineSecrets &other);

    bool isEmpty() const { return _values.isEmpty(); }
    const QStringList &values() const { return _values; }

    // Every spelling of every value replaced by "<redacted>".
    QString redact(const QString &text) const;

    // What the redaction in engine_launcher_log.cpp reads the values through.
    struct Compiled;
    const Compiled *compiled() const { return _compiled.get(); }

private:
    QStringList _values;
    std::shared_ptr<const Compiled> _compiled;
};

// Engine output made safe to keep as an error cause or in a log: the values of
// `secrets` in every spelling, then, for what the client did not write, UUIDs,
// keys and the values of credential fields are replaced by "<redacted>".
// Redacting again changes nothing.
QString redactSingBoxOutput(const QString &text, const EngineSecrets &secrets);

// The cause a failure built from a child's output keeps: its standard output, a
// line break and its standard error, redacted as above. Every cause made of what
// the engine, the split router's engine or the AmneziaWG 3 host printed is made here.
QString engineOutputCause(const ProcessResult &result, const EngineSecrets &secrets);

// Appends the engine's output of one run to its launcher log, one line per record
// with "[stdout] " or "[stderr] " in front. The log stays after the run, and the
// engine echoes parts of its configuration: the lines are redacted as the check
// output is (redactSingBoxOutput, with the secrets of the configuration it ran).
void appendEngineLauncherLog(const QString &path, const ProcessResult &result, const EngineSecrets &secrets);

// The engine's own log (the configuration's log output), once the engine has ended,
// redacted as its launcher log is: the engine writes it itself, and it stays. The file
// is read in blocks, each redacted with enough of the next to hold a value cut at the
// block's end, into a new file that replaces it when done (a log nothing changes in
// is left as it is), so that memory does not grow with the log. A log that cannot be
// read to its end, or written again redacted, or replaced, goes, whatever was read of
// it: the answer is then the diagnostics line that says so (none when all went well).
// Runs on the caller's thread: see redactEngineRunInBackground.
std::optional<QString> redactEngineLog(const QString &path, const EngineSecrets &secrets);
// The same, the log at `path` read through `log` (open for reading; closed here).
std::optional<QString> redactEngineLog(QIODevice &log, const QString &path, const EngineSecrets &secrets);

// What the redactions on this thread have done so far, for the tests and the
// benchmark that bound it: the characters walked to widen matches over their Base64
// runs, and the longest stretch of an engine log held at once (in characters).
struct EngineRedactionWork {
    quint64 widened = 0;
    qsizetype longestWindow = 0;
};
EngineRedactionWork &engineRedactionWork();

// Leaves the mark of a redaction to come beside `engineLog` ("<log>.redacting", empty),
// before the configuration whose values it needs goes: a crash before the redaction
// then leaves a log the next start knows to remove. False when the mark cannot be
// made. The redaction takes the mark as the file it writes.
bool markEngineLogRedaction(const QString &engineLog);

// The logs of an engine run that has ended, made safe on a worker of the shared
// thread pool, never on the caller's thread, which does not wait for it: the run's
// output appended to its launcher log (appendEngineLauncherLog), then the engine's own
// log redacted (redactEngineLog). `afterwards`, when given, runs on the worker once
// the log is redacted (the leftover configuration the values came from is removed
// only then). `report` gets the diagnostics line of a log that could not be redacted,
// on the caller's thread (a later turn of its event loop).
void redactEngineRunInBackground(std::optional<QString> launcherLog, ProcessResult output,
                                 std::optional<QString> engineLog, EngineSecrets secrets,
                                 std::function<void()> afterwards = {},
                                 std::function<void(const QString &)> report = {});
// Whether a redaction started by redactEngineRunInBackground still works on `engineLog`.
bool isEngineLogRedactionRunning(const QString &engineLog);
// Waits until every redaction started so far has ended: the client's exit finishes
// one still running, once its window has gone.
void finishEngineLogRedactions();

} // namespace tovra
