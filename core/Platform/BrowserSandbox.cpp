/*
 * Decides from the effective user id and two environment variables alone, and touches `why` only
 * when the answer is false.
 */
#include "Platform/BrowserSandbox.h"

#include <QByteArray>

#include <unistd.h>

bool BrowserSandbox::browserCanStart(QString *why)
{
    if (::geteuid() != 0)
        return true;
    if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")
        || qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").contains(QLatin1String("--no-sandbox")))
        return true;
    *why = QStringLiteral("the web view's browser does not run as root with its sandbox on");
    return false;
}
