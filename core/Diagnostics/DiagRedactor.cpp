#include "DiagRedactor.h"

#include "Platform/UserHome.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <utility>
#include <vector>

namespace {

// PCRE2 stands in for the ICU engine these patterns were written for. Unicode properties
// make \b, \w and \s Unicode-aware as in ICU (a letter like "é" is a word character, a
// no-break space is whitespace); without them a secret glued to an accented word would
// see a boundary ICU does not.
constexpr auto kOptions = QRegularExpression::UseUnicodePropertiesOption;

struct Patterns
{
    QRegularExpression escape;
    QRegularExpression otherUsers;
    QRegularExpression linuxHomes;
    std::vector<std::pair<QRegularExpression, QString>> secrets;

    Patterns()
        : escape(QStringLiteral(R"re(\x{1B}\[[0-9;?<>=]*[ -/]*[@-~]|\x{1B}\][^\x{07}\x{1B}]*(?:\x{07}|\x{1B}\\)?|\x{1B}[@-_])re"),
                 kOptions)
        , otherUsers(QStringLiteral(R"re(/Users/(?!Shared/)[^/\s"']+)re"), kOptions)
        , linuxHomes(QStringLiteral(R"re(/home/[^/\s"']+)re"), kOptions)
    {
        const QString redacted = QStringLiteral("<redacted>");
        auto add = [this](const QString &pattern, const QString &replacement) {
            secrets.emplace_back(QRegularExpression(pattern, kOptions), replacement);
        };
        // Credentials written into a remote's address, as git and gh echo them back.
        add(QStringLiteral(R"re(\b([A-Za-z][A-Za-z0-9+.\-]*://)[^/\s@]+@)re"), QStringLiteral("\\1<redacted>@"));
        // Vendor key prefixes (Anthropic, OpenAI project, OpenAI, xAI) and GitHub token
        // prefixes; longer prefixes first.
        add(QStringLiteral(R"re(\b(?:sk-ant-|sk-proj-|sk-|xai-|ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9_\-]{12,})re"),
            redacted);
        add(QStringLiteral(R"re(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]*)re"), redacted);
        add(QStringLiteral(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)re"), QStringLiteral("Bearer <redacted>"));
        // A key word may also end a longer name after an underscore, as environment
        // variables spell them (DB_PASSWORD=, GITHUB_TOKEN=, client_secret=): those values
        // went out to the diagnostics upload as they stood.
        add(QStringLiteral(R"re((?i)(?:\b|(?<=_))((?:access_|refresh_|id_|auth_|orch_)?token|api[_-]?key|secret|password|passwd|authorization)("?\s*[:=]\s*"?)[^\s"',&}]+)re"),
            QStringLiteral("\\1\\2<redacted>"));
        // The key word above takes only the scheme of an authorization header
        // ("Authorization: Basic <credential>"): the credential after it is the secret.
        // Bearer's was taken before; the others' went out as they stood.
        add(QStringLiteral(R"re((?i)\b(authorization"?\s*[:=]\s*"?<redacted>\h+)[^\s"',&}<]+)re"),
            QStringLiteral("\\1<redacted>"));
        add(QStringLiteral(R"re(\b(?=[0-9a-fA-F]*[0-9])(?=[0-9a-fA-F]*[a-fA-F])[0-9a-fA-F]{48,}\b)re"), redacted);
        // A long run of mixed letters and digits reads as a token, except a C++ symbol
        // mangled by the Itanium ABI ("_Z" then a nesting mark or a length): a crash
        // report's frames are worthless without their names.
        add(QStringLiteral(R"re(\b(?!_Z[A-Z0-9])(?=[A-Za-z0-9_]*[0-9])(?=[A-Za-z0-9_]*[a-z])(?=[A-Za-z0-9_]*[A-Z])[A-Za-z0-9_]{40,}={0,2})re"),
            redacted);

        // Compile now rather than at the first match.
        escape.optimize();
        otherUsers.optimize();
        linuxHomes.optimize();
        for (auto &secret : secrets) {
            secret.first.optimize();
            Q_ASSERT(secret.first.isValid());
        }
        Q_ASSERT(escape.isValid() && otherUsers.isValid() && linuxHomes.isValid());
    }
};

// One set per thread: QRegularExpression takes a mutex of the shared expression on every
// match, so one process-wide set would serialise every thread that logs. A thread compiles
// its set at its first cleaning and keeps it.
const Patterns &patterns()
{
    thread_local const Patterns p;
    return p;
}

// The home path with its links resolved; asked of the file system once per home and thread.
QString resolvedHome(const QString &home)
{
    thread_local QString lastHome;
    thread_local QString lastResolved;
    if (home != lastHome || lastHome.isNull()) {
        lastHome = home;
        lastResolved = QFileInfo(home).canonicalFilePath();
    }
    return lastResolved;
}

QString capCharacters(const QString &text, int maxLength)
{
    // A grapheme cluster has at least one UTF-16 unit, so a short text needs no walk.
    if (text.size() <= maxLength)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (int n = 0; n < maxLength; ++n) {
        position = finder.toNextBoundary();
        if (position < 0)
            return text;
    }
    if (position >= text.size())
        return text;
    return text.left(position) + QChar(0x2026);
}

bool isAsciiIdentifierChar(char16_t u)
{
    return (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

} // namespace

const QString &DiagRedactor::home()
{
    static const QString path = [] {
        QString h = UserHome::path();
        while (h.size() > 1 && h.endsWith(QLatin1Char('/')))
            h.chop(1);
        return h;
    }();
    return path;
}

QString DiagRedactor::identifier(const QString &text, const QString &fallback)
{
    const QString lower = text.toLower();
    QString out;
    out.reserve(qMin<qsizetype>(lower.size(), 80));
    for (qsizetype i = 0; i < lower.size(); ++i) {
        const char16_t u = lower.at(i).unicode();
        if (isAsciiIdentifierChar(u)) {
            out += QChar(u);
            continue;
        }
        // One scalar outside [a-z0-9] is one separator, even when it takes two units.
        if (QChar::isHighSurrogate(u) && i + 1 < lower.size() && lower.at(i + 1).isLowSurrogate())
            ++i;
        if (!out.isEmpty() && !out.endsWith(QLatin1Char('_')))
            out += QLatin1Char('_');
    }
    // The cut may end on a separator: trimmed after it, an identifier reads back the
    // same when it is normalised again (a stored line's kind and keys are).
    out.truncate(64);
    while (out.endsWith(QLatin1Char('_')))
        out.chop(1);
    return out.isEmpty() ? fallback : out;
}

QString DiagRedactor::stripControls(const QString &text, bool keepNewlines)
{
    // Lone surrogates become U+FFFD: PCRE2 refuses to match invalid UTF-16 at all, so one
    // stray unit would otherwise let every secret pattern pass the text untouched.
    auto needsWork = [&](qsizetype i) {
        const char16_t u = text.at(i).unicode();
        if (u < 32 || (u >= 127 && u <= 159))
            return !(keepNewlines && (u == 9 || u == 10));
        if (QChar::isHighSurrogate(u))
            return !(i + 1 < text.size() && text.at(i + 1).isLowSurrogate());
        if (QChar::isLowSurrogate(u))
            return !(i > 0 && text.at(i - 1).isHighSurrogate());
        return false;
    };
    qsizetype first = 0;
    while (first < text.size() && !needsWork(first))
        ++first;
    if (first == text.size())
        return text;

    QString out = text.left(first);
    out.reserve(text.size());
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t u = text.at(i).unicode();
        if (u == 9 || u == 10 || u == 13) {
            if (!keepNewlines)
                out += QLatin1Char(' ');
            else if (u != 13)
                out += QChar(u);
        } else if (u < 32 || (u >= 127 && u <= 159)) {
            continue;
        } else if (needsWork(i)) {
            out += QChar(QChar::ReplacementCharacter);
        } else {
            out += QChar(u);
        }
    }
    return out;
}

QString DiagRedactor::redactHome(const QString &text, const QString &home)
{
    QString out = text;
    if (home.size() >= 2) {
        const QString tilde = QStringLiteral("~");
        out.replace(home, tilde);
        const QString resolved = resolvedHome(home);
        if (!resolved.isEmpty() && resolved != home && resolved.size() >= 2)
            out.replace(resolved, tilde);
    }
    // Other users' homes keep their place in a path but lose the user's name: macOS keeps
    // them under /Users (its shared folder excepted), Linux under /home.
    const Patterns &p = patterns();
    if (out.contains(QLatin1String("/Users/")))
        out.replace(p.otherUsers, QStringLiteral("/Users/\u2026"));
    if (out.contains(QLatin1String("/home/")))
        out.replace(p.linuxHomes, QStringLiteral("/home/\u2026"));
    return out;
}

QString DiagRedactor::clean(const QString &text, const QString &home, bool keepNewlines,
                            std::optional<int> maxLength)
{
    const Patterns &p = patterns();
    QString out = text;
    if (out.contains(QChar(0x1B)))
        out.remove(p.escape);
    out = stripControls(out, keepNewlines);
    out = redactHome(out, home);
    for (const auto &[pattern, replacement] : p.secrets)
        out.replace(pattern, replacement);
    if (maxLength)
        out = capCharacters(out, qMax(0, *maxLength));
    return out;
}

qsizetype DiagRedactor::characterCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() >= 0)
        ++count;
    return count;
}
