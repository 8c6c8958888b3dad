#include "DiagAttachment.h"

#include "Diagnostics/DiagRedactor.h"
#include "Diagnostics/OrderedJsonWriter.h"

#include <QJsonDocument>
#include <QJsonObject>

QString DiagAttachment::kindRawValue(Kind kind)
{
    return kind == Kind::hang ? QStringLiteral("hang") : QStringLiteral("crash");
}

std::optional<DiagAttachment::Kind> DiagAttachment::kindFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("crash"))
        return Kind::crash;
    if (raw == QLatin1String("hang"))
        return Kind::hang;
    return std::nullopt;
}

QByteArray DiagAttachment::toJson() const
{
    OrderedJsonWriter writer;
    writeJson(writer);
    return writer.take();
}

void DiagAttachment::writeJson(OrderedJsonWriter &writer) const
{
    writer.beginObject()
        .key(QStringLiteral("name")).string(name)
        .key(QStringLiteral("kind")).string(kindRawValue(kind))
        .key(QStringLiteral("text")).string(text)
        .endObject();
}

std::optional<DiagAttachment> DiagAttachment::fromJson(const QByteArray &data)
{
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue name = object.value(QLatin1String("name"));
    const QJsonValue text = object.value(QLatin1String("text"));
    const std::optional<Kind> kind = kindFromRawValue(object.value(QLatin1String("kind")).toString());
    if (!name.isString() || !text.isString() || !kind)
        return std::nullopt;
    return DiagAttachment{name.toString(), *kind, text.toString()};
}

QString DiagAttachments::truncate(const QString &text, qint64 maxBytes)
{
    const QByteArray utf8 = text.toUtf8();
    const qint64 total = utf8.size();
    // Cleaning a huge report costs time for text that will be cut anyway: take at most twice
    // the budget first. A character split by that cut decodes as U+FFFD.
    const bool headCut = 2 * maxBytes < total;
    QString head = headCut ? QString::fromUtf8(utf8.left(2 * maxBytes)) : text;
    // The word that cut splits goes too: a token whose end lies past the cut is too short
    // for the patterns to know it, and when the keys before it shrink to their marks the
    // cleaned head fits the budget with that piece of the token still in it.
    if (headCut) {
        qsizetype end = head.size();
        while (end > 0 && !head.at(end - 1).isSpace())
            --end;
        if (end > 0)
            head.truncate(end);
    }
    const QString cleaned = DiagRedactor::clean(head, DiagRedactor::home(), true, std::nullopt);
    const QByteArray cleanedUtf8 = cleaned.toUtf8();
    if (cleanedUtf8.size() <= maxBytes)
        return cleaned;

    const QByteArray note = (QStringLiteral("\n\u2026 [truncated, ") + QString::number(total)
                             + QStringLiteral(" bytes total]")).toUtf8();
    qint64 cut = qMax<qint64>(0, maxBytes - note.size());
    if (cut >= 1) {
        while (cut > 0 && (static_cast<unsigned char>(cleanedUtf8.at(cut)) & 0xC0) == 0x80)
            --cut;
    }
    return QString::fromUtf8(cleanedUtf8.left(cut) + note);
}
