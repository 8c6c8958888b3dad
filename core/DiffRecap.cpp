/*
 * Joins git listings by path: build() first indexes the numstat rows in three hashes, then walks
 * the name-status rows and gives each its counts from the hash that suits it. Name-status order
 * decides the order of files, and a numstat row without a name-status partner adds nothing. The
 * const methods work out their results afresh from files and commits, sorting paths into kinds
 * with categoryFor(), which looks at the path text alone. Apart from the word sets, built once on
 * first use, no state is shared between calls.
 */
#include "DiffRecap.h"

#include "GraphemeText.h"

#include <QHash>
#include <QMap>
#include <QSet>

#include <algorithm>

namespace {
using Category = DiffRecap::Category;

// Fills a set the caller owns and returns that same set, so the reference is good only as long as
// the store passed in.
const QSet<QString> &wordSet(std::initializer_list<const char *> words, QSet<QString> &store)
{
    for (const char *w : words)
        store.insert(QString::fromLatin1(w));
    return store;
}

// Entries are lower case and extensions carry no dot, because categoryFor() looks them up with a
// lower-cased name and the text after its last dot. An entry with a capital would never match.
struct Vocabulary
{
    QSet<QString> sourceExtensions, docExtensions, configExtensions, configFilenames, resourceExtensions;
    Vocabulary()
    {
        wordSet({"swift", "m", "mm", "h", "c", "cc", "cpp", "hpp", "js", "jsx", "ts", "tsx", "py", "rb", "go",
                 "rs", "java", "kt", "kts", "sh", "zsh", "bash", "metal", "pl"},
                sourceExtensions);
        wordSet({"md", "markdown", "rst", "adoc", "txt"}, docExtensions);
        wordSet({"json", "yaml", "yml", "toml", "plist", "xcconfig", "entitlements", "ini", "cfg", "conf",
                 "pbxproj", "xcscheme", "resolved", "lock", "xml"},
                configExtensions);
        // Whole names, dots included. The only dot in ".gitignore" is at index 0, so it gets no
        // extension, and "package.swift" has to be found here before its extension makes it
        // source.
        wordSet({".gitignore", ".gitattributes", "makefile", "dockerfile", "package.swift"}, configFilenames);
        wordSet({"png", "jpg", "jpeg", "gif", "svg", "icns", "ico", "pdf", "ttf", "otf", "woff", "woff2", "mp3",
                 "wav", "mp4", "mov", "car", "strings", "xib", "storyboard"},
                resourceExtensions);
    }
};

const Vocabulary &vocabulary()
{
    static const Vocabulary v; // thread-safe one-time initialisation
    return v;
}

// An optional sign, at least one ASCII digit, nothing else, within 64 bits.
std::optional<qint64> readCount(const QString &field)
{
    // The sign is set aside for the digit check only; toLongLong() reads the whole field. A lone
    // "-", which numstat prints for a binary file, leaves no digits and gives none.
    QStringView digits(field);
    if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-'))
        digits = digits.mid(1);
    // toLongLong() alone would accept whitespace around the number, so the characters are checked
    // first: "+12" gives 12, " 12" gives none.
    if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    const qint64 value = field.toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Dropping empty pieces means the newline that ends git's output makes no extra entry, and empty
// text makes an empty list.
QStringList lines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// "a/b/c.txt" gives "a/b". A bare name, or a path whose only slash comes first, gives ".", so the
// top-level group still has a name.
QString directoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString dir = slash < 0 ? QString() : path.left(slash);
    return dir.isEmpty() ? QStringLiteral(".") : dir;
}

bool isOctal(char c)
{
    return c >= '0' && c <= '7';
}
}

QString DiffRecap::toString(Category category)
{
    switch (category) {
    case Category::source: return QStringLiteral("source");
    case Category::tests: return QStringLiteral("tests");
    case Category::docs: return QStringLiteral("docs");
    case Category::config: return QStringLiteral("config");
    case Category::resources: return QStringLiteral("resources");
    case Category::other: break;
    }
    return QStringLiteral("other");
}

