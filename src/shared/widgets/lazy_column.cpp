/*
 * Makes the rows of a long list only near the visible part and positions them by hand, without a
 * layout. _place does all the work: it stacks known or guessed heights into _tops, makes the
 * missing rows in range, and repeats while new measurements shift things. Scrolling, a resize of
 * the column or viewport, and setRows each lead to it. The scroll area gets its range from the
 * minimum height set there.
 */
#include "shared/widgets/lazy_column.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tovra {

namespace {
// Until a row of a shape was measured.
constexpr int kFirstGuess = 64;
} // namespace

LazyColumn::LazyColumn(QScrollArea *scroll, int spacing, QWidget *parent)
    : QWidget(parent)
    , _scroll(scroll)
    , _spacing(spacing)
{
    setObjectName(QStringLiteral("lazyColumn"));
    connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _place(); });
    scroll->viewport()->installEventFilter(this);
}

void LazyColumn::setRows(int count, MakeRow make, RowShape shape)
{
    for (Row &row : _rows) {
        if (row.widget) {
            // Deletion waits for the event loop, so the old rows are hidden now or they would show
            // among the new ones.
            row.widget->hide();
            row.widget->deleteLater(); // the control that asked for this may still be on the stack
        }
    }
    _make = std::move(make);
    _shape = std::move(shape);
    _rows = QVector<Row>(count);
    _place();
}

QWidget *LazyColumn::rowWidget(int index) const
{
    return index >= 0 && index < _rows.size() ? _rows[index].widget.data() : nullptr;
}

void LazyColumn::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A new width can wrap texts anew: the made rows are measured again.
    for (Row &row : _rows) {
        if (row.widget) {
            row.height = _measure(row.widget);
        }
    }
    _place();
}

bool LazyColumn::eventFilter(QObject *watched, QEvent *event)
{
    // A taller viewport can uncover rows without any scrolling or change of the column's own size.
    if (_scroll && watched == _scroll->viewport() && event->type() == QEvent::Resize) {
        _place();
    }
    return QWidget::eventFilter(watched, event);
}

int LazyColumn::_heightOf(int index) const
{
    const Row &row = _rows[index];
    if (row.height >= 0) {
        return row.height;
    }
    // An unmade row borrows the height last stored for its shape; a null shape function puts all
    // rows in shape 0.
    return _shapeHeights.value(_shape ? _shape(index) : 0, kFirstGuess);
}

int LazyColumn::_measure(QWidget *widget) const
{
    return widget->hasHeightForWidth() ? widget->heightForWidth(width()) : widget->sizeHint().height();
}

void LazyColumn::_place()
{
    // Setting the minimum height or making rows can scroll or resize the column and so call back
    // in here; the flag keeps such a call from changing _tops and _rows in the middle of a pass.
    if (_placing || !_scroll || !_make) {
        return;
    }
    _placing = true;
    const int count = int(_rows.size());
    // Made rows can turn out taller or shorter than guessed, which moves the rows
    // below them: a few passes settle it.
    for (int pass = 0; pass < 4; ++pass) {
        _tops.resize(count);
        int y = 0;
        for (int i = 0; i < count; ++i) {
            _tops[i] = y;
            y += _heightOf(i) + _spacing;
        }
        // The last row has no spacing below it: three rows of 64 with spacing 8 have tops 0, 72
        // and 144, and a total of 208.
        const int total = count > 0 ? y - _spacing : 0;
        if (minimumHeight() != total) {
            setMinimumHeight(total);
        }
        const QWidget *viewport = _scroll->viewport();
        const int viewTop = mapFrom(viewport, QPoint(0, 0)).y();
        const int spare = viewport->height();
        const int from = viewTop - spare;
        const int to = viewTop + viewport->height() + spare;
        // The first row whose bottom lies below `from`.
        int first = int(std::upper_bound(_tops.begin(), _tops.end(), from) - _tops.begin()) - 1;
        // Near the top of the list `from` is negative and the search gives -1. With tops 0, 72,
        // 144 and `from` at 100 it gives row 1.
        first = std::max(first, 0);
        bool moved = false;
        QWidget *previous = nullptr;
        // The nearest made row above, if there is one, is what the first new row follows in the
        // tab order.
        for (int i = first - 1; i >= 0 && !previous; --i) {
            previous = _rows[i].widget;
        }
        for (int i = first; i < count && _tops[i] <= to; ++i) {
            Row &row = _rows[i];
            if (!row.widget) {
                row.widget = _make(i, this);
                row.widget->setParent(this);
                row.widget->resize(width(), row.widget->sizeHint().height());
                row.height = _measure(row.widget);
                _shapeHeights.insert(_shape ? _shape(i) : 0, row.height);
                if (previous) {
                    QWidget::setTabOrder(previous, row.widget);
                } else {
                    // Scrolled up past rows never made: in front of the first one made below.
                    for (int j = i + 1; j < count; ++j) {
                        if (QWidget *next = _rows[j].widget) {
                            if (QWidget *before = next->previousInFocusChain(); before && before != row.widget) {
                                QWidget::setTabOrder(before, row.widget);
                            }
                            break;
                        }
                    }
                }
                row.widget->show();
                moved = true;
            }
            previous = row.widget;
        }
        // Rows out of view are moved too, because a corrected height above shifts each made row
        // below it.
        for (int i = 0; i < count; ++i) {
            if (QWidget *widget = _rows[i].widget) {
                widget->setGeometry(0, _tops[i], width(), _rows[i].height);
            }
        }
        // With no new row in this pass the tops already rest on the measured heights in range, so
        // another pass would change nothing.
        if (!moved) {
            break;
        }
    }
    _placing = false;
}

LazyList makeLazyList(const QString &objectName, const QMargins &margins, int spacing, QWidget *parent)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setObjectName(objectName);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *holder = new QWidget(scroll);
    auto *layout = new QVBoxLayout(holder);
    layout->setContentsMargins(margins);
    auto *rows = new LazyColumn(scroll, spacing, holder);
    layout->addWidget(rows);
    // The holder follows the viewport's width, while the column's minimum height reaches the
    // scroll area through the holder's layout.
    scroll->setWidget(holder);
    return {scroll, rows};
}

} // namespace tovra
