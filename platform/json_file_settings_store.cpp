/*
 * Keeps settings in memory as one ordered JSON object backed by a file. Reads go through a lookup
 * that loads the file on first use; changes edit the cached object and then write all of it back.
 * A flag is raised before each write and lowered only after success, and it decides whether an
 * unchanged value may skip the write and whether a reload may drop the cache. Errors in the file
 * or in saving leave as SettingsStoreError.
 */
#include "platform/json_file_settings_store.h"

#include "platform/bounded_json.h"
#include "platform/durable_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>

namespace tovra {

namespace {
using Json = nlohmann::ordered_json;

std::string utf8(const QString &text) { return text.toStdString(); }
} // namespace

JsonFileSettingsStore::JsonFileSettingsStore(QString filePath)
    : _filePath(std::move(filePath))
{
}

// Loads the cache if it is empty and returns it. The reference is good until reload() resets the
// cache.
Json &JsonFileSettingsStore::values()
{
    if (_values) {
        return *_values;
    }
    QFile file(_filePath);
    if (!file.exists()) {
        _values = Json::object();
        return *_values;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw SettingsStoreError("cannot read the settings file " + utf8(_filePath) + ": "
                                 + utf8(file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got, so a read error shows only in error(). Without this check
    // a partial read would be parsed as the whole file.
    if (file.error() != QFileDevice::NoError) {
        throw SettingsStoreError("cannot read the settings file " + utf8(_filePath) + ": "
                                 + utf8(file.errorString()));
    }
    // Parsed into a local first: if parsing or the object check fails, the cache stays empty and
    // the next call reads the file again.
    Json parsed;
    try {
        parsed = parseOutsideJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const JsonInputError &error) {
        // The file may hold a token: the text names the fault and where it is, not the bytes.
        throw SettingsStoreError("the settings file " + utf8(_filePath) + " holds " + error.what()
                                 + "; it was left unchanged");
    }
    if (!parsed.is_object()) {
        throw SettingsStoreError("the settings file " + utf8(_filePath) + " holds a JSON " + parsed.type_name()
                                 + " instead of an object; it was left unchanged");
    }
    _values = std::move(parsed);
    return *_values;
}

// The pointer leads into the cache. ordered_json keeps its entries in a vector, so adding or
// erasing a key can move them: use the result before the next change or reload.
const Json *JsonFileSettingsStore::find(const QString &key)
{
    Json &all = values();
    const auto it = all.find(utf8(key));
    return it == all.end() ? nullptr : &*it;
}

std::optional<QString> JsonFileSettingsStore::getString(const QString &key)
{
    const Json *value = find(key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return QString::fromStdString(value->get_ref<const std::string &>());
}

std::optional<bool> JsonFileSettingsStore::getBool(const QString &key)
{
    const Json *value = find(key);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<qint64> JsonFileSettingsStore::getInt(const QString &key)
{
    const Json *value = find(key);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    // The parser stores non-negative integers as unsigned. 9223372036854775807 still fits qint64,
    // but 9223372036854775808 would come out negative, so it counts as no value.
    if (value->is_number_unsigned()
        && value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
        return std::nullopt;
    }
    return value->get<qint64>();
}

std::optional<QStringList> JsonFileSettingsStore::getStringList(const QString &key)
{
    const Json *value = find(key);
    if (!value || !value->is_array()) {
        return std::nullopt;
    }
    QStringList out;
    out.reserve(static_cast<qsizetype>(value->size()));
    for (const Json &item : *value) {
        if (!item.is_string()) {
            // One item of another type rejects the whole list: ["a", 1] gives nullopt, not a list
            // with "a". An empty array gives an empty list.
            return std::nullopt;
        }
        out.append(QString::fromStdString(item.get_ref<const std::string &>()));
    }
    return out;
}

// A key holding JSON null is contained here, although each typed getter answers nullopt for it.
bool JsonFileSettingsStore::contains(const QString &key) { return find(key) != nullptr; }

QStringList JsonFileSettingsStore::keys()
{
    QStringList out;
    for (auto it = values().begin(); it != values().end(); ++it) {
        out.append(QString::fromStdString(it.key()));
    }
    return out;
}

void JsonFileSettingsStore::store(const QString &key, Json value)
{
    // For a missing key this inserts a null. The setters never pass null, so a new key always
    // differs from its slot and gets saved.
    Json &slot = values()[utf8(key)];
    // Polls write back what they read every few seconds; the disk is spared that,
    // unless an earlier write failed and the file is behind.
    if (slot == value && !_unsaved) {
        return;
    }
    slot = std::move(value);
    save();
}

void JsonFileSettingsStore::setString(const QString &key, const QString &value) { store(key, utf8(value)); }

void JsonFileSettingsStore::setBool(const QString &key, bool value) { store(key, value); }

void JsonFileSettingsStore::setInt(const QString &key, qint64 value) { store(key, value); }

void JsonFileSettingsStore::setStringList(const QString &key, const QStringList &value)
{
    Json array = Json::array();
    for (const QString &item : value) {
        array.push_back(utf8(item));
    }
    store(key, std::move(array));
}

void JsonFileSettingsStore::remove(const QString &key)
{
    if (values().erase(utf8(key)) > 0) {
        save();
    }
}

// Applies the changes in order to the cache and writes the file at most once at the end, so a
// batch reaches the disk together. When a key appears twice, the later change wins.
void JsonFileSettingsStore::applyChanges(const QList<SettingsChange> &changes)
{
    Json &all = values();
    bool changed = false;
    for (const SettingsChange &change : changes) {
        const std::string key = utf8(change.key);
        if (std::holds_alternative<std::monostate>(change.value)) {
            // erase() must stand first: with the operands swapped, an earlier change would
            // short-circuit the test and the key would stay.
            changed = all.erase(key) > 0 || changed;
            continue;
        }
        Json value;
        if (const auto *text = std::get_if<QString>(&change.value)) {
            value = utf8(*text);
        } else if (const auto *flag = std::get_if<bool>(&change.value)) {
            value = *flag;
        } else if (const auto *number = std::get_if<qint64>(&change.value)) {
            value = *number;
        } else if (const auto *list = std::get_if<QStringList>(&change.value)) {
            value = Json::array();
            for (const QString &item : *list) {
                value.push_back(utf8(item));
            }
        } else {
            continue;
        }
        // Looked up with find() rather than operator[], which would add a null entry before the
        // comparison.
        const auto it = all.find(key);
        if (it == all.end() || *it != value) {
            all[key] = std::move(value);
            changed = true;
        }
    }
    if (changed || _unsaved) {
        save();
    }
}

void JsonFileSettingsStore::reload()
{
    // A file behind the cache holds less than this process set and still uses:
    // reading it again would drop that.
    if (_unsaved) {
        return;
    }
    // The old values go before the file is read. If the file is now unreadable or not an object,
    // this call throws and the next access tries the file again.
    _values.reset();
    values();
}

void JsonFileSettingsStore::save()
{
    // Raised before the first step that can throw, so a failure in the dump, the folder or the
    // write leaves it set and the next store() writes even an equal value.
    _unsaved = true;
    // Indents by two spaces and keeps non-ASCII text as UTF-8. The replace handler puts U+FFFD in
    // place of invalid bytes, where the default handler would throw.
    const std::string text = _values->dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
    const QString folder = QFileInfo(_filePath).absolutePath();
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        throw SettingsStoreError("cannot create the settings folder " + utf8(folder));
    }
    try {
        replaceFileDurably(_filePath, QByteArray::fromStdString(text));
    } catch (const DurableFileError &error) {
        throw SettingsStoreError("the settings file was not saved: " + std::string(error.what())
                                 + "; it was left unchanged");
    }
    _unsaved = false;
}

} // namespace tovra
