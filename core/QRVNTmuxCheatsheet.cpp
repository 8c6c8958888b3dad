#include "QRVNTmuxCheatsheet.h"

#include "Theme.h"
#include "WindowText.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace {
using WindowText::label;
using WindowText::monospaced;
}

QRVNTmuxCheatsheet::QRVNTmuxCheatsheet(QWidget *parent)
    : QWidget(parent)
    , m_entries{
          {QStringLiteral("c"), QStringLiteral("new window")},
          {QStringLiteral("n / p"), QStringLiteral("next / prev window")},
          {QStringLiteral("0\u20139"), QStringLiteral("select window")},
          {QStringLiteral("\""), QStringLiteral("split top/bottom")},
          {QStringLiteral("%"), QStringLiteral("split left/right")},
          {QStringLiteral("\u2190 \u2191 \u2193 \u2192"), QStringLiteral("switch pane")},
          {QStringLiteral("z"), QStringLiteral("zoom pane")},
          {QStringLiteral("x"), QStringLiteral("kill pane")},
          {QStringLiteral("&"), QStringLiteral("kill window")},
          {QStringLiteral("d"), QStringLiteral("detach")},
          {QStringLiteral("["), QStringLiteral("scroll / copy mode")},
          {QStringLiteral(","), QStringLiteral("rename window")},
          {QStringLiteral("?"), QStringLiteral("all keys")},
      }
{
    setAttribute(Qt::WA_TranslucentBackground);
    // The panel only informs; clicks and the wheel belong to the terminal under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    build();
}

void QRVNTmuxCheatsheet::build()
{
    auto *stack = new QVBoxLayout(this);
    stack->setSpacing(3);
    stack->setContentsMargins(10, 8, 10, 8);
    stack->setSizeConstraint(QLayout::SetFixedSize);
    stack->addWidget(label(QStringLiteral("tmux \u2014 Ctrl+B then\u2026"), monospaced(10, QFont::Medium),
                           Theme::text3(), this),
                     0, Qt::AlignLeft);
    for (const auto &[key, action] : std::as_const(m_entries))
        stack->addWidget(row(key, action), 0, Qt::AlignLeft);
}

QWidget *QRVNTmuxCheatsheet::row(const QString &key, const QString &action)
{
    auto *row = new QWidget(this);
    row->setFixedHeight(16);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    QLabel *keyLabel = label(key, monospaced(11, QFont::Medium), Theme::accent(), row);
    keyLabel->setObjectName(QStringLiteral("key"));
    keyLabel->setFixedWidth(78);
    QLabel *actionLabel = label(action, monospaced(11, QFont::Normal), Theme::text2(), row);
    actionLabel->setObjectName(QStringLiteral("action"));
    layout->addWidget(keyLabel, 0, Qt::AlignVCenter);
    layout->addWidget(actionLabel, 1, Qt::AlignVCenter);
    return row;
}

void QRVNTmuxCheatsheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.82f));
    QColor border = Theme::surface3();
    border.setAlphaF(0.9f);
    painter.setPen(QPen(border, 1));
    painter.drawPath(path);
}

#include "moc_QRVNTmuxCheatsheet.cpp"
