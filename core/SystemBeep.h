#pragma once
// The desktop's beep for a refused action (a second upload into a busy terminal, a host
// worktree without a session), with one seam where tests count the beeps instead.

#include <functional>

namespace SystemBeep {
void play();
// What play() does instead of the real beep; none restores the beep.
void setForTesting(std::function<void()> hook);
}
