/*
 * Checks the settings getters and setters against the raw values in the standard defaults store.
 * The data-driven tests write a JSON value under a key and compare what the getter makes of it,
 * which pins defaults, type checks, trimming and fallbacks. The setter tests go the other way:
 * they set through the API, then look at the store or at the notifications heard. These tests
 * share one store, so each run depends on init() having cleared the keys first.
 */
#include "AppSettings.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_AppSettingsTest {
namespace {
// A key that a test writes must be listed here, or its value stays in the store and changes the
// result of a later test.
const QStringList kKeys{"quorvane.crown.chatView", "quorvane.spawn.primaryAgent",
                        "quorvane.spawn.autoFallback", "quorvane.merge.autoConfirm",
                        "quorvane.merge.autoConfirmSeconds", "quorvane.telemetry.enabled",
                        "quorvane.diagnostics.uploadEnabled", "QRVNInboxEnabled",
                        "QRVNUsageDetailLevel", "QRVNSessionNames", "QRVNTerminalTheme",
                        "QRVNTerminalFontName"};

UserDefaults &defaults()
{
    return UserDefaults::standard();
}

// Lets one data table drive six different getters. A key without a branch of its own falls through
// to the inbox setting, so a new boolean key needs a branch here, or its rows would test the wrong
// getter.
bool readBool(const QString &key)
{
    if (key == "quorvane.crown.chatView")
        return AppSettings::crownChatEnabled();
    if (key == "quorvane.spawn.autoFallback")
        return AppSettings::spawnAutoFallbackEnabled();
    if (key == "quorvane.merge.autoConfirm")
        return AppSettings::mergeAutoConfirmEnabled();
    if (key == "quorvane.telemetry.enabled")
        return AppSettings::telemetryEnabled();
    if (key == "quorvane.diagnostics.uploadEnabled")
        return AppSettings::diagnosticsUploadEnabled();
    return AppSettings::inboxEnabled();
}
}


