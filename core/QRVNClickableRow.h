#pragma once
// The clickable list row of the side panels: a symbol, a text and, right-aligned, a
// detail and an accent. The text is cut at its end first when room runs out; the detail
// and accent stay whole. The caller sets height, width, tooltip, menu and payload.

#include "ClickableRow.h"

#include <QColor>
#include <QString>

#include <optional>

class QLabel;
class QPushButton;

struct ClickableRowContent
{
    QString icon; // a symbol name; an unknown one leaves the icon's place empty
    QString text;
    std::optional<QString> detail;
    std::optional<QColor> iconTint; // the secondary text colour when none
    std::optional<QString> detailAccent; // shown only with a detail
    QColor detailAccentColor;
};

ClickableRow *qrvnClickableRow(const ClickableRowContent &content, QObject *target, ClickableRow::Action action,
                               QWidget *parent = nullptr);

// A borderless image-only button of `side` points showing a symbol in the faintest text
// colour (no image for an unknown name).
QPushButton *qrvnSymbolButton(const QString &symbol, const QString &description, const QString &toolTip, int side,
                              QWidget *parent = nullptr);

// A 14 x 14 view of a tinted symbol, empty for an unknown name.
QLabel *qrvnSymbolView(const QString &symbol, const QColor &tint, QWidget *parent = nullptr);
