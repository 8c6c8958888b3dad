#pragma once
// Lets every test class of a folder register itself, so one executable per folder runs
// them all, or the single class that CTest names with --class.

#include <QObject>
#include <functional>

namespace TestRegistry {
using Factory = std::function<QObject *()>;
bool add(const char *name, Factory factory);
}

#define QRVN_TEST(Class) \
    static const bool qrvn_registered_##Class = TestRegistry::add(#Class, [] { return new Class; });
