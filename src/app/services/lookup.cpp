/*
 * Finds the numeric address to connect to for a ".local" name without holding up the event loop.
 * systemLookup() runs getaddrinfo on a pool thread and posts the result back to the loop's thread,
 * where the waiting coroutine goes on with addresses or an exception. resolveLocalHostname() makes
 * up to four such attempts in turn, logs how each ended to stderr and falls back on the name it
 * was given.
 */
#include "app/services/lookup.h"

#include "app/text/display_text.h"

#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaObject>
#include <QThreadPool>

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace zuvo {

namespace {

void log(const QString &line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// The error travels as a value from the pool thread; systemLookup() turns it into an exception
// once back in the coroutine.
struct LookupResult {
    QStringList addresses;
    std::optional<QString> error;
};

// Blocking; runs off the loop.
LookupResult getAddresses(const QByteArray &name, LookupFamily family) {
    addrinfo hints{};
    hints.ai_family = family == LookupFamily::ipv4 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM; // one entry per address
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(name.constData(), nullptr, &hints, &list);
    LookupResult result;
    if (rc != 0) {
        // With EAI_SYSTEM the reason is in errno, so it is read before another call can overwrite
        // it.
        result.error = QString::fromLocal8Bit(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return result;
    }
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr) continue;
        const QString text = QHostAddress(ai->ai_addr).toString();
        if (!text.isEmpty()) result.addresses.append(text);
    }
    freeaddrinfo(list);
    return result;
}

QString familyName(LookupFamily family) {
    return family == LookupFamily::ipv4 ? QStringLiteral("IPv4") : QStringLiteral("any");
}

} // namespace

QCoro::Task<QStringList> systemLookup(QString name, LookupFamily family) {
    OneShot<LookupResult> done;
    const QByteArray bytes = name.toUtf8();
    QThreadPool::globalInstance()->start([done, bytes, family]() mutable {
        LookupResult result = getAddresses(bytes, family);
        // The one-shot belongs to the loop's thread: complete it there.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done, result = std::move(result)]() mutable { done.complete(std::move(result)); }, Qt::QueuedConnection);
    });
    LookupResult result = co_await done;
    if (result.error) throw std::runtime_error(result.error->toStdString());
    co_return result.addresses;
}

QCoro::Task<QString> resolveLocalHostname(QString host) { return resolveLocalHostname(std::move(host), systemLookup); }

QCoro::Task<QString> resolveLocalHostname(QString host, HostLookup lookup) {
    if (!host.endsWith(QLatin1String(".local.")) && !host.endsWith(QLatin1String(".local"))) co_return host;
    const QString bare = host.endsWith(QLatin1Char('.')) ? host.chopped(1) : host;

    // IPv4 is asked for first: this program's receiver listens on IPv4 only. For "laptop.local."
    // the second pair asks for "laptop.local"; for a host without the final dot, bare equals host
    // and the second pair asks the same again.
    const std::pair<QString, LookupFamily> attempts[] = {
        {host, LookupFamily::ipv4}, {host, LookupFamily::any}, {bare, LookupFamily::ipv4}, {bare, LookupFamily::any}};
    for (const auto &[name, family] : attempts) {
        // Both values go in with one arg() call, so a "%2" inside the name is not taken for a
        // place to fill.
        const QString label = QStringLiteral("[resolve] %1 (%2) \u2192 ").arg(displayText(name), familyName(family));
        QStringList addresses;
        std::optional<QString> error;
        // An exception becomes text here, so a failed attempt leads to the next one instead of
        // reaching the caller.
        try {
            addresses = co_await lookup(name, family);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (error) {
            log(label + *error);
        } else if (addresses.isEmpty()) {
            log(label + QStringLiteral("empty"));
        } else {
            log(label + addresses.first());
            co_return addresses.first();
        }
    }
    log(QStringLiteral("[resolve] giving up, returning original \"%1\"").arg(displayText(host)));
    co_return host;
}

} // namespace zuvo
