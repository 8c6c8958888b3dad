/*
 * Turns the text of a usage screen into limits, line by line. The text is first cleaned of escapes
 * and frames; then a line counts only if it holds a percentage followed by "used", and that same
 * line must also name its window and may give its reset time. Reset times go through ICU, because
 * a line may name a zone, and end as UTC instants. Nothing is kept between calls but constant
 * tables and patterns.
 */
#include "Agent/Limits/ClaudeUsageCLI.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

namespace {
icu::UnicodeString toUnicode(const QString &text)
{
    return icu::UnicodeString(reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

// Time-zone abbreviations the usage screen may print, to the region they stand for.
const QHash<QString, QString> &abbreviations()
{
    // Winter and summer names share one region, so the offset follows the date and not the
    // abbreviation: "EST" on a July date is read as New York daylight time.
    static const QHash<QString, QString> table{
        {"GMT", "GMT"}, {"UTC", "UTC"}, {"BST", "Europe/London"}, {"IST", "Asia/Kolkata"},
        {"WET", "Europe/Lisbon"}, {"WEST", "Europe/Lisbon"}, {"CET", "Europe/Paris"},
        {"CEST", "Europe/Paris"}, {"EET", "Europe/Istanbul"}, {"EEST", "Europe/Istanbul"},
        {"MSK", "Europe/Moscow"}, {"TRT", "Europe/Istanbul"}, {"EST", "America/New_York"},
        {"EDT", "America/New_York"}, {"CST", "America/Chicago"}, {"CDT", "America/Chicago"},
        {"MST", "America/Denver"}, {"MDT", "America/Denver"}, {"PST", "America/Los_Angeles"},
        {"PDT", "America/Los_Angeles"}, {"AKST", "America/Juneau"}, {"AKDT", "America/Juneau"},
        {"HST", "Pacific/Honolulu"}, {"AST", "America/Halifax"}, {"ADT", "America/Halifax"},
        {"NST", "America/St_Johns"}, {"NDT", "America/St_Johns"}, {"BRT", "America/Sao_Paulo"},
        {"ART", "America/Argentina/Buenos_Aires"}, {"CLT", "America/Santiago"},
        {"COT", "America/Bogota"}, {"PET", "America/Lima"}, {"WAT", "Africa/Lagos"},
        {"CAT", "Africa/Harare"}, {"EAT", "Africa/Addis_Ababa"}, {"GST", "Asia/Dubai"},
        {"PKT", "Asia/Karachi"}, {"IRST", "Asia/Tehran"}, {"BDT", "Asia/Dhaka"},
        {"ICT", "Asia/Bangkok"}, {"WIB", "Asia/Jakarta"}, {"SGT", "Asia/Singapore"},
        {"HKT", "Asia/Hong_Kong"}, {"PHT", "Asia/Manila"}, {"KST", "Asia/Seoul"},
        {"JST", "Asia/Tokyo"}, {"AEST", "Australia/Sydney"}, {"AEDT", "Australia/Sydney"},
        {"ACST", "Australia/Adelaide"}, {"AWST", "Australia/Perth"},
        {"NZST", "Pacific/Auckland"}, {"NZDT", "Pacific/Auckland"},
    };
    return table;
}

// The date library also answers to the three-letter aliases of old Java releases, which
// the time-zone database does not have and which mostly mean something else as
// abbreviations: BST is Dhaka to it, AST Anchorage, NST Auckland, ART Cairo. Such a name
// is looked up as an abbreviation first.
bool isLegacyAlias(const QString &name)
{
    static const QSet<QString> aliases{
        "ACT", "AET", "AGT", "ART", "AST", "BET", "BST", "CAT", "CNT", "CST", "CTT", "EAT", "ECT",
        "IET", "IST", "JST", "MIT", "NET", "NST", "PLT", "PNT", "PRT", "PST", "SST", "VST",
    };
    return aliases.contains(name);
}

// Null when ICU does not know the ID. For an unknown one createTimeZone still returns a zone,
// named Etc/Unknown, that behaves as GMT, so without the check on the ID a misspelt name would
// quietly shift the reset time. An empty ID comes from a failed lookup in the abbreviation table.
std::unique_ptr<icu::TimeZone> knownZone(const QString &id)
{
    if (id.isEmpty())
        return nullptr;
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(toUnicode(id)));
    icu::UnicodeString found;
    zone->getID(found);
    if (found == icu::UnicodeString("Etc/Unknown"))
        return nullptr;
    return zone;
}

// Parses the whole text with one pattern, into a calendar preset to `now`'s day in the
// zone with the time of day cleared: fields the pattern lacks are zero, not now's.
std::optional<UDate> parseWith(const char *pattern, const icu::UnicodeString &text, const icu::TimeZone &zone, UDate now)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString(pattern), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return std::nullopt;
    format.setTimeZone(zone);
    format.setLenient(false);
    std::unique_ptr<icu::Calendar> calendar(new icu::GregorianCalendar(zone, icu::Locale("en_US_POSIX"), status));
    if (U_FAILURE(status))
        return std::nullopt;
    // This preset supplies the year, which none of resetDate()'s patterns reads; the parse then
    // overwrites the fields its pattern has.
    calendar->setTime(now, status);
    calendar->set(UCAL_HOUR_OF_DAY, 0);
    calendar->set(UCAL_MINUTE, 0);
    calendar->set(UCAL_SECOND, 0);
    calendar->set(UCAL_MILLISECOND, 0);
    icu::ParsePosition position(0);
    format.parse(text, *calendar, position);
    // A pattern that fits only the start is refused: "Oct 5 3PM soon" parses up to "PM" but leaves
    // the index short of the length.
    if (position.getErrorIndex() >= 0 || position.getIndex() != text.length())
        return std::nullopt;
    const UDate parsed = calendar->getTime(status);
    if (U_FAILURE(status))
        return std::nullopt;
    return parsed;
}

// Matches "42% used" and "3.5 % Used", capturing 42 and 3.5; "58% left" does not match.
const QRegularExpression &usedPattern()
{
    static const QRegularExpression re(QStringLiteral("([0-9]+(?:\\.[0-9]+)?)\\s*%\\s*used"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}
}

QString ClaudeUsageCLI::stripDecoration(const QString &text)
{
    static const QRegularExpression osc(QStringLiteral("\\x{1B}\\][^\\x{07}\\x{1B}]*(?:\\x{07}|\\x{1B}\\\\)"));
    static const QRegularExpression csi(QStringLiteral("\\x{1B}\\[[0-9;?]*[\\x{20}-\\x{2F}]*[\\x{40}-\\x{7E}]"));
    static const QRegularExpression twoChar(QStringLiteral("\\x{1B}[\\x{40}-\\x{5A}\\x{5C}-\\x{5F}]"));
    static const QRegularExpression box(QStringLiteral("[\\x{2500}-\\x{257F}]"));
    QString cleaned = text;
    // OSC sequences go first: the two-character pattern also accepts ESC ], and run earlier it
    // would take just those two characters and leave the sequence's payload behind as text.
    cleaned.remove(osc);
    cleaned.remove(csi);
    cleaned.remove(twoChar);
    // A carriage return starts a new line, so text redrawn over itself becomes separate lines;
    // CRLF yields an extra empty line, which parse() skips.
    cleaned.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Frames become spaces, so that words on either side of one stay apart.
    cleaned.replace(box, QStringLiteral(" "));
    QStringList lines = cleaned.split(QLatin1Char('\n'));
    for (QString &line : lines) {
        line = line.trimmed();
        // Bars at the edges must go because resetDate() looks for the zone at the very end of the
        // line: in "(UTC) |" it would not be found. The second trim removes the spaces that stood
        // inside the bars.
        while (line.startsWith(QLatin1Char('|')))
            line.remove(0, 1);
        while (line.endsWith(QLatin1Char('|')))
            line.chop(1);
        line = line.trimmed();
    }
    return lines.join(QLatin1Char('\n'));
}

ClaudeUsageCLI::Row ClaudeUsageCLI::classify(const QString &line)
{
    const QString lower = line.toLower();
    const auto has = [&lower](const char *needle) { return lower.contains(QLatin1String(needle)); };
    if (has("current session"))
        return Row::fiveHour;
    if (!has("current week") && !has("weekly limit") && !has("7-day"))
        return Row::other;
    if (has("all models") || has("weekly limit") || has("7-day"))
        return Row::weekly;
    if (has("(opus"))
        return Row::weeklyOpus;
    if (has("(sonnet"))
        return Row::weeklySonnet;
    // Some other qualifier, as in "Current week (haiku)", must not fill the slot of the overall
    // week; a bare "Current week" does.
    if (has("("))
        return Row::other;
    return Row::weekly;
}

// For example, "Resets Oct 5 at 3:30pm (Europe/Paris)" gives the zone Europe/Paris and the text
// "Oct 5 3:30PM", which the first pattern reads as 13:30 UTC. A text without a day, such as "3pm",
// fits no pattern and gives no date.
std::optional<QDateTime> ClaudeUsageCLI::resetDate(const QString &line, const QDateTime &now)
{
    static const QRegularExpression resets(QStringLiteral("resets\\s+(.+?)\\s*$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression zoneName(QStringLiteral("\\(([^()]+)\\)\\s*$"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression am(QStringLiteral("(?<=[0-9])am\\b"));
    static const QRegularExpression pm(QStringLiteral("(?<=[0-9])pm\\b"));

    const QRegularExpressionMatch match = resets.match(line);
    if (!match.hasMatch() || match.captured(1).isEmpty())
        return std::nullopt;
    QString text = match.captured(1);

    // The host's zone stands when the line names none, or one that neither ICU nor the table
    // knows.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    const QRegularExpressionMatch named = zoneName.match(text);
    if (named.hasMatch()) {
        const QString name = named.captured(1);
        // For an old alias the table's meaning comes first; one it lacks (AET) still
        // names the library's zone, as it always did.
        std::unique_ptr<icu::TimeZone> chosen = isLegacyAlias(name) ? knownZone(abbreviations().value(name)) : nullptr;
        if (!chosen)
            chosen = knownZone(name);
        if (!chosen)
            chosen = knownZone(abbreviations().value(name));
        if (chosen)
            zone = std::move(chosen);
        // Removed even when the name was not recognised, since leftover text would make every
        // pattern fail.
        text.remove(QString(QLatin1Char('(') + name + QLatin1Char(')')));
    }
    text.replace(QStringLiteral(" at "), QStringLiteral(" "));
    text.replace(am, QStringLiteral("AM"));
    text.replace(pm, QStringLiteral("PM"));
    text = text.trimmed();
    if (text.isEmpty())
        return std::nullopt;

    const UDate nowMs = UDate(now.toMSecsSinceEpoch());
    const icu::UnicodeString unicodeText = toUnicode(text);
    std::optional<UDate> parsed;
    for (const char *pattern : {"MMM d h:mma", "MMM d ha", "MMM d, h:mma", "MMM d, ha", "MMM d HH:mm"}) {
        parsed = parseWith(pattern, unicodeText, *zone, nowMs);
        if (parsed)
            break;
    }
    if (!parsed)
        return std::nullopt;

    // The margin leaves a reset that has just passed in its own year. With now at 30 December
    // 2025, "Jan 2 3PM" is first read as 2 January 2025, far more than three days back, and so
    // moves to 2 January 2026.
    constexpr double threeDaysMs = 259200.0 * 1000;
    if (*parsed < nowMs - threeDaysMs) {
        // A date long past is next year's (the screen prints no year).
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::TimeZone> systemZone(icu::TimeZone::detectHostTimeZone());
        icu::GregorianCalendar calendar(*systemZone, icu::Locale("en_US_POSIX"), status);
        calendar.setTime(*parsed, status);
        calendar.add(UCAL_YEAR, 1, status);
        const UDate nextYear = calendar.getTime(status);
        if (U_SUCCESS(status))
            parsed = nextYear;
    }
    return QDateTime::fromMSecsSinceEpoch(qint64(*parsed), Qt::UTC);
}

std::optional<AgentLimits> ClaudeUsageCLI::parse(const QString &text, const QDateTime &now)
{
    const QString cleaned = stripDecoration(text);
    if (cleaned.contains(QLatin1String("Failed to load usage data"), Qt::CaseInsensitive))
        return std::nullopt;
    AgentLimits limits;
    for (const QString &line : cleaned.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = usedPattern().match(line);
        if (!match.hasMatch())
            continue;
        bool ok = false;
        const double percent = match.captured(1).toDouble(&ok);
        if (!ok)
            continue;
        // An unreadable reset time leaves the window without one but keeps its percentage.
        const LimitWindow window{percent, resetDate(line, now)};
        std::optional<LimitWindow> *slot = nullptr;
        switch (classify(line)) {
        case Row::fiveHour: slot = &limits.fiveHour; break;
        case Row::weekly: slot = &limits.weekly; break;
        case Row::weeklyOpus: slot = &limits.weeklyOpus; break;
        case Row::weeklySonnet: slot = &limits.weeklySonnet; break;
        case Row::other: break;
        }
        // The first line for a window wins, so a later repeat cannot replace it. Row::other leaves
        // the slot null, which drops the line.
        if (slot && !*slot)
            *slot = window;
    }
    if (limits.isEmpty())
        return std::nullopt;
    return limits;
}
