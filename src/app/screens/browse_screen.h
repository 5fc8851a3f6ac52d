#pragma once

#include "app/screens/navigator.h"
#include "app/services/browse_session_service.h"

#include <QSet>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace zuvo {

class BrowseFileRow;
class RebuildGate;
class TextLabel;

// The folders of a phone attached by USB: its roots beside the entries of one root, a selection,
// and saving the selected entries under Downloads/Zuvo. Owns the session and closes it when
// the screen leaves the navigator.
class BrowseScreen : public Screen {
    Q_OBJECT
public:
    BrowseScreen(Navigator &navigator, std::unique_ptr<BrowseSessionService> session, DiscoveredDevice device,
                 QWidget *parent = nullptr);
    ~BrowseScreen() override;

    BrowseSessionService &session() { return *_session; }
    bool isConnecting() const { return _connecting; }
    const std::optional<std::vector<BrowseEntry>> &roots() const { return _roots; }
    const std::optional<BrowseEntry> &currentRoot() const { return _currentRoot; }
    const std::optional<std::vector<BrowseEntry>> &entries() const { return _entries; }
    bool isListing() const { return _listing; }
    const std::optional<BrowseEnding> &error() const { return _error; }
    const QSet<QString> &selection() const { return _selection; }

    // Lists root on the right and empties the selection.
    QCoro::Task<void> openRoot(BrowseEntry root);

private:
    QCoro::Task<void> _init();
    // Shows ending where the listing goes; a failed or lost connection with Retry, which
    // clears it and runs again.
    void _showError(BrowseEnding ending, std::function<void()> again);
    // Saves the selected entries of the current root, one after another, then tells the user.
    QCoro::Task<void> _saveSelected();
    // Still on the navigator's stack: a screen that left it shows nothing more.
    bool _mounted() const { return !_disposed; }
    void _dispose();
    void _rebuild();
    QWidget *_buildRightPane(QWidget *parent);
    void _toggle(BrowseFileRow *row);
    void _syncSelection();
    void _watchDownload();
    void _rebuildTitle();

    Navigator &_navigator;
    std::unique_ptr<BrowseSessionService> _session;
    DiscoveredDevice _device;

    bool _connecting = true;
    std::optional<std::vector<BrowseEntry>> _roots;
    std::optional<BrowseEntry> _currentRoot;
    std::optional<std::vector<BrowseEntry>> _entries;
    bool _listing = false;
    std::optional<BrowseEnding> _error;
    std::function<void()> _retry; // what the error view's Retry does again; none: no Retry
    QSet<QString> _selection;
    quint64 _listingGeneration = 0; // the listing that may still fill the right pane

    bool _routed = false;
    bool _disposed = false;

    QVBoxLayout *_body;
    QWidget *_content = nullptr;
    std::vector<BrowseFileRow *> _rows;
    QWidget *_titleArea;
    QPushButton *_saveButton;
    TextLabel *_progress;
    RebuildGate *_gate;
    std::shared_ptr<ActiveDownload> _watched;
    QMetaObject::Connection _watchedConnection;
};

} // namespace zuvo
