#include "Theme.h"

#include "AppSettings.h"

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>

const QColor &Theme::accent()
{
    static const QColor colour(255, 149, 0);
    return colour;
}

const QColor &Theme::green()
{
    static const QColor colour(52, 199, 89);
    return colour;
}

const QColor &Theme::violet()
{
    static const QColor colour(175, 82, 222);
    return colour;
}

const QColor &Theme::cyan()
{
    static const QColor colour(50, 212, 222);
    return colour;
}

const QColor &Theme::yellow()
{
    static const QColor colour(255, 204, 0);
    return colour;
}

const QColor &Theme::text1()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.85f);
    return colour;
}

const QColor &Theme::red()
{
    static const QColor colour(255, 59, 48);
    return colour;
}

const QColor &Theme::text2()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.7f);
    return colour;
}

const QColor &Theme::text3()
{
    static const QColor colour = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.35f);
    return colour;
}

const QColor &Theme::surface3()
{
    static const QColor colour(51, 51, 51);
    return colour;
}

QFont Theme::terminalFont(double size)
{
    // Qt matches fonts by family; a settings value that names one face of a family
    // (as "Menlo Regular" might) falls through to the list below.
    static const QStringList candidates{
        QStringLiteral("Hack Nerd Font Mono"), QStringLiteral("JetBrainsMono Nerd Font Mono"),
        QStringLiteral("MesloLGS NF"), QStringLiteral("FiraCode Nerd Font Mono"), QStringLiteral("Hack Nerd Font")};
    const QStringList families = QFontDatabase::families();
    auto make = [size](const QString &family) {
        QFont font(family);
        font.setPixelSize(std::max(1, qRound(size)));
        font.setWeight(QFont::Normal);
        font.setStyleHint(QFont::Monospace);
        font.setFixedPitch(true);
        return font;
    };
    if (const auto name = AppSettings::terminalFontName(); name && families.contains(*name, Qt::CaseInsensitive))
        return make(*name);
    for (const QString &candidate : candidates) {
        if (families.contains(candidate, Qt::CaseInsensitive))
            return make(candidate);
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(std::max(1, qRound(size)));
    font.setWeight(QFont::Normal);
    if (QFontInfo(font).fixedPitch())
        return font;
    // Some platforms answer the fixed-font question with a proportional face (the
    // offscreen one does once more fonts are installed): take any monospaced family.
    for (const QString &family : {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono"),
                                  QStringLiteral("Liberation Mono"), QStringLiteral("Noto Mono")}) {
        if (families.contains(family, Qt::CaseInsensitive))
            return make(family);
    }
    for (const QString &family : families) {
        if (QFontDatabase::isFixedPitch(family))
            return make(family);
    }
    return font;
}
