/*
 * Registers and browses for services through the Avahi daemon, with Avahi's C client driven by
 * Qt's event loop. One shared Impl holds the client, connects on first use and is the userdata of
 * client callbacks, while the group, browser and resolver callbacks get the handle or link they
 * belong to. Callbacks update that state at once, but waiting coroutines and listeners run from
 * queued calls, so they may free Avahi objects without being inside a callback. Handles refer to
 * Impl weakly, and Impl lists them by raw pointer until they are released.
 */
#include "app/platform/dns_sd_avahi.h"

#include "protocol/one_shot.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QTimer>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>
#include <tuple>

// Poll adapter: Avahi's watches and timeouts as Qt socket notifiers and timers on the loop.

struct AvahiWatch {
    int fd;
    AvahiWatchEvent last;
    AvahiWatchCallback callback;
    void *userdata;
    QSocketNotifier *read = nullptr;
    QSocketNotifier *write = nullptr;
};

struct AvahiTimeout {
    QTimer *timer;
    AvahiTimeoutCallback callback;
    void *userdata;
};

namespace zuvo::platform {
namespace {

// Depth of Avahi callbacks on the stack; objects whose signal is being delivered are deleted later.
int dispatchDepth = 0;

// Counts one callback for as long as it lives, so the depth is right again on every way out,
// nested calls included.
struct Dispatch {
    Dispatch() { ++dispatchDepth; }
    ~Dispatch() { --dispatchDepth; }
};

// Deletes object, or leaves that to the event loop while a callback runs, since object may be the
// notifier or timer whose signal is on the stack. Null is accepted.
void dispose(QObject *object) {
    if (!object) return;
    if (dispatchDepth > 0) {
        object->deleteLater();
    } else {
        delete object;
    }
}

void watchNotify(AvahiWatch *w, AvahiWatchEvent event) {
    // w may be freed inside the callback: read what is needed first.
    const AvahiWatchCallback callback = w->callback;
    void *userdata = w->userdata;
    const int fd = w->fd;
    // Set before the call, as the callback may ask for it through watchGetEvents and may free w.
    w->last = event;
    Dispatch dispatch;
    callback(w, fd, event, userdata);
}

// Makes the notifier the first time it is wanted and from then on only switches it, so a change
// made inside its own signal deletes nothing.
void setNotifier(AvahiWatch *w, QSocketNotifier *&notifier, QSocketNotifier::Type type, AvahiWatchEvent event,
                 bool on) {
    if (on && !notifier) {
        notifier = new QSocketNotifier(w->fd, type);
        QObject::connect(notifier, &QSocketNotifier::activated, [w, event] { watchNotify(w, event); });
    }
    if (notifier) notifier->setEnabled(on);
}

// Hang-up and error are watched through the read notifier, so Avahi is told AVAHI_WATCH_IN for
// them too.
void watchUpdate(AvahiWatch *w, AvahiWatchEvent events) {
    setNotifier(w, w->read, QSocketNotifier::Read, AVAHI_WATCH_IN,
                events & (AVAHI_WATCH_IN | AVAHI_WATCH_HUP | AVAHI_WATCH_ERR));
    setNotifier(w, w->write, QSocketNotifier::Write, AVAHI_WATCH_OUT, events & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback, void *userdata) {
    auto *w = new AvahiWatch{fd, AvahiWatchEvent(0), callback, userdata};
    watchUpdate(w, events);
    return w;
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w) { return w->last; }

// Notifiers are disabled before they are disposed of: deleteLater may leave one alive for a while,
// and its handler holds the w that is freed here.
void watchFree(AvahiWatch *w) {
    for (QSocketNotifier *n : {w->read, w->write}) {
        if (!n) continue;
        n->setEnabled(false);
        dispose(n);
    }
    delete w;
}

// Null tv stops the timer. Otherwise the wait is rounded up to whole milliseconds: a time 1500
// microseconds ahead gives age -1500 and (1500 + 999) / 1000 = 2 ms, where rounding down would
// fire early. A time already past gives 0, which fires on the next turn of the loop.
void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv) {
    if (!tv) {
        t->timer->stop();
        return;
    }
    const AvahiUsec age = avahi_age(tv); // negative while tv lies ahead
    const qint64 ms = age >= 0 ? 0 : (-age + 999) / 1000;
    t->timer->start(int(std::min<qint64>(ms, INT_MAX)));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata) {
    auto *t = new AvahiTimeout{new QTimer, callback, userdata};
    t->timer->setSingleShot(true);
    QObject::connect(t->timer, &QTimer::timeout, [t] {
        // Copied first, since the callback may free t; the timer itself then outlives its signal
        // through dispose.
        const AvahiTimeoutCallback cb = t->callback;
        void *userdata = t->userdata;
        Dispatch dispatch;
        cb(t, userdata);
    });
    timeoutUpdate(t, tv);
    return t;
}

void timeoutFree(AvahiTimeout *t) {
    t->timer->stop();
    dispose(t->timer);
    delete t;
}

AvahiPoll qtPoll() {
    AvahiPoll poll{};
    poll.watch_new = watchNew;
    poll.watch_update = watchUpdate;
    poll.watch_get_events = watchGetEvents;
    poll.watch_free = watchFree;
    poll.timeout_new = timeoutNew;
    poll.timeout_update = timeoutUpdate;
    poll.timeout_free = timeoutFree;
    return poll;
}

// Runs f in a later turn of the loop, never inside an Avahi callback.
void later(std::function<void()> f) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

QString text(const char *s) { return s ? QString::fromUtf8(s) : QString(); }

// Settles a wait: nothing on success, the error text on failure.
using Settle = OneShot<std::optional<QString>>;

// Completes settle from the loop. The queued call holds only settle and the error, so it still
// works once Impl or the handle is gone.
void settleLater(Settle settle, std::optional<QString> error) {
    later([settle, error]() mutable { settle.complete(std::move(error)); });
}

// Items come in the order sent; of a repeated key the first counts.
DnsSdTxtMap txtMap(AvahiStringList *txt) {
    DnsSdTxtMap map;
    for (AvahiStringList *l = txt; l; l = avahi_string_list_get_next(l)) {
        const QByteArray item(reinterpret_cast<const char *>(avahi_string_list_get_text(l)),
                              qsizetype(avahi_string_list_get_size(l)));
        // Split at the first = only: a=b=c gives key a with value b=c, and an item flag with no =
        // gives key flag with empty bytes.
        const qsizetype eq = item.indexOf('=');
        const QString key = QString::fromUtf8(eq < 0 ? item : item.left(eq));
        if (key.isEmpty()) continue; // an item without a key carries nothing
        if (!map.contains(key)) map.insert(key, eq < 0 ? QByteArray() : item.mid(eq + 1));
    }
    return map;
}

// Avahi's interface indexes are the kernel's; none stands for every interface.
std::vector<AvahiIfIndex> avahiInterfaces(const DnsSdInterfaces &on) {
    // No list means every interface, while an empty list gives an empty result and so none.
    if (!on) return {AVAHI_IF_UNSPEC};
    std::vector<AvahiIfIndex> out;
    for (const int index : *on) {
        // Drops repeats and indexes below 1, as a repeated interface would add the same service
        // twice: 2, 2, 0, 3 gives 2, 3.
        if (index > 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
    }
    return out;
}

// How many times a colliding instance name is replaced by "name (n)" before giving up.
constexpr int kMaxRenames = 50;

class AvahiRegistrationHandle;
class AvahiBrowseHandle;

} // namespace

// The state shared by DnsSdAvahi, its running tasks and, weakly, the handles. It must stay at one
// address, which Avahi holds as userdata along with the address of poll.
struct DnsSdAvahi::Impl : std::enable_shared_from_this<DnsSdAvahi::Impl> {
    AvahiPoll poll = qtPoll();
    AvahiClient *client = nullptr;
    AvahiClientState state = AVAHI_CLIENT_CONNECTING;
    std::vector<Settle> stateWaiters;
    // Not owned: registerService lists a handle, and release, which the handle's destructor calls
    // too, takes it out.
    std::set<AvahiRegistrationHandle *> registrations;
    std::set<AvahiBrowseHandle *> browses;
    // Set between a client failure and the queued dropClient, so one failure queues one drop.
    bool dropScheduled = false;
    bool closing = false;

