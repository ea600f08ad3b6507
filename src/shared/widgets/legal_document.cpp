/*
 * Shows the bundled legal texts, which are JSON arrays of blocks, as a scrolling screen of
 * rich-text labels. LegalDocumentAssets finds, parses and caches a document; parseLegalBlock
 * checks one block, and the screen turns it into a label. A document that cannot be loaded
 * replaces the progress bar with a message, while a single broken block only loses its own place.
 * Links between documents carry a private scheme, and activating one pushes another such screen on
 * the navigator.
 */
#include "shared/widgets/legal_document.h"

#include "shared/widgets/fitted_text.h"

#include "platform/bounded_json.h"

#include "app/theme/app_theme.h"
#include "shared/widgets/screen_app_bar.h"
#include "engine/async/detach.h"
#include "engine/async/scheduler.h"
#include "engine/ui/mounted_guard.h"
#include "engine/ui/navigator.h"
#include "shared/widgets/accessible_role.h"
#include "shared/widgets/app_phone_frame.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tovra {

namespace {

constexpr const char *kLinkScheme = "tovra-legal";

// Keyed by asset path, so each language of a document has its own entry. Nothing locks the map, so
// loading must stay on one thread.
QMap<QString, nlohmann::ordered_json> &cache()
{
    static QMap<QString, nlohmann::ordered_json> loaded;
    return loaded;
}

// An empty reader means the bundled files are read.
LegalDocumentAssets::Reader &testReader()
{
    static LegalDocumentAssets::Reader reader;
    return reader;
}

// Gives detach a task without a result; whatever the push yields is dropped here.
QCoro::Task<void> pushRoute(Navigator *navigator, QWidget *screen)
{
    co_await navigator->push(screen);
}

} // namespace

// The name serves as the file name, the link's path and the "target" value in the JSON, and
// legalDocumentFromName must accept each name given here. A further document needs its own branch
// in both, since everything but the offer is named privacy here.
QString legalDocumentName(LegalDocument document)
{
    return document == LegalDocument::offer ? QStringLiteral("offer") : QStringLiteral("privacy");
}

std::optional<LegalDocument> legalDocumentFromName(const QString &name)
{
    if (name == QLatin1String("offer")) {
        return LegalDocument::offer;
    }
    if (name == QLatin1String("privacy")) {
        return LegalDocument::privacy;
    }
    return std::nullopt;
}

// The offer in Russian gives assets/legal/offer.ru.json. This string is also the cache key.
QString legalDocumentAssetPath(LegalDocument document, bool russian)
{
    return QStringLiteral("assets/legal/") + legalDocumentName(document) + QLatin1Char('.')
        + (russian ? QStringLiteral("ru") : QStringLiteral("en")) + QStringLiteral(".json");
}

QString legalDocumentTitle(LegalDocument document, bool russian)
{
    if (document == LegalDocument::offer) {
        return russian ? QStringLiteral("Публичная оферта") : QStringLiteral("Public offer");
    }
    return russian ? QStringLiteral("Политика конфиденциальности") : QStringLiteral("Privacy policy");
}

// Stands both for a whole document that failed and for one broken block inside a readable one.
QString legalDocumentFailureText(bool russian)
{
    return russian ? QStringLiteral("Не удалось открыть документ.") : QStringLiteral("Could not open the document.");
}

// Throws LegalDocumentFormatError on the first thing out of form, so a caller gets a complete
// block or none. Unknown extra fields are ignored, and an empty "parts" array gives a block
// without text.
LegalBlock parseLegalBlock(const nlohmann::ordered_json &block)
{
    if (!block.is_object()) {
        throw LegalDocumentFormatError("legal document block is not an object");
    }
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string()) {
        throw LegalDocumentFormatError("legal document block has no text \"type\"");
    }
    const auto parts = block.find("parts");
    if (parts == block.end() || !parts->is_array()) {
        throw LegalDocumentFormatError("legal document block has no \"parts\" array");
    }
    LegalBlock out;
    const std::string kind = type->get<std::string>();
    // An unknown type is shown as a paragraph instead of being refused, so its text stays
    // readable.
    out.kind = kind == "heading" ? LegalBlock::Kind::heading
        : kind == "term"         ? LegalBlock::Kind::term
        : kind == "item"         ? LegalBlock::Kind::item
                                 : LegalBlock::Kind::paragraph;
    for (const auto &part : *parts) {
        if (!part.is_object()) {
            throw LegalDocumentFormatError("legal document part is not an object");
        }
        const auto text = part.find("text");
        if (text == part.end() || !text->is_string()) {
            throw LegalDocumentFormatError("legal document part has no text \"text\"");
        }
        LegalRun run;
        run.text = QString::fromStdString(text->get<std::string>());
        const auto target = part.find("target");
        // A missing or null target means plain text. Any other value must name a known document,
        // or the whole block is refused, so a link cannot quietly turn into plain text.
        if (target != part.end() && !target->is_null()) {
            const std::optional<LegalDocument> document =
                target->is_string() ? legalDocumentFromName(QString::fromStdString(target->get<std::string>()))
                                    : std::nullopt;
            if (!document) {
                throw LegalDocumentFormatError("legal document part links to an unknown document");
            }
            run.target = document;
        }
        out.parts.append(run);
    }
    return out;
}

