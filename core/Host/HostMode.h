#pragma once
// Whether this process is the windowless host: set once by the host entry before any
// project opens; read anywhere.

namespace HostMode {
bool isActive();
void setActive(bool active);
}