    ~Impl();
    void ensureClient();
    QCoro::Task<void> waitUntilRunning();
    QString clientError() const {
        return text(avahi_strerror(client ? avahi_client_errno(client) : AVAHI_ERR_DISCONNECTED));
    }
    void dropClient();
    int publish(AvahiRegistrationHandle &r);
    void release(AvahiRegistrationHandle &r);
    void release(AvahiBrowseHandle &b);

    static void onClientState(AvahiClient *c, AvahiClientState state, void *userdata);
    static void onGroupState(AvahiEntryGroup *g, AvahiEntryGroupState state, void *userdata);
    static void onBrowse(AvahiServiceBrowser *, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                         const char *name, const char *type, const char *domain, AvahiLookupResultFlags,
                         void *userdata);
    static void onResolve(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char *name, const char *type, const char *domain, const char *hostName,
                          const AvahiAddress *address, uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags,
                          void *userdata);
};

namespace {

// A registration that can outlive Impl: with impl expired, destroying it touches no Avahi object,
// as the client has already freed the group.
class AvahiRegistrationHandle : public DnsSdRegistration {
public:
    AvahiRegistrationHandle(std::weak_ptr<DnsSdAvahi::Impl> impl, QString name, QString type, quint16 port,
                            DnsSdTxtList txt, std::vector<AvahiIfIndex> interfaces)
        : impl(std::move(impl)), requested(name), current(std::move(name)), type(std::move(type)), port(port),
          txt(std::move(txt)), interfaces(std::move(interfaces)) {}
    ~AvahiRegistrationHandle() override {
        if (auto i = impl.lock()) i->release(*this);
    }
    QString name() const override { return current; }