// Tries the Qt resources first, then the data folder beside the program; the first file that opens
// wins. For assets/legal/offer.en.json the places are :/tovra/legal/offer.en.json and
// data/app_assets/legal/offer.en.json. An empty file still counts as found, and only the parser
// then turns it down.
std::optional<QByteArray> LegalDocumentAssets::readBundledAsset(const QString &assetPath)
{
    QString relative = assetPath;
    if (relative.startsWith(QLatin1String("assets/"))) {
        relative = relative.mid(7);
    }
    const QStringList candidates = {
        QStringLiteral(":/tovra/") + relative,
        QCoreApplication::applicationDirPath() + QStringLiteral("/data/app_assets/") + relative,
    };
    for (const QString &candidate : candidates) {
        QFile file(candidate);
        if (file.open(QIODevice::ReadOnly)) {
            return file.readAll();
        }
    }
    return std::nullopt;
}

// Throws when the asset is missing or is not a JSON array; the blocks inside are not checked here.
// Callers get a copy, so changing it leaves the cache as it was.
nlohmann::ordered_json LegalDocumentAssets::loadBlocks(LegalDocument document, bool russian)
{
    const QString path = legalDocumentAssetPath(document, russian);
    const auto cached = cache().constFind(path);
    if (cached != cache().constEnd()) {
        return *cached;
    }
    const std::optional<QByteArray> bytes = testReader() ? testReader()(path) : readBundledAsset(path);
    if (!bytes) {
        throw LegalDocumentFormatError("legal document asset is missing: " + path.toStdString());
    }
    const std::optional<nlohmann::ordered_json> decoded =
        tryParseOutsideJson(std::string_view(bytes->constData(), static_cast<std::size_t>(bytes->size())));
    if (!decoded || !decoded->is_array()) {
        throw LegalDocumentFormatError("legal document asset is not a JSON array: " + path.toStdString());
    }
    // Only a parsed array gets here, so a failed load is tried again the next time the document is
    // opened.
    cache().insert(path, *decoded);
    return *decoded;
}

void LegalDocumentAssets::setReaderForTests(Reader reader)
{
    // The cache is asked before the reader, so a document loaded earlier hides a new reader until
    // clearCacheForTests is called. An empty reader brings the bundled files back.
    testReader() = std::move(reader);
}

void LegalDocumentAssets::clearCacheForTests()
{
    cache().clear();
}

// The offer becomes a link to tovra-legal:offer, which QUrl later splits into scheme and path. All
// values go into one arg call, because chained calls would also replace a "%1" found in the text
// itself. The text is escaped here, so callers pass it raw.
QString legalLink(const QString &text, LegalDocument document)
{
    return QStringLiteral("<a href=\"%1:%2\" style=\"color:%3; text-decoration: underline;\">%4</a>")
        .arg(QString::fromLatin1(kLinkScheme), legalDocumentName(document), cssColor(activeAppTheme().primary),
             text.toHtmlEscaped());
}

// Call it once per label: each call adds a connection, and two of them would open the document
// twice.
void connectLegalLinks(QLabel *label, bool russian)
{
    label->setTextFormat(Qt::RichText);
    // QLabel emits linkActivated only while it does not open links itself.
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(label, &QLabel::linkActivated, label, [label, russian](const QString &link) {
        const QUrl url(link);
        // Links of any other scheme do nothing, and neither does a name that is not a known
        // document.
        if (url.scheme() != QLatin1String(kLinkScheme)) {
            return;
        }
        const std::optional<LegalDocument> target = legalDocumentFromName(url.path());
        if (target) {
            openLegalDocument(label, *target, russian);
        }
    });
}

// Without a navigator above `context` nothing happens. The screen is created only after that
// check, so none is left without an owner.
void openLegalDocument(QWidget *context, LegalDocument document, bool russian)
{
    Navigator *navigator = Navigator::of(context);
    if (!navigator) {
        return;
    }
    detach(pushRoute(navigator, new LegalDocumentScreen(document, russian)), QStringLiteral("open a legal document"));
}

