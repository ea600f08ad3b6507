#pragma once

#include <QString>
#include <QWidget>

class QPainter;

namespace tovra {

// Draws a country's flag in a 30 x 20 space, scaled to the size it is given.
class FlagPainter {
public:
    explicit FlagPainter(QString countryCode) : _countryCode(std::move(countryCode)) {}

    void paint(QPainter &painter, const QSizeF &size) const;
    bool shouldRepaint(const FlagPainter &oldPainter) const { return oldPainter._countryCode != _countryCode; }
    const QString &countryCode() const { return _countryCode; }

private:
    QString _countryCode;
};

// The flag at the left of a server card: the country's flag drawn with shapes
// (a globe when the country is unknown), dimmed when the server cannot be used.
class ServerLocationFlag : public QWidget {
    Q_OBJECT
public:
    static constexpr double kUnusableOpacity = 0.45;

    ServerLocationFlag(QString countryCode, bool usable, QWidget *parent = nullptr);

    const QString &countryCode() const { return _painter.countryCode(); }
    bool isUsable() const { return _usable; }
    double drawOpacity() const { return _usable ? 1.0 : kUnusableOpacity; }
    bool showsGlobe() const { return _painter.countryCode().isEmpty(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    FlagPainter _painter;
    bool _usable;
};

} // namespace tovra
