#include "TestRegistry.h"
#include "TestHome.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {
std::map<std::string, TestRegistry::Factory> &registry()
{
    static std::map<std::string, TestRegistry::Factory> classes;
    return classes;
}

QTemporaryDir *g_home = nullptr;
}

bool TestRegistry::add(const char *name, Factory factory)
{
    registry()[name] = std::move(factory);
    return true;
}

QString TestHome::path()
{
    return g_home ? g_home->path() : QString();
}

QString TestHome::makeDir(const QString &name)
{
    static int counter = 0;
    const QString dir = path() + QStringLiteral("/t%1-").arg(++counter) + name;
    QDir().mkpath(dir);
    return dir;
}

QString TestHome::tmuxFolder(const QString &home)
{
    const QString dir = home + QStringLiteral("/tmux");
    QDir().mkpath(dir);
    return dir;
}

int TestRegistry::run(int argc, char **argv, const std::function<void()> &beforeApplication,
                      const std::function<void()> &afterClasses)
{
    // The home must be redirected before Qt or any of our code reads a per-user path.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/qrvn-test-home-XXXXXX"));
    if (!home.isValid()) {
        std::fprintf(stderr, "cannot create a temporary HOME\n");
        return 2;
    }
    g_home = &home;
    const QByteArray homePath = home.path().toUtf8();
    auto under = [&homePath](const char *sub) { return QByteArray(homePath + sub); };
    setenv("HOME", homePath.constData(), 1);
    setenv("XDG_CONFIG_HOME", under("/.config").constData(), 1);
    setenv("XDG_DATA_HOME", under("/.local/share").constData(), 1);
    setenv("XDG_STATE_HOME", under("/.local/state").constData(), 1);
    setenv("XDG_CACHE_HOME", under("/.cache").constData(), 1);
    setenv("XDG_RUNTIME_DIR", under("/run").constData(), 1);
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (beforeApplication)
        beforeApplication();

    // "--class Name" picks one class; the remaining words go to Qt Test.
    std::string only;
    std::vector<char *> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--class" && i + 1 < argc)
            only = argv[++i];
        else
            rest.push_back(argv[i]);
    }

    QApplication app(argc, argv);
    int failures = 0;
    bool ran = false;
    for (auto &[name, factory] : registry()) {
        if (!only.empty() && name != only)
            continue;
        ran = true;
        std::unique_ptr<QObject> test(factory());
        failures += QTest::qExec(test.get(), int(rest.size()), rest.data());
    }
    if (!ran) {
        std::fprintf(stderr, "no test class named %s\n", only.c_str());
        return 2;
    }
    if (afterClasses)
        afterClasses();
    g_home = nullptr;
    return failures == 0 ? 0 : 1;
}
