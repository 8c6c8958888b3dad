#include "DiagEvent.h"

#include "Diagnostics/DiagRedactor.h"
#include "Diagnostics/OrderedJsonWriter.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kMaxDetails = 40;
constexpr int kMaxSubsystem = 40;
constexpr int kMaxMessage = 1000;
constexpr int kMaxDetailValue = 500;

// UTF-16 order differs from code-point order only where a surrogate meets a unit in
// U+E000..U+FFFF; shifting those two ranges past each other restores code-point order.
char16_t codePointOrderKey(char16_t u)
{
    if (u >= 0xE000)
        return char16_t(u - 0x800);
    if (u >= 0xD800)
        return char16_t(u + 0x2000);
    return u;
}

bool codePointLess(const QString &a, const QString &b)
{
    const qsizetype n = qMin(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = codePointOrderKey(a.at(i).unicode());
        const char16_t y = codePointOrderKey(b.at(i).unicode());
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// Parses exactly n ASCII digits at pos.
bool readDigits(const QString &s, qsizetype pos, int n, int &value)
{
    if (pos + n > s.size())
        return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char16_t u = s.at(pos + i).unicode();
        if (u < u'0' || u > u'9')
            return false;
        value = value * 10 + (u - u'0');
    }
    return true;
}

struct CheckedFields
{
    QDateTime ts;
    DiagLevel level = DiagLevel::info;
};

// The three members a line cannot do without; everything else is repaired.
std::optional<CheckedFields> checkRequired(const QJsonObject &object, QString *error)
{
    auto fail = [error](const QString &why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QJsonValue ts = object.value(QLatin1String("ts"));
    const std::optional<QDateTime> stamp =
        ts.isString() ? DiagEvent::parseTimestamp(ts.toString()) : std::nullopt;
    if (!stamp)
        return fail(QStringLiteral("bad ts"));
    const QJsonValue level = object.value(QLatin1String("level"));
    const std::optional<DiagLevel> parsedLevel =
        level.isString() ? diagLevelFromRawValue(level.toString()) : std::nullopt;
    if (!parsedLevel)
        return fail(QStringLiteral("bad level"));
    if (!object.value(QLatin1String("kind")).isString())
        return fail(QStringLiteral("bad kind"));
    return CheckedFields{*stamp, *parsedLevel};
}

std::optional<QJsonObject> parseObject(const QByteArray &line, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
    if (!doc.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not an object");
        return std::nullopt;
    }
    return doc.object();
}

} // namespace

DiagEvent::DiagEvent(const QDateTime &ts, DiagLevel level, const QString &kind,
                     const QString &subsystem, const QString &message, const DiagDetails &details)
    : m_ts(ts)
    , m_level(level)
{
    const QString &home = DiagRedactor::home();
    m_kind = DiagRedactor::identifier(kind, QStringLiteral("unknown"));
    m_subsystem = DiagRedactor::clean(subsystem, home, false, kMaxSubsystem);
    m_message = DiagRedactor::clean(message, home, false, kMaxMessage);

    QStringList keys = details.keys();
    std::sort(keys.begin(), keys.end(), codePointLess);
    if (keys.size() > kMaxDetails)
        keys.resize(kMaxDetails);
    for (const QString &key : std::as_const(keys)) {
        m_details.insert(DiagRedactor::identifier(key, QStringLiteral("key")),
                         DiagRedactor::clean(details.value(key), home, false, kMaxDetailValue));
    }
}

std::optional<QByteArray> DiagEvent::jsonLine() const
{
    // Written by hand: the line format wants keys in a fixed sorted order and "/" plain,
    // and this runs on the caller's thread for every event.
    QByteArray out;
    out.reserve(160 + m_message.size() + m_details.size() * 48);
    out += "{\"details\":{";
    bool first = true;
    for (auto it = m_details.cbegin(); it != m_details.cend(); ++it) {
        if (!first)
            out += ',';
        first = false;
        OrderedJsonWriter::appendString(out, it.key());
        out += ':';
        OrderedJsonWriter::appendString(out, it.value());
    }
    out += "},\"kind\":";
    OrderedJsonWriter::appendString(out, m_kind);
    out += ",\"level\":";
    OrderedJsonWriter::appendString(out, diagLevelRawValue(m_level));
    out += ",\"message\":";
    OrderedJsonWriter::appendString(out, m_message);
    out += ",\"subsystem\":";
    OrderedJsonWriter::appendString(out, m_subsystem);
    out += ",\"ts\":";
    OrderedJsonWriter::appendString(out, formatTimestamp(m_ts));
    out += "}\n";
    return out;
}

void DiagEvent::writeJson(OrderedJsonWriter &writer) const
{
    writer.beginObject()
        .key(QStringLiteral("ts")).string(formatTimestamp(m_ts))
        .key(QStringLiteral("level")).string(diagLevelRawValue(m_level))
        .key(QStringLiteral("kind")).string(m_kind)
        .key(QStringLiteral("subsystem")).string(m_subsystem)
        .key(QStringLiteral("message")).string(m_message)
        .key(QStringLiteral("details")).beginObject();
    for (auto it = m_details.cbegin(); it != m_details.cend(); ++it)
        writer.key(it.key()).string(it.value());
    writer.endObject().endObject();
}

QJsonObject DiagEvent::toJson() const
{
    QJsonObject details;
    for (auto it = m_details.cbegin(); it != m_details.cend(); ++it)
        details.insert(it.key(), it.value());
    return QJsonObject{{QStringLiteral("ts"), formatTimestamp(m_ts)},
                       {QStringLiteral("level"), diagLevelRawValue(m_level)},
                       {QStringLiteral("kind"), m_kind},
                       {QStringLiteral("subsystem"), m_subsystem},
                       {QStringLiteral("message"), m_message},
                       {QStringLiteral("details"), details}};
}

std::optional<DiagEvent> DiagEvent::fromJsonLine(const QByteArray &line, QString *error)
{
    const std::optional<QJsonObject> object = parseObject(line, error);
    if (!object)
        return std::nullopt;
    return fromJson(*object, error);
}

std::optional<DiagEvent> DiagEvent::fromJson(const QJsonObject &object, QString *error)
{
    const std::optional<CheckedFields> required = checkRequired(object, error);
    if (!required)
        return std::nullopt;
    auto optionalText = [&object](QLatin1String key) {
        const QJsonValue v = object.value(key);
        return v.isString() ? v.toString() : QString();
    };
    DiagDetails details;
    const QJsonValue detailsValue = object.value(QLatin1String("details"));
    if (detailsValue.isObject()) {
        const QJsonObject detailsObject = detailsValue.toObject();
        for (auto it = detailsObject.constBegin(); it != detailsObject.constEnd(); ++it) {
            if (!it.value().isString()) {
                details.clear();
                break;
            }
            details.insert(it.key(), it.value().toString());
        }
    }
    return DiagEvent(required->ts, required->level, object.value(QLatin1String("kind")).toString(),
                     optionalText(QLatin1String("subsystem")), optionalText(QLatin1String("message")),
                     details);
}

std::optional<DiagLevel> DiagEvent::levelOfJsonLine(const QByteArray &line)
{
    const std::optional<QJsonObject> object = parseObject(line, nullptr);
    if (!object)
        return std::nullopt;
    const std::optional<CheckedFields> required = checkRequired(*object, nullptr);
    if (!required)
        return std::nullopt;
    return required->level;
}

QString DiagEvent::formatTimestamp(const QDateTime &ts)
{
    const QDateTime utc = ts.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", date.year(),
                  date.month(), date.day(), time.hour(), time.minute(), time.second(), time.msec());
    return QString::fromLatin1(buffer);
}

