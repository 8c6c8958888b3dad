/*
 * Builds a thin widget coloured through its own palette.
 */
#include "QRVNSeparator.h"

#include "Theme.h"

#include <QPalette>
#include <QWidget>

QWidget *qrvnSeparator(QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    // Without this a plain child widget leaves its background unpainted.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::surface3());
    line->setPalette(palette);
    return line;
}
