#include "Diagnostics/DiagUploadState.h"

#include "Platform/RegularFile.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <cmath>

bool DiagUploadState::isDue(const QDateTime &now) const
{
    // A retry set further ahead than the longest back-off means the clock went back since
    // the failure: the wait would last as long as the clock jumped.
    if (nextAttempt && now < *nextAttempt && now.secsTo(*nextAttempt) <= backOffCeilingSeconds)
        return false;
    if (!lastSuccess)
        return true;
    // A success stamped in the future means the clock went back: due, not a wait of
    // however long the clock jumped.
    if (*lastSuccess > now)
        return true;
    if (lastSuccess->secsTo(now) >= dayInSeconds)
        return true;
    return nextAttempt.has_value();
}

void DiagUploadState::recordFailure(const QDateTime &t, const QString &error)
{
    lastAttempt = t;
    failures += 1;
    const qint64 n = qMax<qint64>(failures, 1);
    // 900 · 2^(n−1) passes the ceiling from n = 6 on; the shift stays small.
    const qint64 delay = n > 6 ? backOffCeilingSeconds : qMin(backOffBaseSeconds << (n - 1), backOffCeilingSeconds);
    nextAttempt = t.addSecs(delay);
    lastError = error;
}

void DiagUploadState::recordSuccess(const QDateTime &upTo, const QDateTime &at)
{
    watermark = upTo;
    lastSuccess = at;
    lastAttempt = at;
    failures = 0;
    nextAttempt.reset();
    lastError.reset();
    budgetBytes.reset();
}

void DiagUploadState::skipTo(const QDateTime &now)
{
    const QDateTime past = wholeSecondUp(now);
    if (!watermark || *watermark < past)
        watermark = past;
}

QDateTime DiagUploadState::wholeSecondDown(const QDateTime &date)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::floor(double(date.toMSecsSinceEpoch()) / 1000.0)), Qt::UTC);
}

QDateTime DiagUploadState::wholeSecondUp(const QDateTime &date)
{
    return QDateTime::fromSecsSinceEpoch(qint64(std::ceil(double(date.toMSecsSinceEpoch()) / 1000.0)), Qt::UTC);
}

QString DiagUploadState::formatDate(const QDateTime &date)
{
    return wholeSecondDown(date).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

std::optional<QDateTime> DiagUploadState::parseDate(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(Z|([+-])(\\d{2}):(\\d{2}))$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    QDateTime utc(date, time, Qt::UTC);
    if (m.captured(7) != QLatin1String("Z")) {
        const int hours = m.captured(9).toInt();
        const int minutes = m.captured(10).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        const int offset = (hours * 3600 + minutes * 60) * (m.captured(8) == QLatin1String("-") ? -1 : 1);
        utc = utc.addSecs(-offset);
    }
    return utc;
}

QByteArray DiagUploadState::encode() const
{
    // QJsonObject keeps its members sorted by key, which is the file's documented order.
    QJsonObject object;
    const auto date = [&object](const char *key, const std::optional<QDateTime> &value) {
        if (value)
            object.insert(QLatin1String(key), formatDate(*value));
    };
    date("watermark", watermark);
    date("lastSuccess", lastSuccess);
    date("lastAttempt", lastAttempt);
    object.insert(QLatin1String("failures"), failures);
    date("nextAttempt", nextAttempt);
    if (lastError)
        object.insert(QLatin1String("lastError"), *lastError);
    if (lastUploadID)
        object.insert(QLatin1String("lastUploadID"), *lastUploadID);
    if (budgetBytes)
        object.insert(QLatin1String("budgetBytes"), *budgetBytes);
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

std::optional<qint64> DiagUploadState::wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    // 2^53 bounds what a double carries without loss.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0)
        return std::nullopt;
    return qint64(d);
}

std::optional<DiagUploadState> DiagUploadState::decode(const QByteArray &data)
{
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    DiagUploadState state;
    const std::optional<qint64> failures = wholeNumber(object.value(QLatin1String("failures")));
    if (!failures)
        return std::nullopt;
    state.failures = *failures;
    bool ok = true;
    // A member that is absent or null is simply not set; any other type spoils the file.
    const auto date = [&](const char *key, std::optional<QDateTime> &field) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return;
        field = value.isString() ? parseDate(value.toString()) : std::nullopt;
        ok = ok && field.has_value();
    };
    const auto integer = [&](const char *key, std::optional<qint64> &field) {
        const QJsonValue value = object.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull())
            return;
        field = wholeNumber(value);
        ok = ok && field.has_value();
    };
    date("watermark", state.watermark);
    date("lastSuccess", state.lastSuccess);
    date("lastAttempt", state.lastAttempt);
    date("nextAttempt", state.nextAttempt);
    integer("lastUploadID", state.lastUploadID);
    integer("budgetBytes", state.budgetBytes);
    // A budget of 0 or a few bytes would let the capper drop every event, and the success
    // would then count them as sent: a day's events lost to one bad number. Outside the
    // range the answers leave, it is read as none, as a fresh state has it.
    if (state.budgetBytes && (*state.budgetBytes < budgetFloorBytes || *state.budgetBytes > budgetCeilingBytes))
        state.budgetBytes.reset();
    const QJsonValue error = object.value(QLatin1String("lastError"));
    if (error.isString())
        state.lastError = error.toString();
    else if (!error.isUndefined() && !error.isNull())
        ok = false;
    if (!ok)
        return std::nullopt;
    return state;
}

std::optional<DiagUploadState> DiagUploadState::load(const QString &path)
{
    const RegularFile::Read read = RegularFile::readAll(path);
    if (!read.data)
        return std::nullopt;
    return decode(*read.data);
}
