#pragma once
// The user's home folder: HOME when it is set and not empty, else the password
// database's entry for the real user. Never "" (which would put per-user files under "/").

#include <QString>

namespace UserHome {
QString path();
}
