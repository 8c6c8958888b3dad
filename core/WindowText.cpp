/*
 * Makes plain-text labels and adjusts the palettes, menus and tooltips of widgets handed in. The
 * label makers all pass through one helper that sets text format, font and colour; the centred
 * ones first take the system's fixed font at a point size. The wrapping one swaps in a label class
 * that answers a layout's height question itself. Apart from one compiled pattern, nothing is kept
 * between calls.
 */
#include "WindowText.h"


#include <algorithm>

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QShortcut>
#include <QTextDocument>

namespace {
// A box layout asks an item for its height at the layout's width, also when the item
// then gets less (its maximum width inside a wider column): a wrapping label must answer
// for the width it will really have, or its last lines are cut off.
class WrappingLabel final : public QLabel
{
public:
    WrappingLabel(int width, int maxLines, QWidget *parent)
        : QLabel(parent)
        , m_maxLines(maxLines)
    {
        setWordWrap(true);
        setMaximumWidth(width);
    }

    int heightForWidth(int width) const override
    {
        // In a wide column the cap decides the result: asked at 600 with a maximum width of 320,
        // the label measures its lines at 320 and answers with the greater height.
        const int needed = QLabel::heightForWidth(qMin(width, maximumWidth()));
        const QMargins margins = contentsMargins();
        // Three lines at a spacing of 15 without margins allow 45 pixels; text that needs more is
        // held to that height.
        const int most = m_maxLines * fontMetrics().lineSpacing() + margins.top() + margins.bottom() + 2 * margin();
        return qMin(needed, most);
    }

private:
    int m_maxLines;
};

QLabel *dressed(QLabel *made, const QFont &font, const QColor &colour)
{
    // Set before a caller adds text, so a name that looks like markup is shown as typed.
    made->setTextFormat(Qt::PlainText);
    made->setFont(font);
    WindowText::setTextColour(made, colour);
    return made;
}

QLabel *centred(QLabel *made, int points, QFont::Weight weight, const QColor &colour)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(points);
    font.setWeight(weight);
    dressed(made, font, colour)->setAlignment(Qt::AlignHCenter);
    return made;
}
}

QFont WindowText::monospaced(int pixelSize, QFont::Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QLabel *WindowText::label(const QString &text, const QFont &font, const QColor &colour, QWidget *parent)
{
    QLabel *made = dressed(new QLabel(parent), font, colour);
    made->setText(text);
    return made;
}

QLabel *WindowText::centredLabel(int points, QFont::Weight weight, const QColor &colour, QWidget *parent)
{
    return centred(new QLabel(parent), points, weight, colour);
}

QLabel *WindowText::centredWrappingLabel(int points, QFont::Weight weight, const QColor &colour, int width,
                                         int maxLines, QWidget *parent)
{
    return centred(new WrappingLabel(width, maxLines, parent), points, weight, colour);
}

void WindowText::setTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

QString WindowText::plainMenuText(const QString &text)
{
    static const QRegularExpression breaks(QStringLiteral("[\\t\\r\\n]+"));
    // Works on a copy, and a run of breaks gives one blank: "a\r\n&b" becomes "a &&b".
    return QString(text).replace(breaks, QStringLiteral(" ")).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

void WindowText::scrollWhenTall(QMenu *menu)
{
    menu->setStyleSheet(menu->styleSheet() + QStringLiteral(" QMenu { menu-scrollable: 1; }"));
}

void WindowText::setBackground(QWidget *widget, const QColor &colour)
{
    // A fully transparent colour switches the fill off, so the parent's background shows through.
    widget->setAutoFillBackground(colour.alpha() > 0);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    palette.setColor(QPalette::Base, colour);
    widget->setPalette(palette);
}

QString WindowText::plainToolTip(const QString &text)
{
    // Empty text stays empty, so no blank tooltip pops up.
    return text.isEmpty() ? text : Qt::convertFromPlainText(text, Qt::WhiteSpacePre);
}

void WindowText::cancelOnEscape(QWidget *window, std::function<void()> cancel)
{
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    // The window owns the shortcut and is the connection's context, so both end with it.
    QObject::connect(escape, &QShortcut::activated, window, std::move(cancel));
}
