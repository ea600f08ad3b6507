#pragma once

#include <QHash>
#include <QPointer>
#include <QVector>
#include <QWidget>

#include <functional>

class QScrollArea;

namespace tovra {

// A column of rows inside a scroll area whose rows are made only as they come
// into view (with a viewport's height to spare above and below), so that a list
// of thousands opens as fast as a list of ten. Rows once made stay until the
// next setRows. A row not made yet is taken to be as tall as the first row of its
// shape that was made; every made row is measured, and the column's height is
// corrected as rows come in. Rows join the focus chain in their order.
class LazyColumn : public QWidget {
    Q_OBJECT
public:
    using MakeRow = std::function<QWidget *(int index, QWidget *parent)>;
    using RowShape = std::function<int(int index)>;

    LazyColumn(QScrollArea *scroll, int spacing, QWidget *parent = nullptr);

    // Drops the rows made so far and lists `count` new ones (the measured shapes stay).
    void setRows(int count, MakeRow make, RowShape shape);
    int rowCount() const { return int(_rows.size()); }
    // The row's widget, or nullptr while it has not come into view.
    QWidget *rowWidget(int index) const;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Row {
        QPointer<QWidget> widget;
        int height = -1; // measured; -1 before it is made
    };
    int _heightOf(int index) const;
    int _measure(QWidget *widget) const;
    void _place();

    QPointer<QScrollArea> _scroll;
    int _spacing;
    MakeRow _make;
    RowShape _shape;
    QVector<Row> _rows;
    QVector<int> _tops;
    QHash<int, int> _shapeHeights;
    bool _placing = false;
};

// A list as the screens show one: a frameless scroll area, scrolling only down, over
// a LazyColumn inside `margins`. A screen that keeps it over its reloads and only
// sets new rows keeps the place the user scrolled to.
struct LazyList {
    QScrollArea *scroll = nullptr;
    LazyColumn *rows = nullptr;
};
LazyList makeLazyList(const QString &objectName, const QMargins &margins, int spacing, QWidget *parent);

} // namespace tovra
