#pragma once

#include <QString>
#include <optional>

namespace zuvo::platform {

// The option that starts zuvo without its window: it listens and shows its status icon.
inline constexpr const char *kHiddenOption = "--hidden";

// <XDG config home>/autostart/zuvo.desktop, or configHome/autostart/zuvo.desktop when given.
QString autostartEntryPath(const QString &configHome = {});

// Why program cannot be named in an entry (a line break or another control character in its
// path); none when it can.
std::optional<QString> autostartRefusal(const QString &program);
// The entry that starts program hidden at login; program passes autostartRefusal.
QString autostartEntry(const QString &program);

// Writes the entry (replacing one of ours); the reason when that failed or was refused, and
// then nothing is written.
std::optional<QString> writeAutostartEntry(const QString &program, const QString &configHome = {});
// Removes it; the reason when it stays.
std::optional<QString> removeAutostartEntry(const QString &configHome = {});

} // namespace zuvo::platform