// Compares with what toString() returns, so the two directions cannot drift apart. The match is
// exact, case included; a new category has to join this list to be found.
std::optional<DiffRecap::Category> DiffRecap::categoryFromString(const QString &raw)
{
    for (Category c : {Category::source, Category::tests, Category::docs, Category::config, Category::resources,
                       Category::other})
        if (toString(c) == raw)
            return c;
    return std::nullopt;
}

DiffRecap DiffRecap::build(const QString &nameStatus, const QString &numstat, const QString &log)
{
    // A file's own name may hold " => ": only a rename's row is read as one, so a file
    // that was not renamed is looked up by its name as printed.
    using Counts = std::pair<std::optional<qint64>, std::optional<qint64>>;
    // A rename where either name needs quoting is printed as the two names exactly as the
    // name-status line prints them, quoted one by one: unquoting that row as one path left
    // every renamed file with a non-ASCII name without its line counts.
    QHash<QString, Counts> asPrinted;
    // Keyed by the new path, after unquoting and then splitting at the arrow. A row without an
    // arrow lands here too, under its own path.
    QHash<QString, Counts> renamedTo;
    // Keyed by the path field untouched, quotes included, so that the key can be rebuilt from two
    // raw name-status fields.
    QHash<QString, Counts> byRawRename;
    const QString arrow = QStringLiteral(" => ");
    for (const QString &line : lines(numstat)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 3)
            continue;
        // The path is all that follows the second tab, joined again in case it holds tabs itself.
        const QString raw = fields.mid(2).join(QLatin1Char('\t'));
        const QString path = unquotePath(raw);
        const Counts pair{readCount(fields.at(0)), readCount(fields.at(1))};
        asPrinted.insert(path, pair);
        renamedTo.insert(expandRename(path).second, pair);
        if (raw.contains(arrow))
            byRawRename.insert(raw, pair);
    }

    DiffRecap recap;
    for (const QString &line : lines(nameStatus)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2 || fields.at(0).isEmpty())
            continue;
        FileChange change;
        // Git puts a similarity score after R and C: "R087" is kept as "R".
        change.status = GraphemeText::left(fields.at(0), 1);
        // Both paths are needed: a row with a single path field is read as a plain change at that
        // path, with no oldPath.
        const bool renamed =
            (change.status == QLatin1String("R") || change.status == QLatin1String("C")) && fields.size() >= 3;
        if (renamed) {
            change.oldPath = unquotePath(fields.at(1));
            change.path = unquotePath(fields.at(2));
        } else {
            change.path = unquotePath(fields.at(1));
        }
        // The raw fields a.txt and "b\303\251.txt" make the key a.txt => "b\303\251.txt", its
        // quotes still in place. A row in the brace form is not found this way and goes through
        // renamedTo.
        const auto asRenamed =
            renamed ? byRawRename.constFind(fields.at(1) + arrow + fields.at(2)) : byRawRename.constEnd();
        const QHash<QString, Counts> &counts = renamed ? renamedTo : asPrinted;
        const auto found = counts.constFind(change.path);
        if (asRenamed != byRawRename.constEnd()) {
            change.insertions = asRenamed->first;
            change.deletions = asRenamed->second;
        } else if (found != counts.constEnd()) {
            change.insertions = found->first;
            change.deletions = found->second;
        }
        recap.files.append(change);
    }
    recap.commits = lines(log);
    return recap;
}

// For example "1 file · +12 −3 · 2 commits", where the minus is U+2212 and not a hyphen. A file
// without counts adds to the number of files and 0 to the lines.
QString DiffRecap::headline() const
{
    qint64 insertions = 0;
    qint64 deletions = 0;
    for (const FileChange &f : files) {
        insertions += f.insertions.value_or(0);
        deletions += f.deletions.value_or(0);
    }
    const qsizetype fileCount = files.size();
    const qsizetype commitCount = commits.size();
    return QString::number(fileCount) + (fileCount == 1 ? QStringLiteral(" file") : QStringLiteral(" files"))
        + QStringLiteral(" \u00b7 +") + QString::number(insertions) + QStringLiteral(" \u2212")
        + QString::number(deletions) + QStringLiteral(" \u00b7 ") + QString::number(commitCount)
        + (commitCount == 1 ? QStringLiteral(" commit") : QStringLiteral(" commits"));
}

