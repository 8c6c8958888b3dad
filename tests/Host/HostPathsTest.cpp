/*
 * Checks how a path sent by a client is held inside a project. HostPaths::confine judges the text
 * alone and returns either the clean absolute and relative forms or an Escape; checkResolved then
 * takes the absolute form, follows links on disk and returns an error or nothing. The tests share
 * one folder tree, built once in initTestCase and reached through m_root.
 */
#include "TestHome.h"
#include "TestRegistry.h"

#include "Host/HostPaths.h"

#include <QDir>
#include <QFile>
#include <QtTest>

namespace TestFile_HostPathsTest {
// Where a client's path lands: by its text first, then with its links followed. "@"
// stands for the project root in the table.
class HostPathsTest : public QObject
{
    Q_OBJECT

    QString m_root;

private Q_SLOTS:
    void initTestCase()
    {
        const QString base = TestHome::makeDir(QStringLiteral("paths"));
        m_root = base + QStringLiteral("/proj");
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/a/b/c")));
        // Makes the target of "a/../b" exist, so that row is refused for its dots and not because
        // something is missing.
        QVERIFY(QDir().mkpath(m_root + QStringLiteral("/b")));
        // The name begins with the project's own, so comparing prefixes without a slash would let
        // it in. The row "@2/inside" expands to this folder.
        QVERIFY(QDir().mkpath(base + QStringLiteral("/proj2/inside")));
        QVERIFY(QDir().mkpath(base + QStringLiteral("/outside")));
        // One link leaves the project and the next stays in it. By text both are inside, so only
        // following them tells them apart.
        QVERIFY(QFile::link(base + QStringLiteral("/outside"), m_root + QStringLiteral("/out")));
        QVERIFY(QFile::link(m_root + QStringLiteral("/a"), m_root + QStringLiteral("/alias")));
    }

    void confineAndCheck_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("absent");
        QTest::addColumn<QString>("rel");   // expected; unused when the text escapes
        QTest::addColumn<QString>("error"); // "" when confined and resolved inside

        // No path and an empty path both mean the project root, whose relative form is empty.
        QTest::newRow("absent") << "" << true << "" << "";
        QTest::newRow("empty") << "" << false << "" << "";
        QTest::newRow("dot") << "." << false << "" << "";
        QTest::newRow("a//b/./c") << "a//b/./c" << false << "a/b/c" << "";
        QTest::newRow("a/../b refused though inside") << "a/../b" << false << "" << "path escapes the project: a/../b";
        QTest::newRow("~x") << "~x" << false << "" << "path escapes the project: ~x";
        QTest::newRow("root with /") << "@/" << false << "" << "";
        QTest::newRow("root") << "@" << false << "" << "";
        QTest::newRow("absolute inside") << "@/a/b" << false << "a/b" << "";
        QTest::newRow("sibling <root>2") << "@2/inside" << false << "" << "path escapes the project: @2/inside";
        QTest::newRow("absolute elsewhere") << "/etc" << false << "" << "path escapes the project: /etc";
        // The text passes, so rel is filled and the error comes from the second check. That check
        // names the absolute path, whereas a refusal by text quotes what the client sent.
        QTest::newRow("link out of the project") << "out" << false << "out" << "path escapes the project: @/out";
        QTest::newRow("link inside the project") << "alias/b" << false << "alias/b" << "";
        QTest::newRow("missing") << "nope/x" << false << "nope/x" << "no such file or directory: @/nope/x";
    }
    void confineAndCheck()
    {
        QFETCH(QString, path);
        QFETCH(bool, absent);
        QFETCH(QString, rel);
        QFETCH(QString, error);
        path.replace(QLatin1Char('@'), m_root);
        error.replace(QLatin1Char('@'), m_root);
        const auto confined = HostPaths::confine(absent ? std::nullopt : std::optional<QString>(path), m_root);
        if (const auto *escape = std::get_if<HostPaths::Escape>(&confined)) {
            // A refusal by text ends the row here, as there is no confined path to resolve.
            QCOMPARE(escape->description(), error);
            return;
        }
        const HostPaths::Confined inside = std::get<HostPaths::Confined>(confined);
        QCOMPARE(inside.rel, rel);
        // The root itself must come back without a slash at its end.
        QCOMPARE(inside.abs, rel.isEmpty() ? m_root : m_root + QLatin1Char('/') + rel);
        const std::optional<HostError> checked = HostPaths::checkResolved(inside.abs, m_root);
        QCOMPARE(checked ? checked->description() : QString(), error);
    }

    // The filesystem root as a project: everything absolute is inside, nothing doubles "/".
    void rootProject()
    {
        // Joining root, slash and relative part blindly would give "//usr/lib" here.
        const auto confined = HostPaths::confine(QStringLiteral("/usr//lib"), QStringLiteral("/"));
        QCOMPARE(std::get<HostPaths::Confined>(confined), (HostPaths::Confined{QStringLiteral("/usr/lib"),
                                                                               QStringLiteral("usr/lib")}));
        QVERIFY(!HostPaths::checkResolved(QStringLiteral("/usr"), QStringLiteral("/")));
    }

    // A project opened through a link is compared at its resolved place.
    void projectReachedThroughALink()
    {
        // Root and path both start with the link. Resolving just the path would place it under the
        // real folder and make it look outside. The refusal below still names the path as given,
        // through the link.
        const QString link = TestHome::makeDir(QStringLiteral("paths-link")) + QStringLiteral("/proj");
        QVERIFY(QFile::link(m_root, link));
        QVERIFY(!HostPaths::checkResolved(link + QStringLiteral("/a/b"), link));
        QCOMPARE(HostPaths::checkResolved(link + QStringLiteral("/out"), link)->description(),
                 QStringLiteral("path escapes the project: ") + link + QStringLiteral("/out"));
    }
};

QRVN_TEST(HostPathsTest)
} // namespace TestFile_HostPathsTest

#include "HostPathsTest.moc"
