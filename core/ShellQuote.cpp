#include "ShellQuote.h"

#include <QRegularExpression>

QString ShellQuote::word(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ShellQuote::words(const QStringList &texts)
{
    QStringList quoted;
    quoted.reserve(texts.size());
    for (const QString &text : texts)
        quoted.append(word(text));
    return quoted.join(QLatin1Char(' '));
}

QString ShellQuote::readable(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._+/-]+$"));
    return plain.match(text).hasMatch() ? text : word(text);
}
