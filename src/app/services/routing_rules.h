#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace zuvo {

// One sorting rule for received files.
struct RoutingRule {
    // (MIME type as received, lower-cased file name) -> whether the file belongs here.
    std::function<bool(const std::optional<QString> &mimeType, const QString &lowerName)> matches;
    QString subdir; // one path component
};

// Picks the sub-folder of the receive root for a received file.
class RoutingEngine {
public:
    static constexpr const char *kFallbackSubdir = "Other";

    RoutingEngine();

    const std::vector<RoutingRule> &rules() const { return _rules; }

    // First matching rule's subdir, else "Other".
    QString subdirFor(const QString &name, const std::optional<QString> &mimeType) const;

    // Built once on first use.
    static const std::vector<RoutingRule> &defaultRules();
    // Whether name ends with any of extensions (case-sensitive).
    static bool hasAnyExtension(const QString &name, const QStringList &extensions);

private:
    std::vector<RoutingRule> _rules;
};

} // namespace zuvo
