#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace tovra {

// The two legal documents; each exists in Russian and English only.
enum class LegalDocument { offer, privacy };

// "offer" / "privacy".
QString legalDocumentName(LegalDocument document);
std::optional<LegalDocument> legalDocumentFromName(const QString &name);
// "assets/legal/<name>.<ru|en>.json".
QString legalDocumentAssetPath(LegalDocument document, bool russian);
// "Публичная оферта" / "Public offer", "Политика конфиденциальности" / "Privacy policy".
QString legalDocumentTitle(LegalDocument document, bool russian);
// "Не удалось открыть документ." / "Could not open the document."
QString legalDocumentFailureText(bool russian);

// A document file or one of its blocks that cannot be shown.
class LegalDocumentFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One run of a block's text; a run with a target links to that document.
struct LegalRun {
    QString text;
    std::optional<LegalDocument> target;
};

struct LegalBlock {
    enum class Kind { heading, term, item, paragraph };
    Kind kind = Kind::paragraph;
    QList<LegalRun> parts;
};

// Decodes one block of a document file; throws LegalDocumentFormatError for a
// block without a text "type", without a "parts" array, with a part without a
// text "text", or with a "target" other than "offer" and "privacy".
LegalBlock parseLegalBlock(const nlohmann::ordered_json &block);

// The documents' files, with a process-wide cache of successful loads.
class LegalDocumentAssets {
public:
    // Reads an asset by its path ("assets/legal/..."); nothing when it is missing.
    using Reader = std::function<std::optional<QByteArray>(const QString &assetPath)>;

    // The decoded array of blocks: from the cache, else read and decoded, and cached
    // only when it is a JSON array. Throws LegalDocumentFormatError otherwise.
    static nlohmann::ordered_json loadBlocks(LegalDocument document, bool russian);

    // The compiled-in copy first, then data/app_assets beside the executable.
    static std::optional<QByteArray> readBundledAsset(const QString &assetPath);

    // Tests: replace the reader (empty = the bundled one) and empty the cache.
    static void setReaderForTests(Reader reader);
    static void clearCacheForTests();
};

// The rich-text form of an inline link to `document` for a QLabel built by
// legalDocumentLabel / connectLegalLinks: primary colour, underlined.
QString legalLink(const QString &text, LegalDocument document);
// Makes the label's legal links open their document (in the given language) on
// the label's navigator.
void connectLegalLinks(QLabel *label, bool russian);

// Pushes the document screen onto the navigator that holds `context`.
void openLegalDocument(QWidget *context, LegalDocument document, bool russian);

// The read-only document screen.
class LegalDocumentScreen : public QWidget {
    Q_OBJECT
public:
    LegalDocumentScreen(LegalDocument document, bool russian, QWidget *parent = nullptr);

    LegalDocument document() const { return _document; }
    bool russian() const { return _russian; }
    enum class State { loading, failed, loaded };
    State state() const { return _state; }
    // One label per block once loaded (a block that cannot be shown gets the failure text).
    QList<QLabel *> blockLabels() const { return _blockLabels; }

private:
    void _load();
    QLabel *_buildBlock(const nlohmann::ordered_json &block);

    LegalDocument _document;
    bool _russian;
    State _state = State::loading;
    QVBoxLayout *_body;
    QWidget *_status;
    QList<QLabel *> _blockLabels;
};

} // namespace tovra