// Qt Test pairs a slot with its table by name: booleans_data() fills the rows for booleans().
// Because the Q_OBJECT class is declared in a .cpp file, the generated .moc file has to be
// included after it.
class AppSettingsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and, for a data-driven one, before each row, so
    // no row sees the value of the row before it.
    void init()
    {
        for (const QString &key : kKeys)
            defaults().remove(key);
    }

    void emptyDefaults()
    {
        for (const QString &key : {"quorvane.crown.chatView", "quorvane.spawn.autoFallback",
                                   "quorvane.merge.autoConfirm", "quorvane.telemetry.enabled",
                                   "quorvane.diagnostics.uploadEnabled", "QRVNInboxEnabled"})
            QVERIFY2(readBool(key), qPrintable(key));
        QCOMPARE(AppSettings::mergeAutoConfirmSeconds(), 10);
        QCOMPARE(AppSettings::usageDetailLevel(), QRVNUsageDetailLevel::detailed);
        QCOMPARE(AppSettings::spawnPrimaryAgentID(), QStringLiteral("claude"));
        QCOMPARE(AppSettings::prioritySessionNames(), AppSettings::defaultSessionNames());
        // The names are spelled out because the comparison above would still hold if the default
        // list itself changed.
        QCOMPARE(AppSettings::defaultSessionNames(),
                 (QStringList{"Yaga", "Finist", "Sadko", "Koschei", "Gorynych"}));
        // With nothing stored the getter returns an empty optional, which is not the same as an
        // optional holding empty text.
        QVERIFY(!AppSettings::terminalThemeName());
        QVERIFY(!AppSettings::terminalFontName());
    }

    // A stored value of another type counts as missing; a stored false is false.
    void booleans_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("expected");
        // Six keys with five rows each give 30 runs.
        for (const QString &key : {"quorvane.telemetry.enabled", "quorvane.crown.chatView",
                                   "quorvane.spawn.autoFallback", "quorvane.merge.autoConfirm",
                                   "quorvane.diagnostics.uploadEnabled", "QRVNInboxEnabled"}) {
            const QByteArray k = key.toUtf8();
            QTest::addRow("%s false", k.constData()) << key << QJsonValue(false) << false;
            QTest::addRow("%s true", k.constData()) << key << QJsonValue(true) << true;
            // The default of these settings is true, so a getter that converted "no" or 0 to a
            // boolean would give false and fail here.
            QTest::addRow("%s string no", k.constData()) << key << QJsonValue("no") << true;
            QTest::addRow("%s number 0", k.constData()) << key << QJsonValue(0) << true;
            QTest::addRow("%s null", k.constData()) << key << QJsonValue(QJsonValue::Null) << true;
        }
    }
    void booleans()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, stored);
        QFETCH(bool, expected);
        defaults().setValue(key, stored);
        QCOMPARE(readBool(key), expected);
    }

    void autoConfirmSeconds_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << QJsonValue(3) << qint64(3);
        // The getter hands back stored integers as they are: neither -5 nor 86400 is pulled into a
        // range, so a caller must be ready for negative and very large values.
        QTest::newRow("unclamped negative") << QJsonValue(-5) << qint64(-5);
        QTest::newRow("unclamped large") << QJsonValue(86400) << qint64(86400);
        QTest::newRow("zero") << QJsonValue(0) << qint64(0);
        // A number with a fraction is rejected as a whole and gives the default 10; it is not
        // rounded to 2 or 3.
        QTest::newRow("fraction") << QJsonValue(2.5) << qint64(10);
        QTest::newRow("string") << QJsonValue("20") << qint64(10);
        // A boolean is not read as a number: true gives 10, not 1.
        QTest::newRow("bool") << QJsonValue(true) << qint64(10);
    }
    void autoConfirmSeconds()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(qint64, expected);
        defaults().setValue("quorvane.merge.autoConfirmSeconds", stored);
        QCOMPARE(AppSettings::mergeAutoConfirmSeconds(), expected);
    }

    void primaryAgent_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("expected");
        // Surrounding white space, the newline included, is trimmed before the name is matched.
        QTest::newRow("codex with blanks and newline") << QJsonValue("  codex\n") << "codex";
        QTest::newRow("grok") << QJsonValue("grok") << "grok";
        QTest::newRow("shell is no agent") << QJsonValue("shell") << "claude";
        QTest::newRow("unknown") << QJsonValue("gemini") << "claude";
        // The match is case-sensitive, so "Codex" is as unknown as "gemini" and falls back to
        // "claude".
        QTest::newRow("upper case") << QJsonValue("Codex") << "claude";
        QTest::newRow("empty") << QJsonValue("") << "claude";
        QTest::newRow("not a string") << QJsonValue(1) << "claude";
    }
    void primaryAgent()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, expected);
        defaults().setValue("quorvane.spawn.primaryAgent", stored);
        QCOMPARE(AppSettings::spawnPrimaryAgentID(), expected);
    }

    void sessionNames_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QStringList>("expected");
        const QStringList fallback{"Yaga", "Finist", "Sadko", "Koschei", "Gorynych"};
        // Splitting at the commas gives " Alpha ", " ", "Beta ", "" and "". Each piece is trimmed
        // and the empty ones are dropped, which leaves two names.
        QTest::newRow("blanks, extra and trailing commas")
            << QJsonValue(" Alpha , ,Beta ,,") << QStringList{"Alpha", "Beta"};
        QTest::newRow("tabs trimmed") << QJsonValue("\tAlpha\t,Beta") << QStringList{"Alpha", "Beta"};
        // Only blanks and tabs are trimmed here, so the newline stays in the name, unlike in the
        // primary agent setting, where "  codex\n" becomes "codex".
        QTest::newRow("line breaks kept") << QJsonValue("Alpha\n, Beta") << QStringList{"Alpha\n", "Beta"};
        QTest::newRow("blanks inside kept") << QJsonValue("Baba Yaga") << QStringList{"Baba Yaga"};
        // When no name is left after trimming, the getter returns the default names and not an
        // empty list, so callers still have names to pick from.
        QTest::newRow("only commas and blanks") << QJsonValue(" , ,, ") << fallback;
        QTest::newRow("empty") << QJsonValue("") << fallback;
        QTest::newRow("a list is not a string") << QJsonValue(QJsonArray{"Alpha"}) << fallback;
    }
    void sessionNames()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QStringList, expected);
        defaults().setValue("QRVNSessionNames", stored);
        QCOMPARE(AppSettings::prioritySessionNames(), expected);
    }

    void usageDetail_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QRVNUsageDetailLevel>("expected");
        QTest::newRow("compact") << QJsonValue("compact") << QRVNUsageDetailLevel::compact;
        // The stored word must match in case too: "Compact" is not recognised and gives the
        // default, detailed.
        QTest::newRow("Compact") << QJsonValue("Compact") << QRVNUsageDetailLevel::detailed;
        QTest::newRow("detailed") << QJsonValue("detailed") << QRVNUsageDetailLevel::detailed;
        QTest::newRow("other") << QJsonValue("tiny") << QRVNUsageDetailLevel::detailed;
        QTest::newRow("not a string") << QJsonValue(1) << QRVNUsageDetailLevel::detailed;
    }
    void usageDetail()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QRVNUsageDetailLevel, expected);
        defaults().setValue("QRVNUsageDetailLevel", stored);
        QCOMPARE(AppSettings::usageDetailLevel(), expected);
    }

    // The two setters treat empty text differently: for the font it removes the key, as nullopt
    // does, while for the theme only nullopt removes it.
    void terminalNames()
    {
        AppSettings::setTerminalFontName(QStringLiteral("JetBrains Mono"));
        QCOMPARE(AppSettings::terminalFontName(), std::optional<QString>("JetBrains Mono"));
        AppSettings::setTerminalFontName(QString());
        QVERIFY(!defaults().contains("QRVNTerminalFontName"));
        // A value is stored again first, so that the nullopt call has something to remove.
        AppSettings::setTerminalFontName(QStringLiteral("Mono"));
        AppSettings::setTerminalFontName(std::nullopt);
        QVERIFY(!defaults().contains("QRVNTerminalFontName"));

        // A theme name is stored as given, the empty text included.
        AppSettings::setTerminalThemeName(QString());
        // Looks at the store itself, to show that the key is present with empty text.
        QCOMPARE(defaults().stringValue("QRVNTerminalTheme"), std::optional<QString>(QString()));
        // The blanks around the name survive both the write and the read.
        AppSettings::setTerminalThemeName(QStringLiteral(" Solarized "));
        QCOMPARE(AppSettings::terminalThemeName(), std::optional<QString>(" Solarized "));
        AppSettings::setTerminalThemeName(std::nullopt);
        QVERIFY(!defaults().contains("QRVNTerminalTheme"));
    }

    // Observers read the new value when they hear the notification, also when nothing
    // changed.
    void postingSetters()
    {
        QObject context;
        QList<bool> heardInbox, heardChat;
        NotificationCenter::defaultCenter().addObserver(
            AppSettings::inboxEnabledDidChange, nullptr, &context,
            [&heardInbox](const Notification &n) {
                // On failure QVERIFY returns from the lambda only. The value is then not appended,
                // and the list comparison below fails as well.
                QVERIFY(n.object == nullptr && n.userInfo.isEmpty());
                heardInbox.append(AppSettings::inboxEnabled());
            });
        NotificationCenter::defaultCenter().addObserver(
            AppSettings::crownChatModeDidChange, nullptr, &context,
            [&heardChat](const Notification &) { heardChat.append(AppSettings::crownChatEnabled()); });
        // The default is true, so these calls are a change, a repeat and a change back. Each must
        // be heard before the next call: if delivery waited until the end, the observer would read
        // true three times instead of false, false, true.
        AppSettings::setInboxEnabled(false);
        AppSettings::setInboxEnabled(false);
        AppSettings::setInboxEnabled(true);
        AppSettings::setCrownChatEnabled(false);
        QCOMPARE(heardInbox, (QList<bool>{false, false, true}));
        QCOMPARE(heardChat, QList<bool>{false});
        // Setting a value equal to the default still writes it; the key is not removed.
        QCOMPARE(defaults().value("QRVNInboxEnabled"), QJsonValue(true));
        QCOMPARE(defaults().value("quorvane.crown.chatView"), QJsonValue(false));
    }

    // No cache: a value written by another process is seen by the next read.
    void readsAnotherWriter()
    {
        // This first read returns the default and would fill a cache if there were one, which
        // makes the last check meaningful.
        QVERIFY(AppSettings::telemetryEnabled());
        // A second object on the same file plays the other process.
        UserDefaults other(defaults().filePath());
        QVERIFY(other.setValue("quorvane.telemetry.enabled", false));
        QVERIFY(!AppSettings::telemetryEnabled());
    }
};

QRVN_TEST(AppSettingsTest)
} // namespace TestFile_AppSettingsTest

#include "AppSettingsTest.moc"
