/*
 * Paints a one-line message on a rounded, nearly opaque panel that lets mouse events through to
 * what lies beneath. show() replaces text and colour and may start a single-shot timer, which
 * hides the badge unless another show() or cancelAndHide() stops it first.
 */
#include "Remote/HostUploadBadge.h"

#include "Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimer>

HostUploadBadge::HostUploadBadge(QWidget *parent)
    : QLabel(parent)
{
    // File names appear in the text, and markup in them must not be interpreted.
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = this->font();
    font.setPointSizeF(11);
    font.setWeight(QFont::Medium);
    setFont(font);
    setContentsMargins(4, 2, 4, 2);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Theme::text1());
    setPalette(colours);
    m_hideWork = new QTimer(this);
    m_hideWork->setSingleShot(true);
    connect(m_hideWork, &QTimer::timeout, this, &QWidget::hide);
    setVisible(false);
}

void HostUploadBadge::show(const QString &text, bool error, std::optional<double> autoHideSeconds)
{
    // Stops the previous message's timer, which would otherwise hide the new message too early.
    m_hideWork->stop();
    m_error = error;
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, error ? Theme::red() : Theme::text1());
    setPalette(colours);
    // Shown first: the text's new size then reaches the terminal, which places the badge.
    setVisible(true);
    setText(QLatin1Char(' ') + text + QLatin1Char(' '));
    raise();
    // Without a value the badge stays until told otherwise; 2.5 seconds become 2500 ms.
    if (autoHideSeconds)
        m_hideWork->start(int(std::lround(*autoHideSeconds * 1000.0)));
}

void HostUploadBadge::cancelAndHide()
{
    m_hideWork->stop();
    setVisible(false);
}

bool HostUploadBadge::isHidePending() const
{
    return m_hideWork->isActive();
}

void HostUploadBadge::paintEvent(QPaintEvent *)
{
    if (text().isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    QColor background = Theme::surface2();
    background.setAlphaF(0.95f);
    painter.fillPath(path, background);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    // Cutting in the middle keeps both the start of the message and the percentage at its end.
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width()));
}

#include "moc_HostUploadBadge.cpp"
