#pragma once

#include <QSet>
#include <QString>
#include <QVariantMap>

#include <vector>

namespace zuvo::platform {

// What the share extension leaves in its container's Documents folder: one manifest per share
// in "pending", copies of streamed items in "inbox/<id>/". A manifest is outside input: its size
// is bounded, its shape checked, and nothing but the files it names is looked at.
class PendingShares {
public:
    static constexpr qint64 kMaxManifestBytes = 1 << 20;
    static constexpr qint64 kStaleAgeMs = 7LL * 24 * 60 * 60 * 1000;
    // Why a named item was left out of a batch: gone, or anything else.
    static inline const QString kLeftOutMissing = QStringLiteral("missing");
    static inline const QString kLeftOutOther = QStringLiteral("other");

    // <XDG data home>/ZuvoShare/Documents
    static QString defaultDocumentsDir();

    explicit PendingShares(QString documentsDir = defaultDocumentsDir());

    QString pendingDir() const;
    QString inboxDir() const;
    // Malformed manifests, kept for a look and never read again.
    QString rejectedDir() const;

    struct Batch {
        QString manifestPath;
        // {"files": [{"path", "name"}]}: regular files and folders that exist; and
        // when any other item was named, "leftOut": [{"name", "kind": one of kLeftOut...}].
        QVariantMap batch;
        int fileCount = 0;
        int leftOutCount = 0;

        // Nothing to send and nothing to tell.
        bool isEmpty() const { return fileCount == 0 && leftOutCount == 0; }
    };

    // The waiting manifests, oldest first, but those in `skip`. A malformed one is moved into
    // "rejected" with one log line; a file that is gone or not a regular file is left out, and
    // named under "leftOut".
    std::vector<Batch> read(const QSet<QString> &skip = {}) const;
    // A delivered manifest goes.
    void remove(const Batch &batch) const;
    // One the application refused goes where malformed ones go.
    void reject(const Batch &batch, const QString &reason) const;
    // Staged copies (and their folders) and rejected manifests older than a week go; returns
    // how many files went.
    int removeStale(qint64 nowMs) const;
    // Existing staging folders become 0700: older versions made them 0755.
    void makePrivate() const;

private:
    void _moveAside(const QString &manifestPath, const QString &reason) const;
    QString _documents;
};

} // namespace zuvo::platform