QList<DiffRecap::CategoryStat> DiffRecap::breakdown() const
{
    // The enum value doubles as the array index, so other must stay the last enumerator and none
    // may be given a value of its own.
    constexpr int kCategories = int(Category::other) + 1;
    CategoryStat stats[kCategories];
    for (const FileChange &f : files) {
        CategoryStat &s = stats[int(categoryFor(f.path))];
        ++s.fileCount;
        s.insertions += f.insertions.value_or(0);
        s.deletions += f.deletions.value_or(0);
    }
    QList<CategoryStat> result;
    for (int i = 0; i < kCategories; ++i) {
        if (stats[i].fileCount == 0)
            continue;
        // Set only for the slots that are returned; until here each one still holds the default,
        // other.
        stats[i].category = Category(i);
        result.append(stats[i]);
    }
    return result;
}

QList<DiffRecap::DirectoryGroup> DiffRecap::fileMap() const
{
    // UTF-8 bytes compare in code-point order; UTF-16 units would put an astral
    // character before U+E000..U+FFFF. Keys are made once, not per comparison.
    QMap<QByteArray, QList<std::pair<QByteArray, qsizetype>>> byDirectory;
    // The sort key travels with an index rather than with the FileChange, so sorting moves small
    // pairs and each change is copied once, into its group.
    for (qsizetype i = 0; i < files.size(); ++i)
        byDirectory[directoryOf(files.at(i).path).toUtf8()].append({files.at(i).path.toUtf8(), i});
    QList<DirectoryGroup> groups;
    groups.reserve(byDirectory.size());
    for (auto it = byDirectory.begin(); it != byDirectory.end(); ++it) {
        // Stable, so two changes with the same path keep their order from files. The map has
        // already put the directories in order.
        std::stable_sort(it->begin(), it->end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        DirectoryGroup group{QString::fromUtf8(it.key()), {}};
        group.files.reserve(it->size());
        for (const auto &[key, index] : std::as_const(*it))
            group.files.append(files.at(index));
        groups.append(std::move(group));
    }
    return groups;
}

// One test file anywhere settles the answer, whatever came before it. An empty list, or one of
// docs and config alone, gives false as well.
bool DiffRecap::hasSourceWithoutTests() const
{
    bool source = false;
    for (const FileChange &f : files) {
        const Category c = categoryFor(f.path);
        if (c == Category::tests)
            return false;
        source = source || c == Category::source;
    }
    return source;
}

// The first rule that matches wins, so the order of the checks is part of the result: tests,
// resources, docs, config, source, then other.
DiffRecap::Category DiffRecap::categoryFor(const QString &path)
{
    const Vocabulary &v = vocabulary();
    const QString lower = path.toLower();
    QStringList components = lower.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const QString name = components.isEmpty() ? lower : components.takeLast();
    // A dot at index 0 starts no extension. "archive.tar.gz" splits into the stem "archive.tar"
    // and the extension "gz".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot + 1) : QString();
    const QString stem = dot > 0 ? name.left(dot) : name;

    // A test folder at any depth decides alone, whatever the file is: "tests/data.json" counts as
    // tests, not config.
    for (const QString &dir : std::as_const(components))
        if (dir == QLatin1String("test") || dir == QLatin1String("__tests__") || dir.endsWith(QLatin1String("tests")))
            return Category::tests;
    const bool testLikeName = stem.endsWith(QLatin1String("tests")) || stem.endsWith(QLatin1String("test"))
        || stem.endsWith(QLatin1String("spec")) || stem.startsWith(QLatin1String("test_"))
        || stem.contains(QLatin1String(".test")) || stem.contains(QLatin1String("_test"));
    // The name is a weaker sign than the folder, so it counts only with a source extension:
    // "test_plan.md" goes on to become docs.
    if (testLikeName && v.sourceExtensions.contains(extension))
        return Category::tests;
    // The folder test comes before the config check because "Media.xcassets/Contents.json" would
    // otherwise be config by its extension.
    if (lower.contains(QLatin1String(".xcassets/")) || v.resourceExtensions.contains(extension))
        return Category::resources;
    if (v.docExtensions.contains(extension) || stem == QLatin1String("readme") || stem == QLatin1String("changelog")
        || stem == QLatin1String("license"))
        return Category::docs;
    if (v.configExtensions.contains(extension) || v.configFilenames.contains(name))
        return Category::config;
    if (v.sourceExtensions.contains(extension))
        return Category::source;
    return Category::other;
}

QString DiffRecap::unquotePath(const QString &path)
{
    // Names git did not quote pass through unchanged. The size check keeps a lone quote, which
    // both starts and ends with itself, from being taken as a pair.
    if (path.size() < 2 || !path.startsWith(QLatin1Char('"')) || !path.endsWith(QLatin1Char('"')))
        return path;
    // Worked on as bytes, because an octal escape stands for one byte and not one character:
    // \303\251 becomes 0xC3 0xA9, which reads as "é" only when both are decoded together at the
    // end.
    const QByteArray in = path.mid(1, path.size() - 2).toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        // A backslash with nothing after it is kept as it is, which also keeps the read of the
        // next byte within range.
        if (c != '\\' || i + 1 == in.size()) {
            out.append(c);
            continue;
        }
        const char b = in.at(++i);
        if (b == 'n') {
            out.append('\n');
        } else if (b == 'r') {
            out.append('\r');
        } else if (b == 't') {
            out.append('\t');
        } else if (isOctal(b)) {
            int value = b - '0';
            // Takes at most two more digits: \303 is 3, then 24, then 195, which is 0xC3. A digit
            // after the third belongs to the name.
            for (int more = 0; more < 2 && i + 1 < in.size() && isOctal(in.at(i + 1)); ++more)
                value = value * 8 + (in.at(++i) - '0');
            out.append(char(value & 0xFF));
        } else {
            // An escaped quote or backslash stands for itself.
            out.append(b);
        }
    }
    return QString::fromUtf8(out); // invalid sequences become U+FFFD
}

