#pragma once

#include <QString>

namespace zuvo::platform {

// The per-user application support directory (XDG data home + "/Zuvo").
QString applicationSupportDir();
// The user's Downloads directory (XDG user dirs).
QString downloadsDir();

} // namespace zuvo::platform