    // Counts from requested, not from current, so Lab becomes Lab (2), then Lab (3), and no
    // suffixes pile up.
    void rename() {
        ++renames;
        current = requested + QStringLiteral(" (%1)").arg(renames + 1);
    }

    std::weak_ptr<DnsSdAvahi::Impl> impl;
    AvahiEntryGroup *group = nullptr;
    // Must be declared before current: the constructor copies name into this and then moves it
    // into current.
    QString requested;
    QString current;
    QString type;
    quint16 port;
    DnsSdTxtList txt;
    std::vector<AvahiIfIndex> interfaces; // AVAHI_IF_UNSPEC alone: every one
    int renames = 0;
    std::optional<Settle> pending; // until first established or failed
};

class AvahiBrowseHandle : public DnsSdBrowse, public std::enable_shared_from_this<AvahiBrowseHandle> {
public:
    using InstanceKey = std::tuple<QString, QString, QString>; // name, type, domain

    // One appearance of an instance: on one interface, over one protocol.
    struct Link {
        AvahiBrowseHandle *owner;
        AvahiIfIndex iface;
        AvahiProtocol protocol;
        InstanceKey instance;
        // Null when Avahi could not make one; the link stays, so that its removal can still be
        // matched.
        AvahiServiceResolver *resolver = nullptr;
    };

    explicit AvahiBrowseHandle(std::weak_ptr<DnsSdAvahi::Impl> impl) : impl(std::move(impl)) {}
    ~AvahiBrowseHandle() override {
        if (auto i = impl.lock()) i->release(*this);
    }

    Link *findLink(AvahiIfIndex iface, AvahiProtocol protocol, const InstanceKey &instance) {
        for (auto &l : links) {
            if (l->iface == iface && l->protocol == protocol && l->instance == instance) return l.get();
        }
        return nullptr;
    }

