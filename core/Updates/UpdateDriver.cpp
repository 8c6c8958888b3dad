/*
 * Anchors the virtual destructors of both abstract updater interfaces out of line.
 */
#include "Updates/UpdateDriver.h"

UpdateDriverDelegate::~UpdateDriverDelegate() = default;
UpdateDriver::~UpdateDriver() = default;
