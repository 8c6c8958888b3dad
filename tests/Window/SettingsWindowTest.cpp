/*
 * Tests the settings window by what it shows and by what its controls cause outside it: stored
 * keys, notifications, calls to shared services and alerts. A test stores any values to be loaded,
 * builds an agent cache and then the window, works the widgets through the window's members, and
 * reads back the store or a recording object. Shared services are replaced by stack objects, which
 * have to be taken out before the slot ends. A second class drives the window with real mouse and
 * keyboard input on an X display and takes screenshots.
 */
#include "Agent/Providers/AgentRegistry.h"
#include "AppSettings.h"
#include "Diagnostics/Diag.h"
#include "Diagnostics/DiagEvent.h"
#include "Diagnostics/DiagStore.h"
#include "Diagnostics/DiagUploader.h"
#include "FakeTool.h"
#include "FileSizeLimit.h"
#include "LoopbackHttpServer.h"
#include "Orchestration/AgentVersionProbe.h"
#include "Orchestration/InstalledAgentsCache.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UrlOpener.h"
#include "Platform/UserDefaults.h"
#include "QRVNSettingsWindow.h"
#include "ScriptedDialogPresenter.h"
#include "Telemetry/TelemetryPing.h"
#include "TestHome.h"
#include "TestRegistry.h"
#include "XHarness.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QUrl>
#include <QtTest>

#include <cstring>

namespace TestFile_SettingsWindowTest {
namespace {
// init() removes these keys before each test, and nothingStored() checks that opening the window
// writes none of them. A new setting has to be added here, or its value carries over between tests
// and escapes that check.
const QStringList kKeys{"QRVNTerminalFontName", "QRVNTerminalFontSize", "QRVNTerminalTheme", "QRVNSessionNames",
                        "QRVNInboxEnabled", "quorvane.merge.autoConfirm", "quorvane.spawn.primaryAgent",
                        "quorvane.spawn.autoFallback", "quorvane.telemetry.enabled",
                        "quorvane.diagnostics.uploadEnabled"};

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// A file that cannot be opened reads as empty, so a check that some text is absent also holds when
// there is no file.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Installed agents come from fake tools found by the real version probe in a login
// shell; the others are looked for on PATH, where none exists.
std::unique_ptr<InstalledAgentsCache> cacheWithTools(const QStringList &installed)
{
    const QString dir = TestHome::makeDir(QStringLiteral("tools"));
    QMap<QString, QString> paths;
    // The script prints, for example, "codex 1.2.3 (fake)", the very text agentsSection() expects
    // in the version label.
    for (const QString &id : installed)
        paths.insert(id, FakeTool::write(dir + QLatin1Char('/') + id, "echo '" + id.toUtf8() + " 1.2.3 (fake)'\n"));
    // The probe copies the map and the directory because the cache runs it on a later refresh,
    // when this function has returned.
    auto probe = [paths, dir](const AgentVersionProbe::Agents &agents) {
        // An agent that is not in the map still gets a path, such as "missing-grok" in the tools
        // directory, but no file is written there.
        return AgentVersionProbe::probeAll(agents, [&](const QString &id) {
            return std::optional<QString>(paths.value(id, dir + QStringLiteral("/missing-") + id));
        });
    };
    // The last two callbacks read and keep a yes or no per string. Here the first knows nothing
    // and the second drops what it gets, so no finding passes from one test to another.
    return std::make_unique<InstalledAgentsCache>(
        15, probe, [](const AgentProvider &) {}, InstalledAgentsCache::Clock(),
        [](const QString &) { return std::optional<bool>(); }, [](const QString &, bool) {});
}

// Takes the place of the shared ping, so clicking the telemetry box only leaves a record of start
// and stop.
class RecordingPing : public TelemetryPing
{
public:
    QStringList calls;
    void start() override { calls << QStringLiteral("start"); }
    void stop() override { calls << QStringLiteral("stop"); }
};

// Gives a preset answer to sendNow() and counts the calls to skipUnsent(). The rest stays with the
// base class, including stateURL() and mode(), which diagnosticsLabels() uses to place its state
// file.
class ScriptedUploader : public DiagUploader
{
public:
    // Must be set before an answer falls due, because the timer reads it without a check. Tests
    // that never press the send button leave it empty.
    std::optional<Outcome> outcome;
    int skips = 0;
    // Raised after the completion has returned, so a value of 1 proves that the window's callback
    // ran to its end.
    int answered = 0;
    void skipUnsent() override { ++skips; }
    void sendNow(std::function<void(Outcome)> completion) override
    {
        // Answers later, like the real queue, so "Sending…" can be seen first.
        QTimer::singleShot(0, [this, completion] {
            completion(*outcome);
            ++answered;
        });
    }
};

// Reports success without opening anything, so the window sees a normal result and no file manager
// appears. Only reveal() leaves a record.
class RecordingOpener : public UrlOpener
{
public:
    QStringList revealed;
    bool open(const QUrl &, const std::function<void()> &) override { return true; }
    bool reveal(const QString &path) override
    {
        revealed << path;
        return true;
    }
};
}


class SettingsWindowTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QtTest runs this before every test and every data row. The keys are removed, not set to
    // defaults, because an absent key is a case of its own here.
    void init()
    {
        for (const QString &key : kKeys)
            defaults().remove(key);
    }