std::optional<QDateTime> DiagEvent::parseTimestamp(const QString &s)
{
    // year-month-dayThh:mm:ss.fraction then "Z" or a numeric offset; the fraction is
    // required, as the formatter always writes it.
    int year, month, day, hour, minute, second;
    if (!readDigits(s, 0, 4, year) || s.size() < 21 || s.at(4) != u'-' || !readDigits(s, 5, 2, month)
        || s.at(7) != u'-' || !readDigits(s, 8, 2, day) || s.at(10) != u'T'
        || !readDigits(s, 11, 2, hour) || s.at(13) != u':' || !readDigits(s, 14, 2, minute)
        || s.at(16) != u':' || !readDigits(s, 17, 2, second) || s.at(19) != u'.')
        return std::nullopt;
    qsizetype pos = 20;
    int msec = 0;
    int fractionDigits = 0;
    while (pos < s.size() && s.at(pos).isDigit() && s.at(pos).unicode() < 128) {
        if (fractionDigits < 3)
            msec = msec * 10 + (s.at(pos).unicode() - u'0');
        ++fractionDigits;
        ++pos;
    }
    if (fractionDigits == 0)
        return std::nullopt;
    for (int i = fractionDigits; i < 3; ++i)
        msec *= 10;

    int offsetSeconds = 0;
    if (pos == s.size() - 1 && s.at(pos) == u'Z') {
        // UTC
    } else if (pos < s.size() && (s.at(pos) == u'+' || s.at(pos) == u'-')) {
        const int sign = s.at(pos) == u'-' ? -1 : 1;
        int oh = 0, om = 0;
        qsizetype p = pos + 1;
        if (!readDigits(s, p, 2, oh))
            return std::nullopt;
        p += 2;
        if (p < s.size() && s.at(p) == u':')
            ++p;
        if (p < s.size()) {
            if (!readDigits(s, p, 2, om))
                return std::nullopt;
            p += 2;
        }
        if (p != s.size() || oh > 23 || om > 59)
            return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    const QTime time(hour, minute, second, msec);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

bool DiagEvent::operator==(const DiagEvent &other) const
{
    return m_ts == other.m_ts && m_level == other.m_level && m_kind == other.m_kind
           && m_subsystem == other.m_subsystem && m_message == other.m_message
           && m_details == other.m_details;
}