LegalDocumentScreen::LegalDocumentScreen(LegalDocument document, bool russian, QWidget *parent)
    : QWidget(parent)
    , _document(document)
    , _russian(russian)
{
    setObjectName(QStringLiteral("legalDocumentScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *bar = new ScreenAppBar(QStringLiteral("legalDocument"), this);
    bar->backButton()->setAccessibleName(russian ? QStringLiteral("Назад") : QStringLiteral("Back"));
    bar->title()->setFullText(legalDocumentTitle(document, russian));
    column->addWidget(bar);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("legalDocumentScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("legalDocumentContent"));
    _body = new QVBoxLayout(content);
    _body->setContentsMargins(20, 8, 20, 24);
    _body->setSpacing(0);

    auto *progress = new QProgressBar(content);
    progress->setObjectName(QStringLiteral("legalDocumentProgress"));
    // An empty range makes the bar a busy indicator, as there is no progress to measure.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(120, 4);
    _status = progress;
    // The body now holds stretch, status, stretch; _load counts on the status being at index 1.
    _body->addStretch(1);
    _body->addWidget(progress, 0, Qt::AlignCenter);
    _body->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(new AppPhoneFrame(scroll, this), 1);

    // The first frame shows the progress indicator; the blocks follow on a later turn.
    QPointer<LegalDocumentScreen> self(this);
    // The screen can be closed before its turn comes, so the task holds a guarded pointer and
    // checks it before loading.
    Scheduler::instance().post([self] {
        if (self && !isDisposed(self.data())) {
            self->_load();
        }
    });
}

void LegalDocumentScreen::_load()
{
    nlohmann::ordered_json blocks;
    try {
        blocks = LegalDocumentAssets::loadBlocks(_document, _russian);
    } catch (const std::exception &) {
        _state = State::failed;
        // Deleting the widget also takes it out of the layout, so index 1 below lies between the
        // two stretches and the message is centred.
        delete _status;
        auto *failure = new QLabel(legalDocumentFailureText(_russian));
        failure->setObjectName(QStringLiteral("legalDocumentError"));
        failure->setTextFormat(Qt::PlainText);
        failure->setAlignment(Qt::AlignCenter);
        failure->setWordWrap(true);
        _status = failure;
        _body->insertWidget(1, failure, 0, Qt::AlignCenter);
        return;
    }
    // takeAt hands over the item but not its widget, so both are deleted. A stretch has no widget,
    // and deleting null does nothing.
    while (QLayoutItem *item = _body->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The progress bar was deleted with the other items in the loop above.
    _status = nullptr;
    // Broken blocks get a label too, so _blockLabels has one entry per block, in document order.
    for (const auto &block : blocks) {
        QLabel *label = _buildBlock(block);
        _blockLabels.append(label);
        _body->addWidget(label);
    }
    // Takes up the spare height, so a short document stays at the top instead of spreading out.
    _body->addStretch(1);
    _state = State::loaded;
}

// Returns a label without a parent; adding it to the body gives it its owner. Theme colours are
// written into the text and style here, so they are those in force when the document was loaded.
QLabel *LegalDocumentScreen::_buildBlock(const nlohmann::ordered_json &json)
{
    const AppTheme &theme = activeAppTheme();
    auto *label = new QLabel;
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("legalDocumentBlock"));
    LegalBlock block;
    try {
        block = parseLegalBlock(json);
    } catch (const LegalDocumentFormatError &) {
        // Only this block is broken: say so in its place and keep the rest readable.
        label->setTextFormat(Qt::PlainText);
        label->setText(legalDocumentFailureText(_russian));
        label->setStyleSheet(QStringLiteral("color: %1; margin-bottom: 10px;").arg(cssColor(theme.error)));
        label->setProperty("tovraLegalBroken", true);
        return label;
    }
    QString html;
    if (block.kind == LegalBlock::Kind::item) {
        html += QStringLiteral("•&nbsp;&nbsp;");
    }
    for (const LegalRun &run : block.parts) {
        // The label is read as HTML, so plain runs are escaped or a "<" in the text would start a
        // tag; legalLink escapes its own.
        html += run.target ? legalLink(run.text, *run.target) : run.text.toHtmlEscaped();
    }
    QString style;
    // Space around the block in pixels; items and paragraphs keep these values. A term leaves only
    // 4 below, so the block after it sits close.
    int above = 0;
    int below = 10;
    switch (block.kind) {
    case LegalBlock::Kind::heading:
        style = QStringLiteral("font-size: 22px; font-weight: 600; color: %1;").arg(cssColor(theme.bodyLarge));
        above = 14;
        below = 10;
        setAccessibleRole(label, AccessibleRole::heading);
        break;
    case LegalBlock::Kind::term:
        style = QStringLiteral("font-size: 16px; font-weight: 600; color: %1;").arg(cssColor(theme.bodyLarge));
        below = 4;
        setAccessibleRole(label, AccessibleRole::heading);
        break;
    case LegalBlock::Kind::item:
    case LegalBlock::Kind::paragraph:
        style = QStringLiteral("font-size: 14px; line-height: 150%; color: %1;").arg(cssColor(theme.bodyMedium));
        break;
    }
    // One arg call with both values, so a "%1" or "%2" in the document's text is left as written.
    label->setText(QStringLiteral("<div style=\"%1\">%2</div>").arg(style, html));
    label->setContentsMargins(0, above, 0, below);
    // Needed for blocks without links as well, since it also fixes the format to rich text.
    connectLegalLinks(label, _russian);
    return label;
}

} // namespace tovra
