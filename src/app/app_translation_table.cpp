/*
 * Turns the embedded JSON list of texts into one map per language, keyed by the English text. The
 * shared table is built on the first call of instance() and then only read; parse() accepts a list
 * whole or throws, and instance() answers a failure with an empty table, so lookups find nothing
 * and callers keep their English.
 */
#include "app/app_translation_table.h"

#include "platform/bounded_json.h"

#include <QFile>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

// Resources of a static library are registered by name, outside any namespace.
static void initAppTranslationResource()
{
    Q_INIT_RESOURCE(app_i18n);
}

namespace tovra {

Q_LOGGING_CATEGORY(lcAppTexts, "tovra.texts")

namespace {
const char *const kResourcePath = ":/tovra/i18n/translations.json";
}

// Every entry must carry each code listed here, so adding one makes parse() reject a table that
// lacks its texts.
QStringList AppTranslationTable::languages()
{
    return {QStringLiteral("es"), QStringLiteral("pt")};
}

AppTranslationTable AppTranslationTable::parse(const QByteArray &json)
{
    nlohmann::ordered_json document;
    try {
        document = parseOutsideJson(std::string_view(json.constData(), static_cast<std::size_t>(json.size())));
    } catch (const JsonInputError &error) {
        throw AppTranslationTableError(std::string("translation table is not JSON: ") + error.what());
    }
    if (!document.is_array()) {
        throw AppTranslationTableError("translation table is not a list of entries");
    }

    AppTranslationTable table;
    const QStringList codes = languages();
    for (const auto &entry : document) {
        // The order matters: reading a missing key of a const JSON object with [] is undefined, so
        // contains() guards it.
        if (!entry.is_object() || !entry.contains("en") || !entry["en"].is_string()) {
            throw AppTranslationTableError("translation entry without an English text");
        }
        const QString english = QString::fromStdString(entry["en"].get<std::string>());
        // Checking one language is enough, since each accepted entry is stored under all of them.
        if (table._byLanguage.value(codes.first()).contains(english)) {
            throw AppTranslationTableError("duplicate translation key: " + english.toStdString());
        }
        for (const QString &code : codes) {
            const std::string name = code.toStdString();
            // An empty text counts as missing; otherwise a label would show blank instead of
            // failing the parse.
            if (!entry.contains(name) || !entry[name].is_string() || entry[name].get<std::string>().empty()) {
                throw AppTranslationTableError("translation missing for " + name + ": " + english.toStdString());
            }
            table._byLanguage[code].insert(english, QString::fromStdString(entry[name].get<std::string>()));
        }
        table._keys.append(english);
    }
    return table;
}

const AppTranslationTable &AppTranslationTable::instance()
{
    // Initialised once, with concurrent first callers waiting for it; a failed load is therefore
    // not retried in this process.
    static const AppTranslationTable table = [] {
        // Must run before the file is opened, or the resource path may not be registered yet.
        initAppTranslationResource();
        QFile file(QString::fromLatin1(kResourcePath));
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcAppTexts) << "translation table missing from the build; texts stay in English";
            return AppTranslationTable();
        }
        try {
            return parse(file.readAll());
        } catch (const AppTranslationTableError &error) {
            qCWarning(lcAppTexts) << "translation table unusable; texts stay in English:" << error.what();
            return AppTranslationTable();
        }
    }();
    return table;
}

std::optional<QString> AppTranslationTable::lookup(const QString &languageCode, const QString &english) const
{
    const auto language = _byLanguage.constFind(languageCode);
    if (language == _byLanguage.constEnd()) {
        return std::nullopt;
    }
    const auto text = language->constFind(english);
    if (text == language->constEnd()) {
        return std::nullopt;
    }
    return *text;
}

} // namespace tovra
