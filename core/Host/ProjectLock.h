#pragma once
// Names the lock file of one project, so one project never runs its agents in two
// processes: "<configDir>/locks/<name>-<hash>.lock".

#include <QString>

namespace ProjectLock {
// `projectKey` is the project's folder path or remote identity. The name is its last
// component (40 characters at most, anything outside [A-Za-z0-9._-] as "_"); the hash
// is the first 8 bytes of SHA-256 of the key, so two folders both named "app" differ.
QString path(const QString &projectKey, const QString &configDir);
QString fileName(const QString &projectKey);
}
