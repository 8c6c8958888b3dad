#include "TerminalTheme.h"

#include "AppSettings.h"
#include "Platform/TerminalEngineView.h"
#include "Theme.h"

namespace {
TerminalTheme make(const QString &name, const char *background, const char *foreground, const char *cursor,
                   const char *selection, std::initializer_list<const char *> palette)
{
    TerminalTheme theme;
    theme.name = name;
    theme.background = TerminalThemes::hex(QLatin1String(background));
    theme.foreground = TerminalThemes::hex(QLatin1String(foreground));
    theme.cursor = TerminalThemes::hex(QLatin1String(cursor));
    theme.selection = TerminalThemes::hex(QLatin1String(selection));
    theme.selection.setAlphaF(0.55f);
    for (const char *colour : palette)
        theme.ansi.append(TerminalThemes::hex(QLatin1String(colour)));
    return theme;
}

const std::initializer_list<const char *> kSolarizedPalette{
    "073642", "DC322F", "859900", "B58900", "268BD2", "D33682", "2AA198", "EEE8D5",
    "002B36", "CB4B16", "586E75", "657B83", "839496", "6C71C4", "93A1A1", "FDF6E3"};
}

void TerminalTheme::apply(TerminalEngineView &view) const
{
    view.setBackgroundColor(background);
    view.setForegroundColor(foreground);
    view.setCursorColor(cursor);
    view.setSelectionColor(selection);
    if (ansi.size() != 16)
        return;
    QList<QColor> palette;
    for (const QColor &colour : ansi)
        palette.append(QColor::fromRgba64(Theme::terminalEngineColor(colour)));
    view.setAnsiPalette(palette);
}

const QList<TerminalTheme> &TerminalThemes::all()
{
    static const QList<TerminalTheme> themes{
        make(QStringLiteral("Quorvane"), "0D0D0D", "D9D9D9", "FF9500", "FFA500",
             {"1A1A1A", "FF3B30", "34C759", "FFCC00", "0A84FF", "BF5AF2", "32D4DE", "D9D9D9", "595959", "FF6961",
              "5BE584", "FFE066", "5AC8FA", "DA8FFF", "6FE9F0", "FFFFFF"}),
        make(QStringLiteral("Dracula"), "282A36", "F8F8F2", "F8F8F0", "44475A",
             {"21222C", "FF5555", "50FA7B", "F1FA8C", "BD93F9", "FF79C6", "8BE9FD", "F8F8F2", "6272A4", "FF6E6E",
              "69FF94", "FFFFA5", "D6ACFF", "FF92DF", "A4FFFF", "FFFFFF"}),
        make(QStringLiteral("Solarized Dark"), "002B36", "839496", "93A1A1", "073642", kSolarizedPalette),
        make(QStringLiteral("Solarized Light"), "FDF6E3", "657B83", "586E75", "EEE8D5", kSolarizedPalette),
        make(QStringLiteral("Nord"), "2E3440", "D8DEE9", "D8DEE9", "434C5E",
             {"3B4252", "BF616A", "A3BE8C", "EBCB8B", "81A1C1", "B48EAD", "88C0D0", "E5E9F0", "4C566A", "BF616A",
              "A3BE8C", "EBCB8B", "81A1C1", "B48EAD", "8FBCBB", "ECEFF4"}),
        make(QStringLiteral("Gruvbox Dark"), "282828", "EBDBB2", "EBDBB2", "504945",
             {"282828", "CC241D", "98971A", "D79921", "458588", "B16286", "689D6A", "A89984", "928374", "FB4934",
              "B8BB26", "FABD2F", "83A598", "D3869B", "8EC07C", "EBDBB2"}),
        make(QStringLiteral("One Dark"), "282C34", "ABB2BF", "528BFF", "3E4451",
             {"282C34", "E06C75", "98C379", "E5C07B", "61AFEF", "C678DD", "56B6C2", "ABB2BF", "5C6370", "E06C75",
              "98C379", "E5C07B", "61AFEF", "C678DD", "56B6C2", "FFFFFF"}),
    };
    return themes;
}

const TerminalTheme &TerminalThemes::quorvane()
{
    return all().first();
}

const TerminalTheme &TerminalThemes::theme(const std::optional<QString> &name)
{
    if (name) {
        for (const TerminalTheme &theme : all()) {
            if (theme.name == *name)
                return theme;
        }
    }
    return quorvane();
}

const TerminalTheme &TerminalThemes::current()
{
    return theme(AppSettings::terminalThemeName());
}

QColor TerminalThemes::hex(const QString &digits)
{
    // Like an unsigned base-16 read: a leading '+' is accepted, '#' is not; bits above
    // the 24 of red, green and blue are ignored.
    QString text = digits;
    if (text.startsWith(QLatin1Char('+')))
        text.remove(0, 1);
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    if (!ok || text.isEmpty() || text.startsWith(QLatin1Char('-')))
        return QColor(0, 0, 0);
    return QColor(int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF));
}