    // Queues the event, so listeners run outside Avahi's callbacks and in the order the events
    // came. The queued call holds the browse weakly and looks at stopped again, so that nothing
    // arrives after stopBrowse even if it was queued before.
    void deliverLater(DnsSdService service, DnsSdEvent event) {
        later([self = weak_from_this(), service = std::move(service), event] {
            auto b = self.lock();
            if (b && !b->stopped) b->_deliver(service, event);
        });
    }

    std::weak_ptr<DnsSdAvahi::Impl> impl;
    std::vector<AvahiServiceBrowser *> browsers; // one per interface
    // Held by pointer because each resolver keeps the address of its link, which must not move as
    // the vector grows.
    std::vector<std::unique_ptr<Link>> links;
    std::map<InstanceKey, DnsSdService> found; // what was last reported found, per instance
    bool stopped = false;
};

} // namespace

// closing goes up first, so callbacks out of avahi_client_free return early. Waits are settled
// with an error so that no coroutine stays suspended, and the handles lose their Avahi pointers in
// dropClient.
DnsSdAvahi::Impl::~Impl() {
    closing = true;
    for (Settle &w : stateWaiters) settleLater(w, QStringLiteral("the DNS-SD service was closed"));
    for (AvahiRegistrationHandle *r : registrations) {
        if (r->pending)
            settleLater(*std::exchange(r->pending, std::nullopt), QStringLiteral("the DNS-SD service was closed"));
    }
    if (client) dropClient();
}

// Connects if there is no client yet and throws when that fails, leaving client null so that the
// next call tries again.
void DnsSdAvahi::Impl::ensureClient() {
    if (client) return;
    int error = 0;
    state = AVAHI_CLIENT_CONNECTING;
    AvahiClient *c = avahi_client_new(&poll, AvahiClientFlags(0), &Impl::onClientState, this, &error);
    if (!c) {
        const QString message = QStringLiteral("cannot reach the Avahi daemon: ") + text(avahi_strerror(error));
        if (error == AVAHI_ERR_NO_DAEMON || error == AVAHI_ERR_DBUS_ERROR) throw DnsSdUnavailableException(message);
        throw DnsSdException(message);
    }
    client = c;
    // The callback may have run inside avahi_client_new, when client was still null, so the state
    // is read again here.
    state = avahi_client_get_state(c);
}

// Loops because a settled wait resumes in a later turn, by which time the client may have changed
// state or been dropped; each pass connects if needed and looks at the state afresh. Throws when
// the client has failed.
QCoro::Task<void> DnsSdAvahi::Impl::waitUntilRunning() {
    for (;;) {
        ensureClient();
        if (state == AVAHI_CLIENT_S_RUNNING) co_return;
        if (state == AVAHI_CLIENT_FAILURE) throw DnsSdException(clientError());
        Settle waiter;
        stateWaiters.push_back(waiter);
        if (auto error = co_await waiter) throw DnsSdException(*error);
    }
}

// Lets go of a client whose daemon has gone; handles become inert, the next call reconnects.
void DnsSdAvahi::Impl::dropClient() {
    dropScheduled = false;
    if (!client) return;
    // These objects belong to the client and are freed with it below, so each handle must forget
    // its pointers first, or a later release would free them again.
    for (AvahiRegistrationHandle *r : registrations) r->group = nullptr;
    for (AvahiBrowseHandle *b : browses) {
        b->browsers.clear();
        b->links.clear();
        b->found.clear();
    }
    AvahiClient *c = std::exchange(client, nullptr);
    avahi_client_free(c); // frees its groups, browsers and resolvers
}

// Adds the service to r's group on each interface and commits it. The group must be empty on
// entry, or the service would be added twice. A name taken on this host is replaced and all
// interfaces are added again, so they share one name. Returns a negative Avahi error, also when
// the renames run out; a failed add is not committed.
int DnsSdAvahi::Impl::publish(AvahiRegistrationHandle &r) {
    AvahiStringList *txt = nullptr;
    for (const auto &[key, value] : r.txt) {
        txt = avahi_string_list_add_pair_arbitrary(
            txt, key.toUtf8().constData(), reinterpret_cast<const uint8_t *>(value.constData()), size_t(value.size()));
    }
    int rc = 0;
    for (;;) {
        for (const AvahiIfIndex iface : r.interfaces) {
            rc = avahi_entry_group_add_service_strlst(r.group, iface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      r.current.toUtf8().constData(), r.type.toUtf8().constData(),
                                                      nullptr, nullptr, r.port, txt);
            if (rc < 0) break;
        }
        if (rc != AVAHI_ERR_COLLISION || r.renames >= kMaxRenames) break;
        avahi_entry_group_reset(r.group); // what was added under the old name goes
        r.rename(); // another local service holds the name
    }
    avahi_string_list_free(txt);
    if (rc >= 0) rc = avahi_entry_group_commit(r.group);
    return rc;
}

// Can be called twice, by withdraw and again by the destructor: the second call finds nothing to
// erase and no group.
void DnsSdAvahi::Impl::release(AvahiRegistrationHandle &r) {
    registrations.erase(&r);
    if (r.group && client) avahi_entry_group_free(r.group);
    r.group = nullptr;
}

// Frees resolvers before the links, whose addresses they hold, and sets stopped so that queued
// events are dropped. Without a client, dropClient has already cleared the pointers. A second call
// finds the lists empty.
void DnsSdAvahi::Impl::release(AvahiBrowseHandle &b) {
    browses.erase(&b);
    b.stopped = true;
    if (client) {
        for (auto &l : b.links) {
            if (l->resolver) avahi_service_resolver_free(l->resolver);
        }
        for (AvahiServiceBrowser *browser : b.browsers) avahi_service_browser_free(browser);
    }
    b.links.clear();
    b.found.clear();
    b.browsers.clear();
}

void DnsSdAvahi::Impl::onClientState(AvahiClient *c, AvahiClientState s, void *userdata) {
    auto *self = static_cast<Impl *>(userdata);
    if (self->closing) return;
    self->state = s;
    if (!self->client || c != self->client) return; // still inside avahi_client_new
    switch (s) {
    case AVAHI_CLIENT_S_RUNNING:
        // Groups reset by a host name change are published again.
        for (AvahiRegistrationHandle *r : self->registrations) {
            // A group that still has its entries is left alone, as publishing it again would add
            // the service twice.
            if (r->group && avahi_entry_group_is_empty(r->group)) {
                if (int rc = self->publish(*r); rc < 0 && r->pending)
                    settleLater(*std::exchange(r->pending, std::nullopt), text(avahi_strerror(rc)));
            }
        }
        for (Settle &w : std::exchange(self->stateWaiters, {})) settleLater(w, std::nullopt);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name is in question, so the records that rest on it are taken back. The emptied
        // groups are what RUNNING publishes again.
        for (AvahiRegistrationHandle *r : self->registrations) {
            if (r->group) avahi_entry_group_reset(r->group);
        }
        break;
    case AVAHI_CLIENT_FAILURE: {
        const QString error = text(avahi_strerror(avahi_client_errno(c)));
        for (Settle &w : std::exchange(self->stateWaiters, {})) settleLater(w, error);
        for (AvahiRegistrationHandle *r : self->registrations) {
            if (r->pending) settleLater(*std::exchange(r->pending, std::nullopt), error);
        }
        if (!self->dropScheduled) {
            self->dropScheduled = true;
            // The client cannot be freed inside its own callback.
            later([weak = self->weak_from_this(), c] {
                auto impl = weak.lock();
                // Skipped if the client was dropped or replaced in the meantime.
                if (impl && impl->client == c && impl->dropScheduled) impl->dropClient();
            });
        }
        break;
    }
    case AVAHI_CLIENT_CONNECTING: break;
    }
}

void DnsSdAvahi::Impl::onGroupState(AvahiEntryGroup *g, AvahiEntryGroupState s, void *userdata) {
    auto *r = static_cast<AvahiRegistrationHandle *>(userdata);
    auto impl = r->impl.lock();
    // r->group is still null while avahi_entry_group_new runs, and null again once the client is
    // dropped; states reported then are ignored.
    if (!impl || impl->closing || r->group != g) return;
    switch (s) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // Taken out before it is settled, so a group established again after a host name change
        // does not complete the wait twice.
        if (r->pending) settleLater(*std::exchange(r->pending, std::nullopt), std::nullopt);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host announces the name: take the next one.
        int rc = AVAHI_ERR_COLLISION;
        // The count is shared with publish and kept for the life of the registration, so 50
        // renames is the limit for local and remote collisions together, the last name ending in
        // (51).
        if (r->renames < kMaxRenames) {
            r->rename();
            avahi_entry_group_reset(g);
            rc = impl->publish(*r);
        }
        if (rc < 0 && r->pending) settleLater(*std::exchange(r->pending, std::nullopt), text(avahi_strerror(rc)));
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        if (r->pending) settleLater(*std::exchange(r->pending, std::nullopt), impl->clientError());
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING: break;
    }
}

void DnsSdAvahi::Impl::onBrowse(AvahiServiceBrowser *, AvahiIfIndex iface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                AvahiLookupResultFlags, void *userdata) {
    auto *b = static_cast<AvahiBrowseHandle *>(userdata);
    auto impl = b->impl.lock();
    if (!impl || impl->closing || b->stopped || !impl->client) return;
    const AvahiBrowseHandle::InstanceKey instance{text(name), text(type), text(domain)};
    switch (event) {
    case AVAHI_BROWSER_NEW: {
        if (b->findLink(iface, protocol, instance)) return;
        auto link = std::make_unique<AvahiBrowseHandle::Link>(AvahiBrowseHandle::Link{b, iface, protocol, instance});
        // Looks up IPv4 addresses whatever protocol the instance was seen over. The resolver stays
        // open until the link goes, so later changes to the record reach onResolve too.
        link->resolver = avahi_service_resolver_new(impl->client, iface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                                    AvahiLookupFlags(0), &Impl::onResolve, link.get());
        b->links.push_back(std::move(link));
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        AvahiBrowseHandle::Link *link = b->findLink(iface, protocol, instance);
        if (!link) return;
        if (link->resolver) avahi_service_resolver_free(link->resolver);
        // instance is a local copy, so it can still be used once the link is gone.
        std::erase_if(b->links, [link](const auto &l) { return l.get() == link; });
        // Seen over two protocols on one interface, an instance has two links: removing the first
        // reports nothing, and removing the second reports it lost.
        const bool elsewhere =
            std::any_of(b->links.begin(), b->links.end(), [&](const auto &l) { return l->instance == instance; });
        if (elsewhere) return;
        auto it = b->found.find(instance);
        // Not reported found so far, so no lost event is due.
        if (it == b->found.end()) return;
        DnsSdService gone = std::move(it->second);
        b->found.erase(it);
        b->deliverLater(std::move(gone), DnsSdEvent::lost);
        break;
    }
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
    case AVAHI_BROWSER_FAILURE: break;
    }
}

void DnsSdAvahi::Impl::onResolve(AvahiServiceResolver *, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                 const char *name, const char *type, const char *domain, const char *hostName,
                                 const AvahiAddress *address, uint16_t port, AvahiStringList *txt,
                                 AvahiLookupResultFlags, void *userdata) {
    auto *link = static_cast<AvahiBrowseHandle::Link *>(userdata);
    AvahiBrowseHandle *b = link->owner;
    auto impl = b->impl.lock();
    if (!impl || impl->closing || b->stopped) return;
    if (event != AVAHI_RESOLVER_FOUND || !hostName) return; // a failed resolution reports nothing

    DnsSdService service;
    service.name = text(name);
    service.type = text(type);
    service.domain = text(domain);
    service.host = text(hostName);
    service.port = port;
    if (address && address->proto == AVAHI_PROTO_INET) {
        char buffer[AVAHI_ADDRESS_STR_MAX];
        service.addresses.append(text(avahi_address_snprint(buffer, sizeof buffer, address)));
    }
    service.txt = txtMap(txt);

    auto it = b->found.find(link->instance);
    if (it != b->found.end()) {
        // Seen on another link or re-resolved: report only a change.
        const DnsSdService &known = it->second;
        // Addresses are not compared, so an instance that resolves to a different address on a
        // second interface is reported once, with the address from the first.
        if (known.host == service.host && known.port == service.port && known.txt == service.txt) return;
    }
    b->found[link->instance] = service;
    b->deliverLater(std::move(service), DnsSdEvent::found);
}

DnsSdAvahi::DnsSdAvahi() : _impl(std::make_shared<Impl>()) {}

DnsSdAvahi::~DnsSdAvahi() = default;

QCoro::Task<std::shared_ptr<DnsSdRegistration>> DnsSdAvahi::registerService(QString instanceName, QString type,
                                                                            quint16 port, DnsSdTxtList txt,
                                                                            DnsSdInterfaces on) {
    auto impl = _impl; // outlives this object while the task runs
    co_await impl->waitUntilRunning();
    auto r = std::make_shared<AvahiRegistrationHandle>(impl, std::move(instanceName), std::move(type), port,
                                                       std::move(txt), avahiInterfaces(on));
    // The handle's destructor releases it, so a throw below also takes it off the list and frees
    // its group.
    impl->registrations.insert(r.get());
    if (r->interfaces.empty()) co_return r; // announced nowhere
    r->group = avahi_entry_group_new(impl->client, &Impl::onGroupState, r.get());
    if (!r->group) throw DnsSdException(impl->clientError());
    Settle settled;
    // Set before publish, since the group may change state during the commit.
    r->pending = settled;
    if (int rc = impl->publish(*r); rc < 0) throw DnsSdException(text(avahi_strerror(rc)));
    // Settled by onGroupState once established or failed, by a client failure, or by a failed
    // publish after a host name change.
    if (auto error = co_await settled) throw DnsSdException(*error);
    co_return r;
}

QCoro::Task<void> DnsSdAvahi::withdraw(std::shared_ptr<DnsSdRegistration> registration) {
    auto r = std::dynamic_pointer_cast<AvahiRegistrationHandle>(registration);
    if (!r) co_return;
    if (auto impl = r->impl.lock()) impl->release(*r);
}

QCoro::Task<std::shared_ptr<DnsSdBrowse>> DnsSdAvahi::browse(QString type, DnsSdInterfaces on) {
    auto impl = _impl;
    // Unlike registerService, this does not wait for the client to run, as browsing publishes
    // nothing under the host name.
    impl->ensureClient();
    if (impl->state == AVAHI_CLIENT_FAILURE) throw DnsSdException(impl->clientError());
    auto b = std::make_shared<AvahiBrowseHandle>(impl);
    impl->browses.insert(b.get()); // released with the handle, on failure too
    // An empty list makes no browser and gives a browse that reports nothing. If one browser
    // fails, the destructor of b frees those made before it.
    for (const AvahiIfIndex iface : avahiInterfaces(on)) {
        AvahiServiceBrowser *browser =
            avahi_service_browser_new(impl->client, iface, AVAHI_PROTO_UNSPEC, type.toUtf8().constData(), nullptr,
                                      AvahiLookupFlags(0), &Impl::onBrowse, b.get());
        if (!browser) throw DnsSdException(impl->clientError());
        b->browsers.push_back(browser);
    }
    co_return b;
}

QCoro::Task<void> DnsSdAvahi::stopBrowse(std::shared_ptr<DnsSdBrowse> browse) {
    auto b = std::dynamic_pointer_cast<AvahiBrowseHandle>(browse);
    if (!b) co_return;
    if (auto impl = b->impl.lock()) {
        impl->release(*b);
    } else {
        // Impl has gone, and its client with it; only events still queued have to be held back.
        b->stopped = true;
    }
}

} // namespace zuvo::platform
