#pragma once

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>

namespace zuvo {

enum class LookupFamily { ipv4, any };

// One system name look-up: the numeric addresses of name, in the resolver's order.
// Throws std::runtime_error with the resolver's error text.
using HostLookup = std::function<QCoro::Task<QStringList>(QString name, LookupFamily family)>;

// getaddrinfo on a pool thread; the loop goes on meanwhile.
QCoro::Task<QStringList> systemLookup(QString name, LookupFamily family);

// What to connect to for host: for a ".local" or ".local." name the first address the system
// resolver gives, else host unchanged. Never fails.
QCoro::Task<QString> resolveLocalHostname(QString host);
QCoro::Task<QString> resolveLocalHostname(QString host, HostLookup lookup);

} // namespace zuvo