    void nothingStored()
    {
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        QCOMPARE(window.fontPopup->currentText(), QStringLiteral("Auto (Nerd Font)"));
        QCOMPARE(window.sizeField->text(), QStringLiteral("13 pt"));
        QCOMPARE(window.sizeStepper->value(), 13);
        QCOMPARE(window.themePopup->currentText(), QStringLiteral("Quorvane"));
        QCOMPARE(window.sessionNamesField->text(), QString());
        // The default names appear only as a placeholder while the text stays empty, so they are
        // not mistaken for a stored choice.
        QCOMPARE(window.sessionNamesField->placeholderText(), QStringLiteral("Yaga, Finist, Sadko, Koschei, Gorynych"));
        for (QCheckBox *box : {window.inboxCheckbox, window.autoMergeCheckbox, window.agentFallbackCheckbox,
                               window.telemetryCheckbox, window.diagnosticsCheckbox})
            QVERIFY2(box->isChecked(), qPrintable(box->text()));
        QCOMPARE(window.windowTitle(), QStringLiteral("Settings"));
        // 480 × 900 where the screen holds it, never taller than the screen nor narrower
        // than its widest row, and resizable.
        QCOMPARE(window.width(), qMax(480, window.minimumWidth()));
        // The height leaves 40 pixels of the usable screen free: with 768 available the window is
        // 728 high, with 1080 it gets its full 900.
        const int available = QGuiApplication::primaryScreen()->availableGeometry().height();
        QCOMPARE(window.height(), qMin(900, available - 40));
        QVERIFY(window.minimumHeight() < window.maximumHeight());
        QVERIFY(window.minimumWidth() < window.maximumWidth());
        // Nothing was written by looking.
        for (const QString &key : kKeys)
            QVERIFY2(!defaults().contains(key), qPrintable(key));
    }

