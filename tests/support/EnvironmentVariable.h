#pragma once
// Gives a test a variable of the process environment to set or unset, and puts back
// what it was (unset included) when it goes out of scope.

#include <QByteArray>
#include <QtGlobal>

class EnvironmentVariable
{
public:
    explicit EnvironmentVariable(const char *name) : m_name(name), m_old(qgetenv(name)) {}
    ~EnvironmentVariable()
    {
        if (m_old.isNull())
            qunsetenv(m_name);
        else
            qputenv(m_name, m_old);
    }
    EnvironmentVariable(const EnvironmentVariable &) = delete;
    EnvironmentVariable &operator=(const EnvironmentVariable &) = delete;

    void set(const QByteArray &value) { qputenv(m_name, value); }
    void unset() { qunsetenv(m_name); }

private:
    const char *const m_name;
    const QByteArray m_old;
};
