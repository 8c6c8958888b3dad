/*
 * Exercises the one-time offer to copy settings files from one product flavour's configuration
 * folder into another's. The tests build a source and usually a destination with fill(), run
 * ConfigMigration, and compare what is on disk through listing(), which turns a folder into sorted
 * text. Button answers come either from a lambda passed in as the dialog or from a
 * ScriptedDialogPresenter created before the call. The decided key in UserDefaults outlives a call
 * and silences later offers, so it is removed before and after every test row.
 */
#include "DiagProbe.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "Onboarding/ConfigMigration.h"
#include "Platform/UserDefaults.h"
#include "ProductIdentity.h"
#include "ScriptedDialogPresenter.h"
#include "TestHome.h"
#include "TestRegistry.h"

#include <QtTest>

#include <sys/stat.h>

namespace TestFile_ConfigMigrationTest {
namespace {
// Entries of a folder: a name ending in "/" is a folder, one ending in "|" a named pipe
// (the name without the "|"), any other a file holding its name.
void fill(const QString &dir, const QStringList &entries)
{
    QDir().mkpath(dir);
    for (const QString &entry : entries) {
        if (entry.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(dir + QLatin1Char('/') + entry);
            continue;
        }
        if (entry.endsWith(QLatin1Char('|'))) {
            const QString pipe = dir + QLatin1Char('/') + entry.chopped(1);
            QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
            continue;
        }
        QFile file(dir + QLatin1Char('/') + entry);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content is the file's own name, so a copied file shows up in listing() as
        // "toolkit.json=toolkit.json", and one that holds anything else stands out.
        file.write(entry.toUtf8());
    }
}

// "name=content" of every file, folders as "name/", named pipes as "name|", sorted.
QStringList listing(const QString &dir)
{
    // A missing folder and an empty one both give an empty list, so a test that must tell them
    // apart has to check for existence itself.
    QStringList out;
    // QDir::System is what brings named pipes into the result on Unix. Without it a pipe would
    // vanish from the text, and the check that the source is unchanged would not cover it.
    for (const QFileInfo &info :
         QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.isDir()) {
            out << info.fileName() + QLatin1Char('/');
            continue;
        }
        // This has to come before the open below: opening a pipe for reading blocks until
        // something opens it for writing, and the test would hang.
        if (!info.isFile()) {
            out << info.fileName() + QLatin1Char('|');
            continue;
        }
        QFile file(info.filePath());
        file.open(QIODevice::ReadOnly);
        out << info.fileName() + QLatin1Char('=') + QString::fromUtf8(file.readAll());
    }
    return out;
}

// Gives the permission bits together with setuid, setgid and sticky, masking out the file type: a
// folder whose st_mode is 040700 gives 0700. A path that cannot be read gives -1, which no real
// mode equals.
int modeOf(const QString &path)
{
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// Counts up across all tests and rows in this program run, so two folders asked for under the same
// name stay apart: "migration-1-stable", then "migration-2-v1", then "migration-3-stable".
int g_case = 0;
QString freshDir(const QString &name)
{
    return TestHome::makeDir(QStringLiteral("migration-%1-%2").arg(++g_case).arg(name));
}

const QString decided = QString::fromLatin1(ConfigMigration::decidedKey);
}

// QtTest calls the private slots one by one and runs a test once for each row of its _data
// function, with init() and cleanup() around each of those runs.
class ConfigMigrationTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // An answer left by an earlier row would make offerIfNeeded() return without asking, and the
    // rows that expect an offer would fail for the wrong reason.
    void init() { UserDefaults::standard().remove(decided); }
    void cleanup() { UserDefaults::standard().remove(decided); }

