/*
 * Parses text line by line and passes the JSON objects to visit until it returns false; blank
 * lines, malformed JSON and other values are skipped.
 */
#include "Agent/Watchers/JsonLines.h"

#include <QJsonDocument>

void JsonLines::forEachObject(QStringView text,
                              const std::function<bool(const QJsonObject &)> &visit)
{
    for (QStringView line : text.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        if (!document.isObject())
            continue;
        if (!visit(document.object()))
            return;
    }
}
