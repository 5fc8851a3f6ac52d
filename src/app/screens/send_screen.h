#pragma once

#include "app/screens/navigator.h"
#include "app/screens/transfer_screen.h"
#include "app/services/discovery_service.h"
#include "app/services/transfer_service.h"

#include <QTimer>

#include <optional>
#include <vector>

class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace zuvo {

// Picks one nearby device for a batch and starts it; the transfer screen then takes its place.
class SendScreen : public Screen {
    Q_OBJECT
public:
    static constexpr int kSearchMs = 30'000;

    SendScreen(Navigator &navigator, std::vector<OutboundFile> files, DiscoveryService &discovery,
               TransferService &transfer, HomeCallback onHome = std::nullopt, QWidget *parent = nullptr);
    // A text instead of files: shown (its first lines) in a box where it may still be typed
    // or changed; Send wants a device and some text.
    SendScreen(Navigator &navigator, QString text, DiscoveryService &discovery, TransferService &transfer,
               HomeCallback onHome = std::nullopt, QWidget *parent = nullptr);

    static QString titleFor(size_t count);
    std::optional<QString> selectedFingerprint() const {
        return _selected ? std::optional<QString>(_selected->fingerprint) : std::nullopt;
    }
    // The remembered device chosen while it is not listed (its full fingerprint): Send then
    // waits for it.
    const std::optional<QString> &selectedAway() const { return _selectedAway; }
    bool isSearching() const { return _searching; }
    // The search timer's end, as when it fires.
    void endSearch();

private:
    SendScreen(Navigator &navigator, std::vector<OutboundFile> files, std::optional<QString> text,
               DiscoveryService &discovery, TransferService &transfer, HomeCallback onHome, QWidget *parent);
    void _rebuild();
    bool _ready() const;
    void _select(const DiscoveredDevice &device);
    void _selectAway(const QString &fullFingerprint);
    // Remembered devices that could be waited for and are not listed now, newest first.
    std::vector<KnownDevice> _away() const;
    void _send();

    Navigator &_navigator;
    std::vector<OutboundFile> _files;
    QPlainTextEdit *_text = nullptr; // a text's box; none for files
    DiscoveryService &_discovery;
    TransferService &_transfer;
    HomeCallback _onHome;

    // The entry itself: two entries may share an 8-digit fingerprint.
    std::optional<DiscoveredDevice> _selected;
    std::optional<QString> _selectedAway;
    bool _searching = true;
    QTimer _searchTimer;

    QVBoxLayout *_devices;
    QPushButton *_sendButton;
};

} // namespace zuvo