    // When the v1 flavour asks, and what it copies for each answer.
    void offer_data()
    {
        QTest::addColumn<QStringList>("source");      // empty: no source folder at all
        QTest::addColumn<QStringList>("destination"); // "-": no destination folder
        QTest::addColumn<bool>("decidedBefore");
        // The answer is the index of the pressed button in the alert: 0 copies, 1 starts fresh. In
        // rows without an offer it is not used.
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("offeredCount"); // -1: no offer
        QTest::addColumn<QStringList>("after");
        // Five entries of which three may be copied: the diag folder and orch-token are running
        // state, so the offer has to speak of 3 files.
        const QStringList settings{"diag/", "orch-token", "projects.json", "sessions_ab12.json", "toolkit.json"};
        QTest::newRow("first run, copy")
            << settings << QStringList{"-"} << false << 0 << 3
            << QStringList{"projects.json=projects.json", "sessions_ab12.json=sessions_ab12.json", "toolkit.json=toolkit.json"};
        // The destination exists here but holds no settings file, so it still counts as a first
        // run. Its own orch-token stays, and the one in the source is not brought over.
        QTest::newRow("our own launch made the folder first (diag, locks): still offered")
            << settings << QStringList{"diag/", "locks/", "orch-token"} << false << 0 << 3
            << QStringList{"diag/", "locks/", "orch-token=orch-token", "projects.json=projects.json",
                           "sessions_ab12.json=sessions_ab12.json", "toolkit.json=toolkit.json"};
        QTest::newRow("Start Fresh") << settings << QStringList{"-"} << false << 1 << 3 << QStringList();
        // One settings file at the destination is enough to prove earlier use. Nothing is asked
        // and nothing is added to that folder, although the source has plenty to offer.
        QTest::newRow("this flavour has run before") << settings << QStringList{"watchdogs.json"} << false << 0 << -1
                                                     << QStringList{"watchdogs.json=watchdogs.json"};
        QTest::newRow("a saved tab file of this flavour") << settings << QStringList{"sessions_x.json"} << false << 0
                                                          << -1 << QStringList{"sessions_x.json=sessions_x.json"};
        QTest::newRow("already decided") << settings << QStringList{"-"} << true << 0 << -1 << QStringList();
        QTest::newRow("only running state in the source")
            << QStringList{"diag/", "locks/", "orch-token"} << QStringList{"-"} << false << 0 << -1 << QStringList();
        QTest::newRow("no source folder") << QStringList() << QStringList{"-"} << false << 0 << -1 << QStringList();
        // The folder named like a tab file is neither counted nor copied, which leaves exactly one
        // file and so also covers the singular wording of the alert.
        QTest::newRow("one file") << QStringList{"watchdogs.json", "sessions_dir.json/"} << QStringList{"-"} << false << 0
                                  << 1 << QStringList{"watchdogs.json=watchdogs.json"};
        // Reading a pipe waits for a writer that never comes: the launch would hang.
        QTest::newRow("a named pipe under a settings name")
            << QStringList{"projects.json|", "toolkit.json"} << QStringList{"-"} << false << 0 << 1
            << QStringList{"toolkit.json=toolkit.json"};
    }
    void offer()
    {
        QFETCH(QStringList, source);
        QFETCH(QStringList, destination);
        QFETCH(bool, decidedBefore);
        QFETCH(int, answer);
        QFETCH(int, offeredCount);
        QFETCH(QStringList, after);
        const QString from = freshDir(QStringLiteral("stable"));
        // An empty list stands for a source that does not exist, so the folder is taken away
        // instead of being left empty.
        if (source.isEmpty())
            QDir(from).removeRecursively();
        else
            fill(from, source);
        const QString to = freshDir(QStringLiteral("v1"));
        // The "-" marker keeps "no folder" apart from an empty list, which would go to fill() and
        // leave an existing, empty folder.
        if (destination == QStringList{"-"})
            QDir(to).removeRecursively();
        else
            fill(to, destination);
        if (decidedBefore)
            UserDefaults::standard().setValue(decided, true);
        // Taken after the source is filled and before the offer runs, so the later comparison
        // shows any file that was moved, rewritten or removed.
        const QStringList sourceBefore = listing(from);

        QList<DialogPresenter::Alert> alerts;
        // The lambda takes the place of the real dialog: it keeps each alert for the checks below
        // and presses the button the row asks for.
        ConfigMigration::offerIfNeeded(ProductIdentity::v1(), ProductIdentity::stable(), from, to,
                                       [&](const DialogPresenter::Alert &alert) {
                                           alerts << alert;
                                           return answer;
                                       });

        QCOMPARE(listing(to), after);
        QCOMPARE(listing(from), sourceBefore); // the source is only read
        // The mode is checked only where the migration had to create the folder itself. A folder
        // made by fill() gets its mode from the process umask, which says nothing about the
        // migration.
        if (destination == QStringList{"-"} && !after.isEmpty())
            QCOMPARE(modeOf(to), 0700);
        // Without an offer the key must stay as it was: still true if it had been set, otherwise
        // absent. Staying silent is not a decision, so a later launch with something to copy can
        // still ask.
        if (offeredCount < 0) {
            QVERIFY(alerts.isEmpty());
            QCOMPARE(UserDefaults::standard().boolValue(decided), decidedBefore ? std::optional<bool>(true) : std::nullopt);
            return;
        }
        QCOMPARE(alerts.size(), qsizetype(1));
        const QString s = ProductIdentity::stable().appName;
        QCOMPARE(alerts.first().message, QStringLiteral("Bring your settings over from ") + s + QLatin1Char('?'));
        QCOMPARE(alerts.first().buttons, (QStringList{QStringLiteral("Copy Settings from ") + s, QStringLiteral("Start Fresh")}));
        // The leading space and the dash belong to the searched text, so the number must match
        // whole: " with 3 settings files — " is not found in a text that says 13.
        const QString count = offeredCount == 1 ? QStringLiteral(" with 1 settings file — ")
                                                : QStringLiteral(" with %1 settings files — ").arg(offeredCount);
        QVERIFY2(alerts.first().informativeText.contains(count), qPrintable(alerts.first().informativeText));
        // Both answers are recorded, so Start Fresh also ends the asking for good.
        QCOMPARE(UserDefaults::standard().boolValue(decided), std::optional<bool>(true));

        // Asked once: a later launch, whatever stands where, asks nothing.
        QDir(to).removeRecursively();
        // The destination was removed just above because copied files there would silence the
        // offer on their own. With it gone, the recorded decision is the only thing that can, and
        // the alert count has to stay at 1.
        ConfigMigration::offerIfNeeded(ProductIdentity::v1(), ProductIdentity::stable(), from, to,
                                       [&](const DialogPresenter::Alert &alert) {
                                           alerts << alert;
                                           return 0;
                                       });
        QCOMPARE(alerts.size(), qsizetype(1));
    }

