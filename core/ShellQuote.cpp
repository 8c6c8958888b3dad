#include "ShellQuote.h"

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
