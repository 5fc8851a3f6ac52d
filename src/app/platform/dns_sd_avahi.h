#pragma once

#include "app/platform/dns_sd.h"

#include <memory>

namespace zuvo::platform {

// DnsSd over the Avahi daemon (D-Bus), driven from the Qt event loop. The client connects on
// first use; when the daemon goes away, the next call connects anew.
class DnsSdAvahi : public DnsSd {
public:
    DnsSdAvahi();
    // Frees the client; handles still held become inert.
    ~DnsSdAvahi() override;
    DnsSdAvahi(const DnsSdAvahi &) = delete;
    DnsSdAvahi &operator=(const DnsSdAvahi &) = delete;

    QCoro::Task<std::shared_ptr<DnsSdRegistration>> registerService(QString instanceName, QString type, quint16 port,
                                                                    DnsSdTxtList txt, DnsSdInterfaces on) override;
    QCoro::Task<void> withdraw(std::shared_ptr<DnsSdRegistration> registration) override;
    QCoro::Task<std::shared_ptr<DnsSdBrowse>> browse(QString type, DnsSdInterfaces on) override;
    QCoro::Task<void> stopBrowse(std::shared_ptr<DnsSdBrowse> browse) override;

    struct Impl;

private:
    std::shared_ptr<Impl> _impl;
};

} // namespace zuvo::platform
