/*
 * Replaces the DNS-SD service in tests, so that registering and browsing run without a network.
 * Register and browse log the call, wait at their gate if one is set, then fail or return a handle
 * as the public fields direct. Withdraw and stopBrowse mark the handle and leave it in its list,
 * so a test can still inspect it afterwards.
 */
#pragma once

#include "app/platform/dns_sd.h"
#include "protocol/one_shot.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuvo::test {

// In-memory DnsSd: records what is asked of it, fails on request, and lets a test deliver
// browse notifications by hand.
class FakeDnsSd : public platform::DnsSd {
public:
    class Registration : public platform::DnsSdRegistration {
    public:
        QString name() const override { return instanceName; }
        QString instanceName;
        QString type;
        quint16 port = 0;
        platform::DnsSdTxtList txt;
        platform::DnsSdInterfaces on;
        bool withdrawn = false;
    };

    class Browse : public platform::DnsSdBrowse {
    public:
        // Notifications after the stop are dropped, so a test may call this at any time.
        void notify(const platform::DnsSdService &service, platform::DnsSdEvent event) {
            if (!stopped) _deliver(service, event);
        }
        QString type;
        platform::DnsSdInterfaces on;
        bool stopped = false;
    };

    // Failures to report; the text becomes the exception's what().
    std::optional<std::string> registerError;
    std::optional<std::string> browseError;
    // Browse then succeeds with a null handle, and nothing is added to browses.
    bool browseYieldsNothing = false;
    // Covers both withdraw and stopBrowse.
    bool stopFails = false;
    // While set, register and browse wait for it before answering.
    std::optional<OneShot<>> registerGate;
    std::optional<OneShot<>> browseGate;

    std::vector<std::shared_ptr<Registration>> registrations; // every one made
    std::vector<std::shared_ptr<Browse>> browses; // every one made
    std::vector<QString> calls; // "register", "withdraw", "browse", "stopBrowse"

    QCoro::Task<std::shared_ptr<platform::DnsSdRegistration>>
    registerService(QString instanceName, QString type, quint16 port, platform::DnsSdTxtList txt,
                    platform::DnsSdInterfaces on) override {
        // Logged ahead of the gate, so a test can see that the call has arrived while it is still
        // held.
        calls.push_back(QStringLiteral("register"));
        // Awaits a copy kept in the coroutine frame, so the test may reset or replace registerGate
        // in the meantime.
        if (auto gate = registerGate) co_await *gate;
        // Looked at after the gate, so a test can decide on failure while the call waits.
        if (registerError) throw platform::DnsSdException(QString::fromStdString(*registerError));
        auto r = std::make_shared<Registration>();
        r->instanceName = std::move(instanceName);
        r->type = std::move(type);
        r->port = port;
        r->txt = std::move(txt);
        r->on = std::move(on);
        registrations.push_back(r);
        co_return r;
    }

    QCoro::Task<void> withdraw(std::shared_ptr<platform::DnsSdRegistration> registration) override {
        calls.push_back(QStringLiteral("withdraw"));
        // Marked before the failure below, so a withdraw that throws still lowers
        // liveRegistrations(). A handle of another type, or a null one, is ignored.
        if (auto r = std::dynamic_pointer_cast<Registration>(registration)) r->withdrawn = true;
        if (stopFails) throw std::runtime_error("withdraw failed");
        co_return;
    }

    QCoro::Task<std::shared_ptr<platform::DnsSdBrowse>> browse(QString type, platform::DnsSdInterfaces on) override {
        calls.push_back(QStringLiteral("browse"));
        if (auto gate = browseGate) co_await *gate;
        // Takes precedence over browseYieldsNothing when both are set.
        if (browseError) throw platform::DnsSdException(QString::fromStdString(*browseError));
        if (browseYieldsNothing) co_return std::shared_ptr<platform::DnsSdBrowse>();
        auto b = std::make_shared<Browse>();
        b->type = std::move(type);
        b->on = std::move(on);
        browses.push_back(b);
        co_return b;
    }

    QCoro::Task<void> stopBrowse(std::shared_ptr<platform::DnsSdBrowse> browse) override {
        calls.push_back(QStringLiteral("stopBrowse"));
        // As in withdraw, the mark is set even when the call then throws, and notify() delivers
        // nothing more.
        if (auto b = std::dynamic_pointer_cast<Browse>(browse)) b->stopped = true;
        if (stopFails) throw std::runtime_error("stop failed");
        co_return;
    }

    int liveRegistrations() const {
        int n = 0;
        for (const auto &r : registrations) n += r->withdrawn ? 0 : 1;
        return n;
    }
    int liveBrowses() const {
        int n = 0;
        for (const auto &b : browses) n += b->stopped ? 0 : 1;
        return n;
    }
    // The browse that is still running; fails the test when there is not exactly one.
    Browse &browse() {
        Browse *live = nullptr;
        int n = 0;
        for (const auto &b : browses) {
            if (!b->stopped) {
                live = b.get();
                ++n;
            }
        }
        // With none running, live would be null; with several, it would be just the last one made.
        // The returned reference stays valid after a stop because browses keeps its share of the
        // object.
        if (n != 1) throw std::logic_error("expected exactly one running browse");
        return *live;
    }
};

} // namespace zuvo::test
