#include "QRVNUsageBar.h"

#include "Agent/Catalog/AgentIcon.h"
#include "Agent/Catalog/AgentIcons.h"
#include "Agent/Providers/AgentProvider.h"
#include "Agent/Providers/AgentRegistry.h"
#include "QRVNUsageAgentSpec.h"
#include "Theme.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

QRVNUsageBar::QRVNUsageBar(QWidget *parent)
    : QWidget(parent)
    , m_fillColor(Theme::green())
{
}

void QRVNUsageBar::setUsedPercent(double usedPercent, bool stale)
{
    m_fraction = usedPercent <= 0 ? 0 : qMin(usedPercent, 100.0) / 100.0;
    if (stale)
        m_fillColor = Theme::text3();
    else if (usedPercent > 90)
        m_fillColor = Theme::red();
    else if (usedPercent > 75)
        m_fillColor = Theme::accent();
    else
        m_fillColor = Theme::green();
    update();
}

void QRVNUsageBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF bounds = rect();
    const qreal radius = bounds.height() / 2;
    painter.setBrush(Theme::surface3());
    painter.drawRoundedRect(bounds, radius, radius);
    if (m_fraction <= 0)
        return;
    QRectF fill = bounds;
    fill.setWidth(bounds.width() * m_fraction);
    painter.setBrush(m_fillColor);
    painter.drawRoundedRect(fill, radius, radius);
}

QRVNUsageLabel::QRVNUsageLabel(const QString &text, int pixelSize, QFont::Weight weight, const QColor &color,
                               QWidget *parent)
    : QWidget(parent)
    , m_text(text)
    , m_color(color)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize); // a point of the design is one device-independent pixel
    font.setWeight(weight);
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void QRVNUsageLabel::setText(const QString &text)
{
    m_text = text;
    updateGeometry();
    update();
}

void QRVNUsageLabel::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void QRVNUsageLabel::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

QSize QRVNUsageLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    return QSize(metrics.horizontalAdvance(m_text) + 1, metrics.height());
}

QSize QRVNUsageLabel::minimumSizeHint() const
{
    return QSize(0, fontMetrics().height());
}

void QRVNUsageLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(m_color);
    const QString shown = fontMetrics().elidedText(m_text, Qt::ElideRight, width());
    painter.drawText(rect(), int(m_alignment), shown);
}

QToolButton *qrvnUsageRefreshButton(std::function<void()> onClick, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setIcon(AgentIcons::symbolImage(QStringLiteral("arrow.clockwise"), Theme::text3(), 13).toIcon());
    button->setIconSize(QSize(13, 13));
    button->setFixedSize(13, 13);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; }"));
    button->setAccessibleDescription(QStringLiteral("Refresh limits"));
    button->setToolTip(QStringLiteral("Refresh subscription limits"));
    QObject::connect(button, &QToolButton::clicked, button, [onClick = std::move(onClick)] { onClick(); });
    return button;
}

QLabel *qrvnUsageMarkView(const QRVNUsageAgentSpec &spec, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    const AgentRegistry::ProviderRef provider = AgentRegistry::provider(spec.agentID);
    const AgentIcon mark = AgentIcons::mark(provider->markStyle(), spec.color, size);
    label->setPixmap(QPixmap::fromImage(mark.toImage(2.0)));
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

#include "moc_QRVNUsageBar.cpp"