    // The whole alert text, as the owner reads it.
    void alertText()
    {
        const QString from = freshDir(QStringLiteral("stable"));
        fill(from, {"projects.json", "toolkit.json"});
        // The last part of the path is never created by the test, so its absence at the end shows
        // that Start Fresh makes no folder.
        const QString to = freshDir(QStringLiteral("v1")) + QStringLiteral("/none");
        // No dialog function is passed to the call below, so the alert goes through the shared
        // presenter. The scripted one therefore has to exist before the call.
        ScriptedDialogPresenter presenter;
        presenter.buttons = {1};
        ConfigMigration::offerIfNeeded(ProductIdentity::v1(), ProductIdentity::stable(), from, to);
        // The size is compared first because first() may not be called on an empty list; a failed
        // comparison leaves the test here.
        QCOMPARE(presenter.alerts.size(), qsizetype(1));
        const QString s = ProductIdentity::stable().appName;
        QCOMPARE(presenter.alerts.first().informativeText,
                 QStringLiteral("This is the first run of ") + ProductIdentity::v1().appName
                     + QStringLiteral(", and it starts empty. ") + s
                     + QStringLiteral(" is installed on this computer with 2 settings files — your projects, toolkit "
                                      "commands, watchdogs and saved session layouts.\n\nThey can be copied across. ")
                     + s
                     + QStringLiteral(" is not changed in any way: nothing there is moved, rewritten or removed, and the "
                                      "two apps keep separate settings from here on. Running state — the orchestration "
                                      "socket and its token — is deliberately left behind."));
        QVERIFY(!QFileInfo::exists(to));
    }

    // The stable flavour copies from itself: nothing is asked, nothing recorded.
    void stableFlavourNeverAsks()
    {
        // A settings file in the real stable folder gives the migration something it could offer,
        // so the silence below comes from both flavours being the same and not from an empty
        // source.
        fill(ProductIdentity::stable().configDirPath(), {"toolkit.json"});
        ScriptedDialogPresenter presenter;
        ConfigMigration::offerIfNeeded(ProductIdentity::stable(), ProductIdentity::stable());
        QVERIFY(presenter.alerts.isEmpty());
        QVERIFY(!UserDefaults::standard().boolValue(decided).has_value());
    }