    // The value column is a QJsonValue so that the stored type survives: the number 20 and the
    // string "20" are different cases, and only a number counts as a size.
    void storedValuesLoad_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("shown");
        // The fraction is cut off, not rounded: 17.9 shows as 17, not 18.
        QTest::newRow("size truncated") << "QRVNTerminalFontSize" << QJsonValue(17.9) << "17 pt";
        QTest::newRow("size zero counts as 13") << "QRVNTerminalFontSize" << QJsonValue(0) << "13 pt";
        QTest::newRow("size of another type counts as 13") << "QRVNTerminalFontSize" << QJsonValue("20") << "13 pt";
        QTest::newRow("font not installed: Auto, key kept")
            << "QRVNTerminalFontName" << QJsonValue("No Such Mono") << "Auto (Nerd Font)";
        QTest::newRow("theme by exact name") << "QRVNTerminalTheme" << QJsonValue("Nord") << "Nord";
        // Theme names match by case, so "nord" does not find "Nord". The popup then has no
        // selection, and its current text is empty.
        QTest::newRow("unknown theme: no selection") << "QRVNTerminalTheme" << QJsonValue("nord") << "";
    }
    void storedValuesLoad()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, stored);
        QFETCH(QString, shown);
        // Has to come before the window is built, since the check is on what a new window loads.
        defaults().setValue(key, stored);
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        if (key == QLatin1String("QRVNTerminalFontSize"))
            QCOMPARE(window.sizeField->text(), shown);
        else if (key == QLatin1String("QRVNTerminalFontName"))
            QCOMPARE(window.fontPopup->currentText(), shown);
        else
            QCOMPARE(window.themePopup->currentText(), shown);
        // Loading must not write the adjusted value back: 17.9 stays in the store while the field
        // shows "17 pt", and an unknown font or theme name is kept.
        QCOMPARE(defaults().value(key), stored);
    }

    void appearanceControls()
    {
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        int posted = 0;
        // Declared after posted and so destroyed before it, which matters because the observer
        // tied to this object writes to posted by reference.
        QObject context;
        NotificationCenter::defaultCenter().addObserver(AppSettings::terminalAppearanceDidChange, nullptr, &context,
                                                        [&](const Notification &) { ++posted; });
        // A machine may offer no suitable font, and then this step is left out.
        if (!window.families.isEmpty()) {
            // Index 0 is Auto and the font families begin at index 2, so this picks the first
            // family.
            window.fontPopup->setCurrentIndex(2);
            // setCurrentIndex() does not emit activated(), which Qt sends only for a choice by the
            // user, so the test emits it itself.
            Q_EMIT window.fontPopup->activated(2);
            QCOMPARE(defaults().stringValue("QRVNTerminalFontName"), window.families.first());
        }
        // Auto removes the key rather than storing its title.
        window.fontPopup->setCurrentIndex(0);
        Q_EMIT window.fontPopup->activated(0);
        QVERIFY(!defaults().contains("QRVNTerminalFontName"));

        window.themePopup->setCurrentIndex(1);
        Q_EMIT window.themePopup->activated(1);
        QCOMPARE(defaults().stringValue("QRVNTerminalTheme"), QStringLiteral("Dracula"));
        // The preview has to follow at once: this is the background colour of the Dracula theme
        // just chosen.
        QCOMPARE(window.preview->palette().color(QPalette::Window), QColor(0x28, 0x2A, 0x36));
        // Auto and the theme each count as a change, and the font step adds another only where
        // families exist, hence a lower bound and not an exact number.
        QVERIFY(posted >= 2);
    }

    // The size stays between 8 and 32. The third row takes a plain step inside the range, from 13
    // to 12, to show that one step is one point.
    void stepperEnds_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<int>("steps");
        QTest::addColumn<int>("size");
        QTest::newRow("up at 32 keeps 32") << 32.0 << 1 << 32;
        QTest::newRow("down at 8 keeps 8") << 8.0 << -1 << 8;
        QTest::newRow("down from 13") << 13.0 << -1 << 12;
    }
    void stepperEnds()
    {
        QFETCH(double, start);
        QFETCH(int, steps);
        QFETCH(int, size);
        defaults().setValue("QRVNTerminalFontSize", start);
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        // stepBy() goes through the spin box's own limits, as its arrow buttons do, so a step past
        // an end leaves the value where it is.
        window.sizeStepper->stepBy(steps);
        QCOMPARE(window.sizeStepper->value(), size);
        QCOMPARE(window.sizeField->text(), QString::number(size) + QStringLiteral(" pt"));
        // At the ends the size does not change, so no new stored value is expected. Elsewhere the
        // size is stored as a number, 12 in the third row.
        if (size != int(start))
            QCOMPARE(defaults().value("QRVNTerminalFontSize"), QJsonValue(double(size)));
    }

    // Every keystroke is stored, the empty field included.
    void namesPerKeystroke()
    {
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        QStringList stored;
        QTest::keyClicks(window.sessionNamesField, QStringLiteral("A,"));
        // The fallback text tells a missing key from a stored empty string; after the last
        // backspace the key must exist and be empty.
        stored << defaults().stringValue("QRVNSessionNames").value_or("<none>");
        QTest::keyClick(window.sessionNamesField, Qt::Key_Backspace);
        stored << defaults().stringValue("QRVNSessionNames").value_or("<none>");
        QTest::keyClick(window.sessionNamesField, Qt::Key_Backspace);
        stored << defaults().stringValue("QRVNSessionNames").value_or("<none>");
        QCOMPARE(stored, QStringList({"A,", "A", ""}));
        // An empty stored value counts as no wish, so clearing the field brings the default names
        // back and not an empty list.
        QCOMPARE(AppSettings::prioritySessionNames(), AppSettings::defaultSessionNames());
    }

    void checkboxesWriteTheirKeys_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("key");
        QTest::newRow("inbox") << "inbox" << "QRVNInboxEnabled";
        QTest::newRow("auto-merge") << "merge" << "quorvane.merge.autoConfirm";
        QTest::newRow("fallback") << "fallback" << "quorvane.spawn.autoFallback";
    }
    void checkboxesWriteTheirKeys()
    {
        QFETCH(QString, box);
        QFETCH(QString, key);
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        // The rows hold a word instead of a widget because they are built before any window
        // exists. Any word other than "inbox" or "merge" selects the fallback box.
        QCheckBox *checkbox = box == QLatin1String("inbox")   ? window.inboxCheckbox
                              : box == QLatin1String("merge") ? window.autoMergeCheckbox
                                                              : window.agentFallbackCheckbox;
        // With no key stored the box starts checked, so the first click writes false. The second
        // writes true and does not remove the key to return to the default.
        checkbox->click();
        QCOMPARE(defaults().boolValue(key), std::optional<bool>(false));
        checkbox->click();
        QCOMPARE(defaults().boolValue(key), std::optional<bool>(true));
    }

    void agentsSection_data()
    {
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<QString>("savedPrimary");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("status"); // empty: hidden
        QTest::addColumn<QString>("version"); // empty: hidden
        // With no agent the popup holds one explanatory entry and is disabled, so that entry
        // cannot be taken for an agent.
        QTest::newRow("none") << QStringList{} << QString() << QStringList{"No agent installed"} << "No agent installed"
                              << false
                              << "No agent is installed — Agents ▸ Check Dependencies… to add one." << QString();
        // A single installed agent is shown but the popup stays disabled, as there is nothing to
        // choose between.
        QTest::newRow("one") << QStringList{"codex"} << "codex" << QStringList{"Codex"} << "Codex" << false << QString()
                             << "codex 1.2.3 (fake)";
        QTest::newRow("two, saved primary installed")
            << QStringList{"claude", "grok"} << "grok" << QStringList{"Claude Code", "Grok Build"} << "Grok Build"
            << true << QString() << "grok 1.2.3 (fake)";
        // When the saved primary is missing, the first installed agent is selected, and the status
        // names both: the saved Claude Code and Codex, which is used in its place.
        QTest::newRow("saved primary not installed")
            << QStringList{"codex", "grok"} << "claude" << QStringList{"Codex", "Grok Build"} << "Codex" << true
            << "Primary is set to Claude Code, which isn't installed — spawned workers use Codex until it's "
               "reinstalled or you pick another primary."
            << "codex 1.2.3 (fake)";
    }
    void agentsSection()
    {
        QFETCH(QStringList, installed);
        QFETCH(QString, savedPrimary);
        QFETCH(QStringList, items);
        QFETCH(QString, selected);
        QFETCH(bool, enabled);
        QFETCH(QString, status);
        QFETCH(QString, version);
        // A row without a saved primary leaves the key absent instead of storing an empty string.
        if (!savedPrimary.isEmpty())
            defaults().setValue("quorvane.spawn.primaryAgent", savedPrimary);
        auto cache = cacheWithTools(installed);
        QRVNSettingsWindow window(cache.get());
        bool probed = false;
        // The window is already open when the probe starts, and nothing below asks it to reload.
        // The long wait allows for a login shell and the tool processes.
        cache->refresh(AgentRegistry::all(), [&] { probed = true; });
        QTRY_VERIFY_WITH_TIMEOUT(probed, 60000);
        // The cache's announcement alone refreshes the open window.
        QStringList shown;
        for (int i = 0; i < window.primaryAgentPopup->count(); ++i)
            shown << window.primaryAgentPopup->itemText(i);
        QCOMPARE(shown, items);
        QCOMPARE(window.primaryAgentPopup->currentText(), selected);
        QCOMPARE(window.primaryAgentPopup->isEnabled(), enabled);
        // The window is never shown here, so isVisible() would be false throughout. isVisibleTo()
        // tells whether the label would appear if the window were shown.
        QCOMPARE(window.agentStatusLabel->isVisibleTo(&window), !status.isEmpty());
        if (!status.isEmpty())
            QCOMPARE(window.agentStatusLabel->text(), status);
        QCOMPARE(window.agentVersionLabel->isVisibleTo(&window), !version.isEmpty());
        if (!version.isEmpty())
            QCOMPARE(window.agentVersionLabel->text(), version);
        // The IDs cover real agents only: with none installed the list is empty although the popup
        // has one entry, so a popup index is not by itself a valid index here.
        QCOMPARE(window.agentIDs, installed);
    }

    void telemetryStartsAndStops()
    {
        RecordingPing ping;
        TelemetryPing::setShared(&ping);
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        // The box starts checked, so the first click turns telemetry off and the second turns it
        // on. The list of exactly stop and start also shows that building the window calls
        // neither.
        window.telemetryCheckbox->click();
        QCOMPARE(defaults().boolValue("quorvane.telemetry.enabled"), std::optional<bool>(false));
        window.telemetryCheckbox->click();
        // Taken out before the comparison, because a failing QCOMPARE leaves the slot at once.
        TelemetryPing::setShared(nullptr);
        QCOMPARE(ping.calls, QStringList({"stop", "start"}));
    }

    // A change that cannot be written (a full disk here) holds only until quit: turning
    // telemetry off would silently be undone at the next launch. The owner is told once
    // per run of failures, not at every step of the size stepper.
    void unsavedChangeIsTold()
    {
        RecordingPing ping;
        TelemetryPing::setShared(&ping);
        // Checks can leave this slot early at many points. The guard was created after the ping,
        // so it always runs before the ping is destroyed.
        auto restorePing = qScopeGuard([] { TelemetryPing::setShared(nullptr); });
        ScriptedDialogPresenter presenter;
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        {
            // With so small a limit on file size, writing the settings fails with EFBIG, the error
            // whose text the alert must carry. The limit ends with the block, so later saves work
            // again.
            FileSizeLimit full(8);
            // If the limit did not take hold, the saves would succeed and the checks below would
            // say nothing about failures.
            QVERIFY(full.set);
            window.telemetryCheckbox->click();
            window.sizeStepper->stepUp();
            window.sizeStepper->stepUp();
        }
        // The telemetry click and two size steps all fail to save, yet they make one alert.
        QCOMPARE(presenter.alerts.size(), 1);
        QCOMPARE(presenter.alerts.at(0).message, QStringLiteral("Couldn't save settings"));
        QCOMPARE(presenter.alerts.at(0).informativeText,
                 defaults().filePath() + QStringLiteral(" could not be written (")
                     + QString::fromLocal8Bit(std::strerror(EFBIG))
                     + QStringLiteral("). The change holds only until Quorvane quits."));
        QVERIFY(!readFile(defaults().filePath()).contains("quorvane.telemetry.enabled"));

        // Saved again: nothing to tell, and the next failure is told again.
        window.telemetryCheckbox->click();
        // A successful save shows no alert, but it ends the run of failures, and that is why the
        // next failure is told again.
        QCOMPARE(presenter.alerts.size(), 1);
        QVERIFY(readFile(defaults().filePath()).contains("quorvane.telemetry.enabled"));
        {
            FileSizeLimit full(8);
            window.autoMergeCheckbox->click();
        }
        QCOMPARE(presenter.alerts.size(), 2);
    }

    void diagnosticsLabels_data()
    {
        QTest::addColumn<QByteArray>("stateFile"); // empty: none
        QTest::addColumn<QString>("label");
        QTest::newRow("no state") << QByteArray() << "Not sent yet";
        // A state file that is not valid JSON counts as no state and must not show as a failed
        // upload.
        QTest::newRow("unreadable state") << QByteArray("{not json") << "Not sent yet";
        QTest::newRow("only a failure") << QByteArray(R"({"failures":1,"lastError":"HTTP 500"})")
                                        << "Not sent yet — last attempt failed: HTTP 500";
        // The star stands for the shown time, whose exact text the test leaves open.
        QTest::newRow("sent, then a failure")
            << QByteArray(R"({"failures":1,"lastSuccess":"2026-03-04T05:06:07Z","lastError":"timed out"})")
            << "Last sent * · last attempt failed: timed out";
    }
    void diagnosticsLabels()
    {
        QFETCH(QByteArray, stateFile);
        QFETCH(QString, label);
        ScriptedUploader uploader;
        DiagUploader::setShared(&uploader);
        // The state file's place depends on the uploader's mode, so the test asks the uploader for
        // it and does not build the path itself.
        const QString path = uploader.stateURL(uploader.mode());
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Clears what an earlier row may have left, so the row without a state file really starts
        // without one.
        QFile::remove(path);
        if (!stateFile.isEmpty()) {
            // Closed at the end of this block, which flushes the text before the window below
            // reads the file.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(stateFile);
        }
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        const QString shown = window.diagnosticsStatusLabel->text();
        // The wildcard match is not anchored, so it would accept the label in the middle of other
        // text. The second test pins the start: the text before the star, "Last sent " in the last
        // row, must open the label.
        QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(
                                        label, QRegularExpression::UnanchoredWildcardConversion))
                         .match(shown)
                         .hasMatch() &&
                     shown.startsWith(label.section(QLatin1Char('*'), 0, 0)),
                 qPrintable(shown));
        QVERIFY(window.diagnosticsSendButton->isEnabled());

        // Off: the button goes grey and the label says where events stay.
        window.diagnosticsCheckbox->click();
        QVERIFY(!window.diagnosticsSendButton->isEnabled());
        QCOMPARE(window.diagnosticsStatusLabel->text(), QStringLiteral("Off — events are only kept on this computer"));
        window.diagnosticsCheckbox->click();
        // Switching back on must bring back the same label as before, with the last result still
        // known.
        QCOMPARE(window.diagnosticsStatusLabel->text(), shown);
        // Going off and on again makes two calls to skipUnsent() in all.
        QCOMPARE(uploader.skips, 2);
        DiagUploader::setShared(nullptr);
        // The file lies in a place other tests may read, so it must not stay behind.
        QFile::remove(path);
    }

    void sendNowOutcomes_data()
    {
        QTest::addColumn<DiagUploader::Outcome>("outcome");
        QTest::addColumn<QString>("label");
        // The first value is the report number and the second the count of events, so {42, 7}
        // reads as 7 events in report 42. Without a number the report part is left out.
        QTest::newRow("sent with an id") << DiagUploader::Outcome(DiagUploader::Sent{42, 7})
                                         << "Sent 7 event(s) — report #42";
        QTest::newRow("sent without an id") << DiagUploader::Outcome(DiagUploader::Sent{std::nullopt, 3})
                                            << "Sent 3 event(s)";
        QTest::newRow("failed") << DiagUploader::Outcome(DiagUploader::Failed{QStringLiteral("HTTP 503")})
                                << "Not sent: HTTP 503 — will retry later";
        QTest::newRow("disabled") << DiagUploader::Outcome(DiagUploader::Quiet::disabled)
                                  << "Diagnostics sending is off";
        QTest::newRow("busy") << DiagUploader::Outcome(DiagUploader::Quiet::busy) << "Another upload is in progress";
        // "Not due" and "nothing to send" are separate outcomes but share one label.
        QTest::newRow("not due") << DiagUploader::Outcome(DiagUploader::Quiet::notDue) << "Nothing new to send";
        QTest::newRow("nothing to send") << DiagUploader::Outcome(DiagUploader::Quiet::nothingToSend)
                                         << "Nothing new to send";
    }
    void sendNowOutcomes()
    {
        QFETCH(DiagUploader::Outcome, outcome);
        QFETCH(QString, label);
        ScriptedUploader uploader;
        uploader.outcome = outcome;
        DiagUploader::setShared(&uploader);
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        window.diagnosticsSendButton->click();
        // No event loop has run since the click, so the answer is still waiting in its timer and
        // the state in between can be checked.
        QCOMPARE(window.diagnosticsStatusLabel->text(), QStringLiteral("Sending…"));
        QVERIFY(!window.diagnosticsSendButton->isEnabled());
        QTRY_COMPARE(window.diagnosticsStatusLabel->text(), label);
        // The button must come back after every outcome in the table, failures included, so the
        // user can try again.
        QVERIFY(window.diagnosticsSendButton->isEnabled());
        DiagUploader::setShared(nullptr);
    }

    // The answer may come after the window is gone; nothing may touch it then: the answer
    // is taken without a crash and brings no window back.
    void sendNowAfterTheWindowClosed()
    {
        ScriptedUploader uploader;
        uploader.outcome = DiagUploader::Sent{std::nullopt, 1};
        DiagUploader::setShared(&uploader);
        // Counts the settings windows among the application's top-level widgets. The count taken
        // before the test is the base for comparison, so windows already there do no harm.
        auto settingsWindows = [] {
            qsizetype count = 0;
            for (QWidget *top : QApplication::topLevelWidgets())
                count += qobject_cast<QRVNSettingsWindow *>(top) ? 1 : 0;
            return count;
        };
        const qsizetype before = settingsWindows();
        auto cache = cacheWithTools({});
        // Created on the heap so that it can be deleted while the answer is still pending.
        auto *window = new QRVNSettingsWindow(cache.get());
        window->diagnosticsSendButton->click();
        // Proves that the window is deleted before the answer and not after it; otherwise the test
        // would miss the case it is about.
        QCOMPARE(uploader.answered, 0);
        QPointer<QRVNSettingsWindow> watched(window);
        delete window;
        QVERIFY(watched.isNull());
        // Waits for the timer, which also keeps the uploader in its frame until the timer no
        // longer needs it.
        QTRY_COMPARE(uploader.answered, 1);
        QCOMPARE(settingsWindows(), before);
        DiagUploader::setShared(nullptr);
    }

    void showLogsRevealsTheFolder()
    {
        RecordingOpener opener;
        UrlOpener::setShared(&opener);
        auto cache = cacheWithTools({});
        QRVNSettingsWindow window(cache.get());
        window.showLogsButton->click();
        UrlOpener::setShared(nullptr);
        QCOMPARE(opener.revealed, QStringList{Diag::store().directory()});
        // The folder must exist by the time it is revealed, even though this test logs nothing
        // itself.
        QVERIFY(QFileInfo(opener.revealed.first()).isDir());
    }
};

