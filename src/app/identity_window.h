#pragma once

#include "app/services/startup.h"

class QWidget;

namespace zuvo {

// The first window: who this device is, and how it encrypts.
QWidget *buildIdentityWindow(const Startup &startup);

} // namespace zuvo