    // The launch of a new v1 flavour: the diagnostics store makes the configuration
    // folder before the offer, which still comes through the shared presenter and copies
    // into the real v1 folder with 0700.
    void afterTheDiagnosticsFolderAppeared()
    {
        const QString stable = freshDir(QStringLiteral("stable"));
        fill(stable, {"projects.json", "orch-token"});
        const QString v1 = ProductIdentity::v1().configDirPath();
        // Clears whatever an earlier test left in the real v1 folder, since a single settings file
        // there would suppress the offer.
        QDir(v1).removeRecursively();
        {
            // The inner scope ends the store's life before the offer runs. The check after it
            // confirms that the diag folder is on disk, which is the situation this test is about.
            DiagStore store(v1 + QStringLiteral("/diag"), DiagStore::defaultDailyCapBytes, true);
            store.append(DiagEvent(QDateTime::currentDateTimeUtc(), DiagLevel::info, QStringLiteral("app_start"),
                                   QStringLiteral("App"), QStringLiteral("launch"), {}));
            store.flush();
        }
        QVERIFY(QFileInfo(v1 + QStringLiteral("/diag")).isDir());
        ScriptedDialogPresenter presenter;
        presenter.buttons = {0};
        // Only the source is passed. The destination falls back to its default, and the listing
        // below shows that this is the v1 configuration folder.
        ConfigMigration::offerIfNeeded(ProductIdentity::v1(), ProductIdentity::stable(), stable);
        QCOMPARE(presenter.alerts.size(), qsizetype(1));
        QCOMPARE(listing(v1), (QStringList{"diag/", "projects.json=projects.json"}));
        QDir(v1).removeRecursively();
    }

    // A file that appeared at the destination is never overwritten nor counted; a folder
    // named like a tab file is left; a copy that fails is recorded and the rest go on.
    void copySettings()
    {
        const QString from = freshDir(QStringLiteral("stable"));
        // Besides four real settings files there is a folder with a tab file's name and a
        // notes.txt, whose name is not a settings name. Neither of these two may appear in
        // migratableFiles().
        fill(from, {"projects.json", "sessions_a.json", "sessions_b.json/", "toolkit.json", "watchdogs.json", "notes.txt"});
        const QString to = freshDir(QStringLiteral("v1")) + QStringLiteral("/deeper/config");
        fill(to, {"toolkit.json"});
        QFile mine(to + QStringLiteral("/toolkit.json"));
        QVERIFY(mine.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Content that differs from the file name, so that an overwritten toolkit.json would read
        // "toolkit.json=toolkit.json" in the listing instead of "toolkit.json=mine".
        mine.write("mine");
        mine.close();
        QCOMPARE(ConfigMigration::migratableFiles(from),
                 (QStringList{"projects.json", "sessions_a.json", "toolkit.json", "watchdogs.json"}));

        // The injected copy function reports success as nullopt and failure as the error text. It
        // makes one file fail on demand, with no need for a full disk.
        const QStringList copied = ConfigMigration::copySettings(from, to, [](const QString &source, const QString &target)
                                                                     -> std::optional<QString> {
            if (source.endsWith(QLatin1String("sessions_a.json")))
                return QStringLiteral("No space left on device");
            QFile::copy(source, target);
            return std::nullopt;
        });
        // Of the four candidates sessions_a.json fails and toolkit.json already exists, which
        // leaves two. watchdogs.json comes after the failing file, so its presence proves that the
        // loop went on.
        QCOMPARE(copied, (QStringList{"projects.json", "watchdogs.json"}));
        QCOMPARE(listing(to), (QStringList{"projects.json=projects.json", "toolkit.json=mine", "watchdogs.json=watchdogs.json"}));
        const QList<DiagEvent> failures = DiagProbe::eventsOfKind(QStringLiteral("config_migration_failed"));
        // Exactly one event: leaving the existing toolkit.json alone is not a failure and must not
        // be recorded as one.
        QCOMPARE(failures.size(), qsizetype(1));
        QCOMPARE(failures.first().subsystem(), QStringLiteral("Migration"));
        QCOMPARE(failures.first().message(), QStringLiteral("could not copy a settings file: No space left on device"));
        QCOMPARE(failures.first().details().value(QStringLiteral("file")), QStringLiteral("sessions_a.json"));

        // With nothing to copy the destination folder must not be created either, or an unused
        // configuration folder would be left behind.
        const QString empty = freshDir(QStringLiteral("empty")) + QStringLiteral("/made-only-when-needed");
        QVERIFY(ConfigMigration::copySettings(freshDir(QStringLiteral("nothing")), empty).isEmpty());
        QVERIFY(!QFileInfo::exists(empty));
    }
};

QRVN_TEST(ConfigMigrationTest)
} // namespace TestFile_ConfigMigrationTest

#include "ConfigMigrationTest.moc"