// The window as it shows on a real display of a small laptop, 1366×768.
class SettingsWindowXTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The class name is passed as text, so renaming the class means changing it here too.
    void initTestCase() { QRVN_RUN_UNDER_X_ON_SCREEN("SettingsWindowXTest", 1366, 768); }

    // The window fits the screen, every help text shows whole, and the lowest button is
    // reached with the mouse wheel and answers a click.
    void pictured()
    {
        QRVN_ONLY_UNDER_X();
        RecordingOpener opener;
        UrlOpener::setShared(&opener);
        auto dropOpener = qScopeGuard([] { UrlOpener::setShared(nullptr); });
        auto cache = cacheWithTools({"claude"});
        QRVNSettingsWindow window(cache.get());
        // Puts the window in the screen's corner, so that as much of it as possible lies where
        // real mouse events can reach it.
        window.move(0, 0);
        QVERIFY(XHarness::focus(window));
        // frameGeometry() includes the title bar and borders, which also have to fit on the
        // screen.
        QVERIFY(window.frameGeometry().height() <= 768);
        QVERIFY(window.minimumHeight() < window.maximumHeight());
        window.sessionNamesField->setFocus();
        QVERIFY(XHarness::type(QStringLiteral("Vasilisa")));
        // The keys travel through the X server and arrive later, so the stored name has to be
        // waited for. The focus set above makes sure they go to the names field.
        QTRY_COMPARE_WITH_TIMEOUT(defaults().stringValue("QRVNSessionNames"), std::optional<QString>("Vasilisa"), 30000);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("settings")));

        for (QLabel *label : window.findChildren<QLabel *>()) {
            // heightForWidth() gives the height the wrapped text needs at the label's present
            // width; a lower label would cut off lines. Hidden and empty labels have nothing to
            // cut.
            if (label->wordWrap() && label->isVisible() && !label->text().isEmpty())
                QVERIFY2(label->height() >= label->heightForWidth(label->width()), qPrintable(label->text()));
        }

        QPushButton *lowest = window.showLogsButton;
        const QRect visible = window.scrollArea->viewport()->rect();
        // If the button were in view from the start, the scrolling below would prove nothing. Its
        // centre is converted to viewport coordinates, because the two widgets measure from
        // different origins.
        QVERIFY2(!visible.contains(lowest->mapTo(window.scrollArea->viewport(), lowest->rect().center())),
                 "the window is tall enough to show everything; nothing to scroll to");
        const QPoint middle = window.mapToGlobal(window.rect().center());
        // The limit ends the loop even if the wheel has no effect; the click below would then fail
        // to reveal the folder.
        for (int i = 0; i < 40; ++i) {
            // Tests the lower right corner, not the centre, so scrolling goes on until the
            // button's bottom edge is in view.
            if (visible.contains(lowest->mapTo(window.scrollArea->viewport(), lowest->rect().bottomRight())))
                break;
            QVERIFY(XHarness::wheelDown(middle));
        }
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("settings-scrolled")));
        // The position is worked out only now, because scrolling has moved the button on the
        // screen.
        QVERIFY(XHarness::click(lowest->mapToGlobal(lowest->rect().center())));
        QTRY_COMPARE_WITH_TIMEOUT(opener.revealed.size(), 1, 30000);
    }

    // "Send Now" with the real uploader against a loopback web service: the status line
    // shows the sending, then the events the service took and its report number.
    void sendNowUploads()
    {
        QRVN_ONLY_UNDER_X();
        LoopbackHttpServer server;
        // The id in this answer is what must appear as "report #42" in the status line.
        server.fallback = {200, QByteArray("{\"id\":42}"), 700};
        DiagStore store(TestHome::makeDir(QStringLiteral("x-send-now")) + QStringLiteral("/diag"),
                        DiagStore::defaultDailyCapBytes, false);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QString &proc : {QStringLiteral("app"), QStringLiteral("host"), QStringLiteral("bridge")})
            store.append(DiagEvent(now.addSecs(-60), DiagLevel::warning, QStringLiteral("x"), QStringLiteral("App"),
                                   QStringLiteral("from ") + proc, {{QStringLiteral("proc"), proc}}));
        // The uploader is real, but its store, process name, clock and address are passed in, so
        // it reads the three events above and talks only to the local server. The store is
        // declared first and outlives the uploader, which gets it by reference.
        DiagUploader uploader([&store]() -> DiagStore & { return store; }, [] { return QStringLiteral("app"); },
                              [] { return true; }, [] { return DiagUploadContext::live(QStringLiteral("X-INSTALL")); },
                              {}, [] { return QDateTime::currentDateTimeUtc(); },
                              server.url(QStringLiteral("/api/diagnostics/upload/")));
        DiagUploader::setShared(&uploader);
        // Locals are destroyed in reverse order: window and cache go first, then this guard takes
        // the uploader out of use, and only then is the uploader itself destroyed.
        auto dropUploader = qScopeGuard([] { DiagUploader::setShared(nullptr); });
        auto cache = cacheWithTools({"claude"});
        QRVNSettingsWindow window(cache.get());
        window.move(0, 0);
        QVERIFY(XHarness::focus(window));
        QCOMPARE(window.diagnosticsStatusLabel->text(), QStringLiteral("Not sent yet"));
        // A real click needs a point that is on the screen, so the button is scrolled into view
        // first.
        window.scrollArea->ensureWidgetVisible(window.diagnosticsSendButton);
        QTest::qWait(300);
        QPushButton *send = window.diagnosticsSendButton;
        QVERIFY(XHarness::click(send->mapToGlobal(send->rect().center())));
        // Unlike click() on the widget, this click comes in through the X server, so even the
        // first change of the label has to be waited for.
        QTRY_COMPARE(window.diagnosticsStatusLabel->text(), QStringLiteral("Sending…"));
        QVERIFY(!send->isEnabled());
        // Three events were stored, one per process name, but the line counts two: the uploader
        // running as "app" does not send them all.
        QTRY_COMPARE_WITH_TIMEOUT(window.diagnosticsStatusLabel->text(), QStringLiteral("Sent 2 event(s) — report #42"), 30000);
        QVERIFY(send->isEnabled());
        // Both events went out in one request.
        QCOMPARE(server.requests.size(), 1);
        window.scrollArea->ensureWidgetVisible(window.diagnosticsStatusLabel);
        QTest::qWait(300);
        QVERIFY(XHarness::screenshot(QStringLiteral("settings-send-now")));
    }
};

QRVN_TEST(SettingsWindowTest)
QRVN_TEST(SettingsWindowXTest)
} // namespace TestFile_SettingsWindowTest

#include "SettingsWindowTest.moc"
