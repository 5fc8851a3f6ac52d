/*
 * Turns rtnetlink messages into one delayed signal. The constructor opens and binds a non-blocking
 * socket and hands it to a notifier; whenever the socket is readable, _read() drains it and, on
 * relevant news, starts the single-shot timer _quiet, whose timeout is changed(). If the socket or
 * the bind fails, _fd stays or becomes -1, no notifier is made and the timer never starts.
 */
#include "app/platform/interface_watcher.h"

#include <QSocketNotifier>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zuvo::platform {

InterfaceWatcher::InterfaceWatcher(QObject *parent, int quietMs) : QObject(parent) {
    _quiet.setSingleShot(true);
    _quiet.setInterval(quietMs);
    connect(&_quiet, &QTimer::timeout, this, &InterfaceWatcher::changed);
    _fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (_fd < 0) {
        std::fprintf(stderr, "[interfaces] cannot follow interface changes: %s\n", std::strerror(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (::bind(_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "[interfaces] cannot follow interface changes: %s\n", std::strerror(errno));
        ::close(_fd);
        // Back to -1, so that watching() says false and the destructor does not close the same
        // number twice.
        _fd = -1;
        return;
    }
    _notifier = new QSocketNotifier(_fd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { _read(); });
}

InterfaceWatcher::~InterfaceWatcher() {
    // Deleted by hand before the close: as a child it would go only after this body, still
    // watching a number that may by then belong to another file.
    delete _notifier;
    if (_fd >= 0) ::close(_fd);
}

void InterfaceWatcher::_read() {
    // Only the kernel may speak here; what it says is read whole and only its kinds matter.
    alignas(nlmsghdr) char buffer[16384];
    bool news = false;
    // Bounded, so that a flood of messages cannot hold the event loop; what is left keeps the
    // socket readable and the notifier fires again.
    for (int round = 0; round < 64; ++round) {
        sockaddr_nl from{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(_fd, &message, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Overrun: some news was lost, so something changed.
            if (errno == ENOBUFS) news = true;
            break;
        }
        if (got == 0) break;
        if (from.nl_pid != 0) continue; // not the kernel's
        if (message.msg_flags & MSG_TRUNC) {
            news = true; // too long to read whole: something changed all the same
            continue;
        }
        int left = int(got);
        for (const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
            case RTM_NEWADDR:
            case RTM_DELADDR: news = true; break;
            default: break;
            }
        }
    }
    // With 1000 ms of quiet, news at 0, 400 and 900 ms gives one changed() at about 1900 ms.
    if (news) _quiet.start(); // begun again at each piece of news
}

} // namespace zuvo::platform
