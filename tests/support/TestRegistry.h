#pragma once
// Lets every test class of a folder register itself, so one executable per folder runs
// them all, or the single class that CTest names with --class.

#include <QObject>
#include <functional>

namespace TestRegistry {
using Factory = std::function<QObject *()>;
bool add(const char *name, Factory factory);
// The body of a test executable's main: a temporary HOME and XDG folders, then
// `beforeApplication`, then the application and every registered class (or the one that
// "--class Name" picks), then `afterClasses` while the temporary HOME still exists. The
// exit status is 0 when all passed.
int run(int argc, char **argv, const std::function<void()> &beforeApplication,
        const std::function<void()> &afterClasses = {});
}

#define QRVN_TEST(Class) \
    static const bool qrvn_registered_##Class = TestRegistry::add(#Class, [] { return new Class; });
