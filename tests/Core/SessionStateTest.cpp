#include "SessionRole.h"
#include "SessionState.h"
#include "TestRegistry.h"

#include <QtTest>

namespace TestFile_SessionStateTest {
// The raw values travel in traces, saved tabs and host messages, so they must be exactly
// the case names and nothing else may decode.
class SessionStateTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void rawValues()
    {
        const QStringList states{"generating", "thinking", "userInput", "idle",
                                 "needsAttention", "exited"};
        for (int i = 0; i < states.size(); ++i) {
            QCOMPARE(sessionStateRawValue(SessionState(i)), states.at(i));
            QCOMPARE(sessionStateFromRawValue(states.at(i)), std::optional(SessionState(i)));
        }
        const QStringList roles{"plain", "orchestrator", "duty"};
        for (int i = 0; i < roles.size(); ++i) {
            QCOMPARE(sessionRoleRawValue(SessionRole(i)), roles.at(i));
            QCOMPARE(sessionRoleFromRawValue(roles.at(i)), std::optional(SessionRole(i)));
        }
        for (const QString &bad : {"", "Idle", "user_input", " idle", "crown", "Plain"}) {
            QVERIFY(!sessionStateFromRawValue(bad));
            QVERIFY(!sessionRoleFromRawValue(bad));
        }
    }
};

QRVN_TEST(SessionStateTest)
} // namespace TestFile_SessionStateTest

#include "SessionStateTest.moc"
