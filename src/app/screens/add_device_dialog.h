#pragma once

#include "app/services/discovery_service.h"
#include "app/services/known_devices.h"
#include "protocol/identity.h"

#include <QDialog>
#include <optional>
#include <qcoro/qcorotask.h>

class QLineEdit;
class QPushButton;

namespace zuvo {

class TextLabel;

// A device by its address (IP, IP:port or a host name): probed over the encrypted channel, its
// name and whole key fingerprint shown, then remembered on Add.
class AddDeviceDialog : public QDialog {
    Q_OBJECT
public:
    AddDeviceDialog(DiscoveryService &discovery, KnownDevices &known, QWidget *parent = nullptr);

    // The key fingerprint as people read it: 16 groups of 4 digits.
    static QString groupedFingerprint(const QString &full);

private:
    QCoro::Task<void> _probe();
    void _add();

    DiscoveryService &_discovery;
    KnownDevices &_known;
    QLineEdit *_address = nullptr;
    QPushButton *_probeButton = nullptr;
    QPushButton *_addButton = nullptr;
    TextLabel *_status = nullptr;
    TextLabel *_name = nullptr;
    TextLabel *_id = nullptr;
    TextLabel *_key = nullptr;
    std::optional<ProbedPeer> _found;
    TypedAddress _typed;
    bool _probing = false;
};

} // namespace zuvo
