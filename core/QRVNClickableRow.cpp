/*
 * Builds the small symbol views, the borderless symbol buttons and the clickable list rows made
 * from them. A row lays out its icon, its text and then an optional detail with an optional
 * accent, left to right. Which part gives way in a narrow row is decided by the size policies set
 * here.
 */
#include "QRVNClickableRow.h"

#include "Agent/Catalog/AgentIcons.h"
#include "TailTruncatingLabel.h"
#include "Theme.h"
#include "WindowText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace {
constexpr int kSymbolSide = 14;
}

QLabel *qrvnSymbolView(const QString &symbol, const QColor &tint, QWidget *parent)
{
    auto *view = new QLabel(parent);
    view->setFixedSize(kSymbolSide, kSymbolSide);
    const AgentIcon icon = AgentIcons::symbolImage(symbol, tint, kSymbolSide);
    // A symbol with no image leaves an empty label of the same fixed size, so the texts of
    // neighbouring rows still line up.
    if (!icon.isNull()) {
        const qreal ratio = parent ? parent->devicePixelRatioF() : 2.0;
        // The image is requested at a ratio of at least 2.0, even on a screen of ratio 1, and
        // scaled contents then fit it into the 14 by 14 label.
        view->setPixmap(QPixmap::fromImage(icon.toImage(std::max<qreal>(ratio, 2.0))));
        view->setScaledContents(true);
    }
    return view;
}

QPushButton *qrvnSymbolButton(const QString &symbol, const QString &description, const QString &toolTip, int side,
                              QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFlat(true);
    // Neither a click nor the Tab key moves keyboard focus to the button.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(side, side);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; }"));
    const AgentIcon icon = AgentIcons::symbolImage(symbol, Theme::text3(), side);
    if (!icon.isNull())
        button->setIcon(icon.toIcon());
    button->setIconSize(QSize(side, side));
    // The button shows no text, so assistive tools need this name.
    button->setAccessibleName(description);
    button->setToolTip(toolTip);
    return button;
}

ClickableRow *qrvnClickableRow(const ClickableRowContent &content, QObject *target, ClickableRow::Action action,
                               QWidget *parent)
{
    auto *row = new ClickableRow(target, std::move(action), parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(0);

    QLabel *icon = qrvnSymbolView(content.icon, content.iconTint.value_or(Theme::text2()), row);
    icon->setObjectName(QStringLiteral("icon"));
    layout->addWidget(icon, 0, Qt::AlignVCenter);
    layout->addSpacing(6);

    // Cut at its end with or without a detail: a row that asked for its whole text's
    // width widened the list it stands in, and every other row's detail went out of view.
    auto *text = new TailTruncatingLabel(row);
    text->setTextFormat(Qt::PlainText);
    text->setText(content.text);
    text->setFont(WindowText::monospaced(12));
    WindowText::setTextColour(text, Theme::text1());
    text->setNaturalWidth(true);
    text->setObjectName(QStringLiteral("text"));
    // Without a detail the trailing stretch takes the spare width and the row is finished; an
    // accent given without a detail is not shown.
    if (!content.detail) {
        layout->addWidget(text, 0, Qt::AlignVCenter);
        layout->addStretch(1);
        return row;
    }
    // The text takes the spare width and is the part that shrinks, while the detail and accent
    // keep their fixed widths at the right edge.
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(text, 1, Qt::AlignVCenter);
    layout->addSpacing(6);

    const QFont small = WindowText::monospaced(10);
    QLabel *detail = WindowText::label(*content.detail, small, Theme::text3(), row);
    detail->setObjectName(QStringLiteral("detail"));
    detail->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    layout->addWidget(detail, 0, Qt::AlignVCenter);
    if (content.detailAccent) {
        layout->addSpacing(4);
        QLabel *accent = WindowText::label(*content.detailAccent, small, content.detailAccentColor, row);
        accent->setObjectName(QStringLiteral("accent"));
        accent->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        layout->addWidget(accent, 0, Qt::AlignVCenter);
    }
    return row;
}