std::pair<QString, QString> DiffRecap::expandRename(const QString &field)
{
    const QString arrow = QStringLiteral(" => ");
    const qsizetype open = field.indexOf(QLatin1Char('{'));
    if (open >= 0) {
        // The arrow must follow the brace and the closing brace must follow the arrow; otherwise
        // the field is tried as the plain form below.
        const qsizetype sep = field.indexOf(arrow, open + 1);
        const qsizetype close = sep < 0 ? -1 : field.indexOf(QLatin1Char('}'), sep + arrow.size());
        if (close >= 0) {
            const QString lead = field.left(open);
            const QString oldMiddle = field.mid(open + 1, sep - open - 1);
            const QString newMiddle = field.mid(sep + arrow.size(), close - sep - arrow.size());
            const QString trail = field.mid(close + 1);
            // An empty side leaves a stray slash behind: "a/{ => b}/c.txt" has the old path
            // "a//c.txt", made "a/c.txt", and "{a => }/c.txt" has the new path "/c.txt", made
            // "c.txt".
            auto tidy = [](QString p) {
                p.replace(QStringLiteral("//"), QStringLiteral("/"));
                if (p.startsWith(QLatin1Char('/')))
                    p.remove(0, 1);
                return p;
            };
            return {tidy(lead + oldMiddle + trail), tidy(lead + newMiddle + trail)};
        }
    }
    const qsizetype sep = field.indexOf(arrow);
    if (sep >= 0)
        return {field.left(sep), field.mid(sep + arrow.size())};
    // No rename: both sides are the field itself, which build() relies on when it takes the
    // second.
    return {field, field};
}
