#pragma once

#include "app/navigator.h"
#include "app/services/browse_session_service.h"
#include "app/theme/display_pieces.h"

#include <QDateTime>
#include <QScrollArea>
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

class RebuildGate;
class TextLabel;

enum class BrowseIcon { camera, picture, film, musicNote, downloadArrow, document, folder, genericFile, audioTrack, pdfDocument };

// By how a root's id ends (":dcim" is the camera ...); folder otherwise.
BrowseIcon iconForRoot(const QString &id);
// By the entry's media type; generic file when absent or unknown.
BrowseIcon iconForMime(const std::optional<QString> &mimeType);

// A browse icon drawn in ink.
class BrowseIconView : public QWidget {
public:
    BrowseIconView(BrowseIcon icon, int size, QWidget *parent = nullptr);
    BrowseIcon icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    BrowseIcon _icon;
    int _size;
};

// The roots of the device, one row each, in the device's order; a click opens that root.
class RootSidebar : public QScrollArea {
public:
    RootSidebar(const std::vector<BrowseEntry> &roots, const std::optional<BrowseEntry> &current,
                std::function<void(const BrowseEntry &)> onSelect, QWidget *parent = nullptr);
};

// One entry of a root: check slot, icon, name, size and age. Drawn as one widget, so that a
// folder of thousands of photos stays light; a click anywhere toggles it.
class FileRow : public ClickableRow {
public:
    static constexpr int kHeight = 40;

    FileRow(BrowseEntry entry, bool selected, std::function<void()> onToggle, QWidget *parent = nullptr);

    const BrowseEntry &entry() const { return _entry; }
    bool isSelected() const { return _selected; }
    void setSelected(bool selected);
    BrowseIcon icon() const { return _icon; }
    const QString &sizeText() const { return _size; }
    const QString &ageText() const { return _age; }

    QSize sizeHint() const override { return {200, kHeight}; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    BrowseEntry _entry;
    bool _selected;
    BrowseIcon _icon;
    QString _size;
    QString _age;
};

// "Could not connect." over the error's text, centred, muted.
class ErrorView : public QWidget {
public:
    explicit ErrorView(const QString &error, QWidget *parent = nullptr);
    // The whole text: "Could not connect.\n" + the error.
    const QString &text() const { return _text; }

private:
    QString _text;
};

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
    const std::optional<QString> &error() const { return _error; }
    const QSet<QString> &selection() const { return _selection; }

    // Lists root on the right and empties the selection.
    QCoro::Task<void> openRoot(BrowseEntry root);

private:
    QCoro::Task<void> _init();
    // Saves the selected entries of the current root, one after another, then tells the user.
    QCoro::Task<void> _saveSelected();
    // Still on the navigator's stack: a screen that left it shows nothing more.
    bool _mounted() const { return !_disposed; }
    void _dispose();
    void _rebuild();
    QWidget *_buildRightPane(QWidget *parent);
    void _toggle(FileRow *row);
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
    std::optional<QString> _error;
    QSet<QString> _selection;
    quint64 _listingGeneration = 0; // the listing that may still fill the right pane

    bool _routed = false;
    bool _disposed = false;

    QVBoxLayout *_body;
    QWidget *_content = nullptr;
    std::vector<FileRow *> _rows;
    QWidget *_titleArea;
    QPushButton *_saveButton;
    TextLabel *_progress;
    RebuildGate *_gate;
    std::shared_ptr<ActiveDownload> _watched;
    QMetaObject::Connection _watchedConnection;
};

} // namespace zuvo
