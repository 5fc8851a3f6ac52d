#pragma once

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace zuvo {

// A step needed the connection to the phone opened again, and that failed: cause() is why.
class ConnectionNotReopened : public std::exception {
public:
    explicit ConnectionNotReopened(std::exception_ptr cause);
    const char *what() const noexcept override { return _text.c_str(); }
    std::exception_ptr cause() const { return _cause; }

private:
    std::exception_ptr _cause;
    std::string _text;
};

// What a browse operation was doing when it failed.
enum class BrowseStep {
    connect, // reaching the phone and proving its key
    list, // listing a folder, or the roots
    saveFolder, // choosing the folder under Downloads to save into
    save, // downloading one file into it
};

// How a browse operation ended when it did not give what was asked.
struct BrowseEnding {
    enum class Kind {
        unreachable, // no channel to the phone
        wrongDevice, // the key that answered is not the chosen device's
        connectionLost, // the channel broke or went silent after it was open
        listingRefused, // the phone refused or failed to list a folder
        fileRefused, // the phone refused or failed to send a file
        savingFailed, // a download could not be saved here
    };
    Kind kind = Kind::unreachable;
    QString reason; // the system's own words, for the log only
    QString sentence; // for a person; peer text in it is escaped and cut

    // Connecting failed, as opposed to something after it.
    bool couldNotConnect() const { return kind == Kind::unreachable || kind == Kind::wrongDevice; }
};

// The ending of a failed step. device and subject (the folder listed, the file saved; none for
// the roots) are shown escaped and cut.
BrowseEnding browseEnding(std::exception_ptr error, BrowseStep step, const QString &device,
                          const std::optional<QString> &subject = std::nullopt);

// For the log: "unreachable", "listing refused", ...
const char *browseEndingName(BrowseEnding::Kind kind);

} // namespace zuvo
