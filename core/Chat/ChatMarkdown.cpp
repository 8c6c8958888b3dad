#include "Chat/ChatMarkdown.h"

#include <QHash>
#include <QUrl>

#include <algorithm>
#include <array>
#include <vector>
#include <cctype>

namespace ChatMarkdown {

namespace {

QString trimmedSpacesAndTabs(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.mid(b, e - b);
}

QString trimmedNewlines(const QString &s)
{
    qsizetype b = 0, e = s.size();
    while (b < e && (s[b] == u'\n' || s[b] == u'\r'))
        ++b;
    while (e > b && (s[e - 1] == u'\n' || s[e - 1] == u'\r'))
        --e;
    return s.mid(b, e - b);
}

} // namespace

QList<Block> blocks(const QString &message)
{
    QList<Block> out;
    QStringList prose, code;
    bool inCode = false;
    std::optional<QString> language;

    const auto flushProse = [&] {
        const QString text = prose.join(u'\n').trimmed();
        prose.clear();
        if (!text.isEmpty())
            out << Block::prose(text);
    };
    const auto closeCode = [&] {
        out << Block::code(trimmedNewlines(code.join(u'\n')), language);
        code.clear();
        language.reset();
        inCode = false;
    };

    for (const QString &line : message.split(u'\n')) {
        const QString trimmed = trimmedSpacesAndTabs(line);
        if (trimmed.startsWith(QLatin1String("```"))) {
            if (inCode) {
                closeCode();
            } else {
                flushProse();
                const QString tag = trimmedSpacesAndTabs(trimmed.mid(3));
                language = tag.isEmpty() ? std::nullopt : std::optional<QString>(tag);
                inCode = true;
            }
        } else {
            (inCode ? code : prose) << line;
        }
    }
    if (inCode)
        closeCode();
    else
        flushProse();
    return out;
}

bool isWebLink(const QString &destination)
{
    const QUrl url(destination, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

namespace {

bool isAsciiPunct(QChar c)
{
    return c.unicode() < 128 && (c.isPunct() || c.isSymbol());
}

bool isPunctOrSymbol(QChar c)
{
    return c.isPunct() || c.isSymbol();
}

// One piece of the text being styled. Delimiter runs keep their characters until the
// emphasis pass consumes them; what stays unconsumed is shown as typed.
struct Node
{
    QString text;
    bool code = false;
    QString link;
    bool hasLink = false;
    // Delimiter run of '*', '_' or '~'.
    QChar delim;
    int origLength = 0;
    bool canOpen = false, canClose = false;
};

struct Bracket
{
    qsizetype node;      // the "[" node
    qsizetype delimBase; // delimiters at or above this index belong inside
};

class Parser
{
public:
    explicit Parser(const QString &s) : m_s(s) {}

    QList<Run> run()
    {
        scan();
        processEmphasis(0);
        // Each pair styled the nodes between its delimiters; summed here once, in order.
        std::vector<std::array<int, 3>> change(size_t(m_nodes.size()) + 1, {0, 0, 0});
        for (const Styled &styled : m_styled) {
            ++change[size_t(styled.from)][size_t(styled.style)];
            --change[size_t(styled.to)][size_t(styled.style)];
        }
        std::array<int, 3> depth{0, 0, 0};
        QList<Run> runs;
        for (qsizetype i = 0; i < m_nodes.size(); ++i) {
            for (size_t k = 0; k < depth.size(); ++k)
                depth[k] += change[size_t(i)][k];
            const Node &n = m_nodes[i];
            if (n.text.isEmpty())
                continue;
            Run r{n.text, depth[Bold] > 0, depth[Italic] > 0, n.code, depth[Strike] > 0,
                  n.hasLink ? n.link : QString()};
            if (!runs.isEmpty()) {
                Run &last = runs.last();
                if (last.bold == r.bold && last.italic == r.italic && last.code == r.code
                    && last.strike == r.strike && last.link == r.link) {
                    last.text += r.text;
                    continue;
                }
            }
            runs << r;
        }
        return runs;
    }

private:
    QChar at(qsizetype i) const { return i >= 0 && i < m_s.size() ? m_s[i] : QChar(); }

    void text(const QString &t)
    {
        if (!m_nodes.isEmpty() && m_nodes.last().delim.isNull() && !m_nodes.last().code
            && !m_nodes.last().hasLink && m_lastIsPlain) {
            m_nodes.last().text += t;
            return;
        }
        Node n;
        n.text = t;
        m_nodes << n;
        m_lastIsPlain = true;
    }

    void push(const Node &n)
    {
        m_nodes << n;
        m_lastIsPlain = false;
    }

    void scan()
    {
        qsizetype i = 0;
        const qsizetype n = m_s.size();
        while (i < n) {
            const QChar c = m_s[i];
            if (c == u'\\' && i + 1 < n && isAsciiPunct(m_s[i + 1])) {
                text(QString(m_s[i + 1]));
                i += 2;
            } else if (c == u'\\' && i + 1 < n && m_s[i + 1] == u'\n') {
                // A hard line break: the line ends here, the backslash is markup.
                text(QStringLiteral("\n"));
                i += 2;
            } else if (c == u'&') {
                const qsizetype used = entity(i);
                if (used == 0)
                    text(QStringLiteral("&"));
                i += used == 0 ? 1 : used;
            } else if (c == u'`') {
                i = codeSpan(i);
            } else if (c == u'<' && autolink(i)) {
                i = m_afterAutolink;
            } else if (c == u'[') {
                Node open;
                open.text = QStringLiteral("[");
                push(open);
                m_brackets << Bracket{m_nodes.size() - 1, delimiterCount()};
                ++i;
            } else if (c == u']') {
                i = closeBracket(i);
            } else if (c == u'*' || c == u'_' || c == u'~') {
                qsizetype j = i;
                while (j < n && m_s[j] == c)
                    ++j;
                delimiterRun(i, j);
                i = j;
            } else {
                qsizetype j = i + 1;
                while (j < n && !QStringView(u"\\`<[]*_~&").contains(m_s[j]))
                    ++j;
                text(m_s.mid(i, j - i));
                i = j;
            }
        }
    }

    // An entity or numeric character reference at i, as its character; how many
    // characters it took, 0 when none stands there (the "&" is then text).
    qsizetype entity(qsizetype i)
    {
        static const QHash<QString, QString> named{
            {QStringLiteral("amp"), QStringLiteral("&")},      {QStringLiteral("lt"), QStringLiteral("<")},
            {QStringLiteral("gt"), QStringLiteral(">")},       {QStringLiteral("quot"), QStringLiteral("\"")},
            {QStringLiteral("apos"), QStringLiteral("'")},     {QStringLiteral("nbsp"), QStringLiteral("\u00A0")},
            {QStringLiteral("copy"), QStringLiteral("\u00A9")}, {QStringLiteral("reg"), QStringLiteral("\u00AE")},
            {QStringLiteral("trade"), QStringLiteral("\u2122")}, {QStringLiteral("hellip"), QStringLiteral("\u2026")},
            {QStringLiteral("mdash"), QStringLiteral("\u2014")}, {QStringLiteral("ndash"), QStringLiteral("\u2013")},
            {QStringLiteral("lsquo"), QStringLiteral("\u2018")}, {QStringLiteral("rsquo"), QStringLiteral("\u2019")},
            {QStringLiteral("ldquo"), QStringLiteral("\u201C")}, {QStringLiteral("rdquo"), QStringLiteral("\u201D")},
            {QStringLiteral("laquo"), QStringLiteral("\u00AB")}, {QStringLiteral("raquo"), QStringLiteral("\u00BB")},
            {QStringLiteral("times"), QStringLiteral("\u00D7")}, {QStringLiteral("divide"), QStringLiteral("\u00F7")},
            {QStringLiteral("middot"), QStringLiteral("\u00B7")}, {QStringLiteral("bull"), QStringLiteral("\u2022")},
            {QStringLiteral("deg"), QStringLiteral("\u00B0")},   {QStringLiteral("plusmn"), QStringLiteral("\u00B1")},
            {QStringLiteral("larr"), QStringLiteral("\u2190")}, {QStringLiteral("rarr"), QStringLiteral("\u2192")},
            {QStringLiteral("uarr"), QStringLiteral("\u2191")}, {QStringLiteral("darr"), QStringLiteral("\u2193")},
            {QStringLiteral("harr"), QStringLiteral("\u2194")}, {QStringLiteral("euro"), QStringLiteral("\u20AC")},
            {QStringLiteral("pound"), QStringLiteral("\u00A3")}, {QStringLiteral("yen"), QStringLiteral("\u00A5")},
            {QStringLiteral("cent"), QStringLiteral("\u00A2")}, {QStringLiteral("sect"), QStringLiteral("\u00A7")},
            {QStringLiteral("para"), QStringLiteral("\u00B6")}};
        // No reference is longer than this: looking further for its ";" made a text of
        // many "&" cost the square of its length.
        qsizetype semicolon = QStringView(m_s).mid(i + 1, 33).indexOf(u';');
        if (semicolon < 0)
            return 0;
        semicolon += i + 1;
        const QString name = m_s.mid(i + 1, semicolon - i - 1);
        if (name.startsWith(u'#')) {
            const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
            const QString digits = name.mid(hex ? 2 : 1);
            bool ok = false;
            const uint code = digits.toUInt(&ok, hex ? 16 : 10);
            const bool allDigits = !digits.isEmpty() && digits.size() <= (hex ? 6 : 7)
                                   && std::all_of(digits.cbegin(), digits.cend(), [hex](QChar d) {
                                          return hex ? isxdigit(d.unicode()) != 0 : d.isDigit();
                                      });
            if (!ok || !allDigits)
                return 0;
            // Zero, surrogates and what lies past Unicode stand for the replacement character.
            const char32_t point = code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ? 0xFFFD : code;
            text(QString::fromUcs4(&point, 1));
            return semicolon - i + 1;
        }
        const auto found = named.constFind(name);
        if (found == named.cend())
            return 0;
        text(*found);
        return semicolon - i + 1;
    }

    qsizetype delimiterCount() const { return m_delims.size(); }

    qsizetype codeSpan(qsizetype i)
    {
        const qsizetype n = m_s.size();
        qsizetype j = i;
        while (j < n && m_s[j] == u'`')
            ++j;
        const qsizetype len = j - i;
        qsizetype k = j;
        while (k < n) {
            if (m_s[k] != u'`') {
                ++k;
                continue;
            }
            qsizetype e = k;
            while (e < n && m_s[e] == u'`')
                ++e;
            if (e - k == len) {
                QString content = m_s.mid(j, k - j);
                if (content.size() >= 2 && content.startsWith(u' ') && content.endsWith(u' ')
                    && !content.trimmed().isEmpty())
                    content = content.mid(1, content.size() - 2);
                Node node;
                node.text = content;
                node.code = true;
                push(node);
                return e;
            }
            k = e;
        }
        text(m_s.mid(i, len));
        return j;
    }

    bool autolink(qsizetype i)
    {
        // The address ends at the first ">"; a blank, a "<" or a control before it means
        // there is none. Stopping there keeps a text of many "<" from being read to its
        // end once for each of them.
        qsizetype close = i + 1;
        for (; close < m_s.size() && m_s[close] != u'>'; ++close) {
            const QChar c = m_s[close];
            if (c.isSpace() || c == u'<' || c.unicode() < 0x20)
                return false;
        }
        if (close >= m_s.size())
            return false;
        const QString inner = m_s.mid(i + 1, close - i - 1);
        const qsizetype colon = inner.indexOf(u':');
        bool uri = colon >= 2 && colon <= 32 && inner[0].isLetter() && inner[0].unicode() < 128;
        for (qsizetype k = 1; uri && k < colon; ++k) {
            const QChar c = inner[k];
            uri = c.unicode() < 128 && (c.isLetterOrNumber() || c == u'+' || c == u'.' || c == u'-');
        }
        QString destination;
        if (uri) {
            destination = inner;
        } else {
            const qsizetype atSign = inner.indexOf(u'@');
            if (atSign <= 0 || atSign == inner.size() - 1 || inner.indexOf(u'@', atSign + 1) >= 0)
                return false;
            destination = QStringLiteral("mailto:") + inner;
        }
        Node node;
        node.text = inner;
        node.hasLink = true;
        node.link = destination;
        push(node);
        m_afterAutolink = close + 1;
        return true;
    }

    static bool isSpaceAt(QChar c) { return c.isNull() || c.isSpace(); }

    void delimiterRun(qsizetype i, qsizetype j)
    {
        const QChar c = m_s[i];
        const QChar before = at(i - 1), after = at(j);
        const bool beforeSpace = isSpaceAt(before), afterSpace = isSpaceAt(after);
        const bool beforePunct = !before.isNull() && isPunctOrSymbol(before);
        const bool afterPunct = !after.isNull() && isPunctOrSymbol(after);
        const bool left = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool right = !beforeSpace && (!beforePunct || afterSpace || afterPunct);
        Node node;
        node.text = m_s.mid(i, j - i);
        node.delim = c;
        node.origLength = int(j - i);
        if (c == u'_') {
            node.canOpen = left && (!right || beforePunct);
            node.canClose = right && (!left || afterPunct);
        } else {
            node.canOpen = left;
            node.canClose = right;
        }
        if (c == u'~' && node.origLength > 2) {
            text(node.text);
            return;
        }
        push(node);
        if (node.canOpen || node.canClose)
            m_delims << (m_nodes.size() - 1);
    }

    // CommonMark lets a reader bound the nesting of parentheses in an address. Unbounded,
    // each "]" followed by "(" read on to the end of a text full of "[a](", which froze
    // the window for seconds over an answer of 100 KB.
    static constexpr int kMaxLinkParenDepth = 32;

    // Reads "(destination "title")" after a closing bracket; sets m_afterLink.
    std::optional<QString> inlineLinkTail(qsizetype i)
    {
        const qsizetype n = m_s.size();
        if (at(i) != u'(')
            return std::nullopt;
        qsizetype k = i + 1;
        const auto skipSpace = [&] {
            while (k < n && (m_s[k] == u' ' || m_s[k] == u'\t' || m_s[k] == u'\n'))
                ++k;
        };
        skipSpace();
        QString destination;
        if (at(k) == u'<') {
            ++k;
            while (k < n && m_s[k] != u'>') {
                if (m_s[k] == u'\n' || m_s[k] == u'<')
                    return std::nullopt;
                if (m_s[k] == u'\\' && isAsciiPunct(at(k + 1)))
                    ++k;
                destination += m_s[k++];
            }
            if (at(k) != u'>')
                return std::nullopt;
            ++k;
        } else {
            int depth = 0;
            while (k < n) {
                const QChar c = m_s[k];
                if (c.isSpace() || c.unicode() < 0x20)
                    break;
                if (c == u'\\' && isAsciiPunct(at(k + 1))) {
                    destination += m_s[k + 1];
                    k += 2;
                    continue;
                }
                if (c == u'(' && ++depth > kMaxLinkParenDepth)
                    return std::nullopt;
                if (c == u')') {
                    if (depth == 0)
                        break;
                    --depth;
                }
                destination += c;
                ++k;
            }
            if (depth != 0)
                return std::nullopt;
        }
        const qsizetype beforeSpace = k;
        skipSpace();
        if (k > beforeSpace && (at(k) == u'"' || at(k) == u'\'' || at(k) == u'(')) {
            const bool parenthesised = at(k) == u'(';
            const QChar close = parenthesised ? QChar(u')') : at(k);
            ++k;
            while (k < n && m_s[k] != close) {
                // A title in parentheses holds no unescaped "(" (CommonMark).
                if (parenthesised && m_s[k] == u'(')
                    return std::nullopt;
                if (m_s[k] == u'\\')
                    ++k;
                ++k;
            }
            if (at(k) != close)
                return std::nullopt;
            ++k;
            skipSpace();
        }
        if (at(k) != u')')
            return std::nullopt;
        m_afterLink = k + 1;
        return destination;
    }

    qsizetype closeBracket(qsizetype i)
    {
        if (m_brackets.isEmpty()) {
            text(QStringLiteral("]"));
            return i + 1;
        }
        const Bracket opener = m_brackets.takeLast();
        const bool active = m_brackets.size() >= m_activeBracketsFrom;
        m_activeBracketsFrom = std::min(m_activeBracketsFrom, m_brackets.size());
        const std::optional<QString> destination = active ? inlineLinkTail(i + 1) : std::nullopt;
        if (!destination) {
            text(QStringLiteral("]"));
            return i + 1;
        }
        processEmphasis(opener.delimBase);
        m_nodes[opener.node].text.clear();
        for (qsizetype k = opener.node + 1; k < m_nodes.size(); ++k) {
            if (!m_nodes[k].hasLink) {
                m_nodes[k].hasLink = true;
                m_nodes[k].link = *destination;
            }
        }
        // No link inside a link. Marking each open bracket one by one made an answer of
        // many "[" followed by many links cost the product of the two.
        m_activeBracketsFrom = m_brackets.size();
        m_lastIsPlain = false;
        return m_afterLink;
    }

    // The emphasis pass over delimiters from index `bottom` of m_delims on; afterwards
    // they are all plain text. Delimiters leave the pass through links between
    // neighbours rather than by erasing them from the list, and for each kind of closer
    // the pass remembers below which delimiter no opener fits it (as CommonMark's
    // reference reader does): searched afresh and erased in place, an answer of many
    // openers of one kind followed by closers of another froze the window for tens of
    // seconds over 200 KB.
    void processEmphasis(qsizetype bottom)
    {
        const qsizetype end = m_delims.size();
        if (bottom >= end)
            return;
        constexpr qsizetype none = -1;
        // Neighbours within [bottom, end); none past either side.
        std::vector<qsizetype> prev(size_t(end - bottom)), next(size_t(end - bottom));
        for (qsizetype d = bottom; d < end; ++d) {
            prev[size_t(d - bottom)] = d > bottom ? d - 1 : none;
            next[size_t(d - bottom)] = d + 1 < end ? d + 1 : none;
        }
        const auto prevOf = [&](qsizetype d) { return prev[size_t(d - bottom)]; };
        const auto nextOf = [&](qsizetype d) { return next[size_t(d - bottom)]; };
        const auto unlink = [&](qsizetype d) {
            const qsizetype p = prevOf(d), n = nextOf(d);
            if (p != none)
                next[size_t(p - bottom)] = n;
            if (n != none)
                prev[size_t(n - bottom)] = p;
        };
        // Whether an opener fits a closer depends only on the opener and on the closer's
        // character, whether it can open, the length of its run modulo 3 and, for "~",
        // its length: the kinds below. Openers at or below the remembered delimiter
        // fit no closer of that kind.
        const auto kindOf = [](const Node &closer) {
            const int character = closer.delim == u'*' ? 0 : closer.delim == u'_' ? 1 : 2;
            const int length = character == 2 ? int(closer.text.size()) % 3 : closer.origLength % 3;
            return (character * 2 + (closer.canOpen ? 1 : 0)) * 3 + length;
        };
        std::array<qsizetype, 18> openersBottom;
        openersBottom.fill(bottom - 1);

        qsizetype ci = bottom;
        while (ci != none) {
            Node &closer = m_nodes[m_delims[ci]];
            if (!closer.canClose) {
                ci = nextOf(ci);
                continue;
            }
            const int kind = kindOf(closer);
            qsizetype oi = prevOf(ci);
            for (; oi != none && oi > openersBottom[size_t(kind)]; oi = prevOf(oi)) {
                const Node &opener = m_nodes[m_delims[oi]];
                if (opener.delim != closer.delim || !opener.canOpen)
                    continue;
                if (closer.delim == u'~') {
                    if (opener.text.size() == closer.text.size())
                        break;
                    continue;
                }
                if ((opener.canClose || closer.canOpen) && (opener.origLength + closer.origLength) % 3 == 0
                    && !(opener.origLength % 3 == 0 && closer.origLength % 3 == 0))
                    continue;
                break;
            }
            if (oi == none || oi <= openersBottom[size_t(kind)]) {
                openersBottom[size_t(kind)] = prevOf(ci) == none ? bottom - 1 : prevOf(ci);
                const qsizetype after = nextOf(ci);
                if (!closer.canOpen)
                    unlink(ci);
                ci = after;
                continue;
            }
            Node &opener = m_nodes[m_delims[oi]];
            int use = 1;
            if (closer.delim == u'~')
                use = int(closer.text.size());
            else if (opener.text.size() >= 2 && closer.text.size() >= 2)
                use = 2;
            // Marking every node between the pair here made an answer of many nested
            // pairs ("*a *a … a* a*") cost the square of its length: 120 KB held the
            // window for seven seconds. The range is kept and summed once at the end.
            m_styled.push_back({m_delims[oi] + 1, m_delims[ci],
                                closer.delim == u'~' ? Strike : use == 2 ? Bold : Italic});
            opener.text.chop(use);
            closer.text.remove(0, use);
            // Delimiters between the pair are text now.
            next[size_t(oi - bottom)] = ci;
            prev[size_t(ci - bottom)] = oi;
            if (opener.text.isEmpty())
                unlink(oi);
            if (closer.text.isEmpty()) {
                const qsizetype after = nextOf(ci);
                unlink(ci);
                ci = after;
            }
        }
        m_delims.resize(bottom);
    }

    enum Style { Bold, Italic, Strike };
    // The nodes from `from` up to, not including, `to` take `style`.
    struct Styled
    {
        qsizetype from, to;
        Style style;
    };

    const QString &m_s;
    QList<Node> m_nodes;
    std::vector<Styled> m_styled;
    QList<qsizetype> m_delims; // indices into m_nodes
    QList<Bracket> m_brackets;
    // Brackets below this index of m_brackets opened before a link and can no longer
    // start one.
    qsizetype m_activeBracketsFrom = 0;
    qsizetype m_afterAutolink = 0;
    qsizetype m_afterLink = 0;
    bool m_lastIsPlain = false;
};

} // namespace

QList<Run> inlineRuns(const QString &prose)
{
    return Parser(prose).run();
}

}
