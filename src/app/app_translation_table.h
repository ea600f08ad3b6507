#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

namespace tovra {

// The translation table is malformed.
class AppTranslationTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Spanish and Portuguese texts keyed by the exact English text. Russian and
// English have no entry: Russian is written at the place of use and English is
// shown as it stands.
class AppTranslationTable {
public:
    // The table compiled into the library from assets/i18n/translations.json,
    // parsed once. Built in, so that no lookup of the assets folder can fail.
    static const AppTranslationTable &instance();

    // An array of {"en": ..., "es": ..., "pt": ...}; throws AppTranslationTableError
    // on a malformed table (a missing text, a duplicate key).
    static AppTranslationTable parse(const QByteArray &json);

    std::optional<QString> lookup(const QString &languageCode, const QString &english) const;
    // The English keys in the table's order.
    const QStringList &keys() const { return _keys; }
    // The languages that have an entry ("es", "pt").
    static QStringList languages();

private:
    QStringList _keys;
    QHash<QString, QHash<QString, QString>> _byLanguage;
};

} // namespace tovra
