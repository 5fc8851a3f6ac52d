/*
 * Turns an error met while browsing another device into a kind of ending, a technical reason and a
 * sentence for the user. browseEnding works in two stages: rethrowing the error sorts it into a
 * class and collects its texts, then the step under way decides what that class means, since one
 * class can call for different sentences. The reason keeps the text of what(), while the sentence
 * uses display forms of the names and of the phone's message.
 */
#include "app/services/browse_ending.h"

#include "app/services/device_channel.h"
#include "protocol/browse.h"
#include "app/text/display_text.h"
#include "protocol/errors.h"

#include <cstring>
#include <system_error>

namespace zuvo {

namespace {

using Kind = BrowseEnding::Kind;

// The OS's reason, lowercase ("no space left on device"); empty when the error carries none.
QString lower(QString reason) {
    // reason[0] needs a non-empty string. Only the first letter changes, as the reason continues a
    // sentence after a colon.
    if (!reason.isEmpty()) reason[0] = reason[0].toLower();
    return reason;
}

// ": reason." with a reason, else ".".
QString withReason(const QString &reason) {
    return reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + reason + QLatin1Char('.');
}

} // namespace

// The text inside an exception_ptr can only be read by rethrowing it. A null cause throws nothing,
// so _text then ends after the colon. The pointer is kept as well, for browseEnding to sort the
// cause itself.
ConnectionNotReopened::ConnectionNotReopened(std::exception_ptr cause) : _cause(std::move(cause)) {
    _text = "could not connect again: ";
    try {
        if (_cause) std::rethrow_exception(_cause);
    } catch (const std::exception &e) {
        _text += e.what();
    } catch (...) {
        _text += "unknown error";
    }
}

const char *browseEndingName(Kind kind) {
    switch (kind) {
    case Kind::unreachable: return "unreachable";
    case Kind::wrongDevice: return "wrong device";
    case Kind::connectionLost: return "connection lost";
    case Kind::listingRefused: return "listing refused";
    case Kind::fileRefused: return "file refused";
    case Kind::savingFailed: return "saving failed";
    }
    return "failed";
}

// A null error is allowed: nothing is thrown, the reason stays empty and the step alone picks the
// sentence. For ConnectionNotReopened the function calls itself with the cause and the connect
// step, so a wrong key met while reconnecting for a save ends as wrongDevice, not as savingFailed.
// The std::exception handler must stay below the specific ones, or it would take the errors
// derived from it.
BrowseEnding browseEnding(std::exception_ptr error, BrowseStep step, const QString &device,
                          const std::optional<QString> &subject) {
    const QString name = displayText(device);
    const QString thing = subject ? displayText(*subject) : QString();
    BrowseEnding ending;
    // What the error says, and what kind of error it is.
    enum class Class { wrongDevice, channel, phone, malformed, disk, closed, other } cls = Class::other;
    QString phoneText; // the phone's own words
    QString osText;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const ConnectionNotReopened &e) {
        // Whatever the step needed it for, this is a failure to connect.
        return browseEnding(e.cause(), BrowseStep::connect, device);
    } catch (const WrongDevice &e) {
        ending.reason = QString::fromUtf8(e.what());
        cls = Class::wrongDevice;
    } catch (const BrowseException &e) {
        ending.reason = QString::fromUtf8(e.what());
        // These words come from the other device, so they are put in display form and capped
        // before they join a sentence.
        phoneText = displayText(e.message(), kNameDisplayCap);
        cls = Class::phone;
    } catch (const FileSystemException &e) {
        ending.reason = QString::fromUtf8(e.what());
        osText = lower(QString::fromLocal8Bit(std::strerror(e.osError())));
        cls = Class::disk;
    } catch (const std::system_error &e) {
        ending.reason = QString::fromUtf8(e.what());
        osText = lower(QString::fromStdString(e.code().message()));
        cls = Class::disk;
    } catch (const ChannelException &e) {
        ending.reason = QString::fromUtf8(e.what());
        cls = Class::channel;
    } catch (const SocketException &e) {
        ending.reason = QString::fromUtf8(e.what());
        cls = Class::channel;
    } catch (const FormatException &e) {
        ending.reason = QString::fromUtf8(e.what());
        cls = Class::malformed;
    } catch (const TypeError &e) {
        ending.reason = QString::fromUtf8(e.what());
        cls = Class::malformed;
    } catch (const StateError &e) {
        ending.reason = QString::fromUtf8(e.what());
        cls = Class::closed;
    } catch (const std::exception &e) {
        ending.reason = QString::fromUtf8(e.what());
    } catch (...) {
        ending.reason = QStringLiteral("unknown error");
    }

    const auto end = [&](Kind kind, QString sentence) {
        ending.kind = kind;
        ending.sentence = std::move(sentence);
        return ending;
    };
    const QString lost = QStringLiteral("The connection to ") + name + QStringLiteral(" was lost.");

    switch (step) {
    case BrowseStep::connect:
        if (cls == Class::wrongDevice)
            return end(Kind::wrongDevice, QStringLiteral("The device that answered is not ") + name +
                                              QStringLiteral(": its key does not match."));
        // Any error but a wrong key, and also a null one, is told as unreachable in this step.
        return end(Kind::unreachable,
                   name + QStringLiteral(" could not be reached. Check that it is unlocked, that Zuvo "
                                         "is open on it and that both are on the same network."));
    case BrowseStep::list: {
        // A StateError counts as a lost connection here and in the save step, but not in
        // saveFolder.
        if (cls == Class::channel || cls == Class::closed) return end(Kind::connectionLost, lost);
        const QString what = subject ? thing : QStringLiteral("its folders");
        if (cls == Class::phone)
            return end(Kind::listingRefused, name + QStringLiteral(" would not list ") + what + withReason(phoneText));
        if (cls == Class::malformed)
            return end(Kind::listingRefused, name + QStringLiteral(" sent a listing of ") + what +
                                                 QStringLiteral(" that this device cannot read."));
        return end(Kind::listingRefused, name + QStringLiteral(" could not list ") + what + QLatin1Char('.'));
    }
    case BrowseStep::saveFolder:
        // Here malformed stands for names that are too long and closed for a missing Downloads
        // folder. The other classes reach the last return, where osText is filled only by a disk
        // error: "Nothing was saved: no space left on device." with a reason, "Nothing was saved."
        // without.
        if (cls == Class::malformed)
            return end(Kind::savingFailed, QStringLiteral("Nothing was saved: the names of ") + name +
                                               QStringLiteral(" and of this folder are too long for a folder name."));
        if (cls == Class::closed)
            return end(Kind::savingFailed, QStringLiteral("Nothing was saved: this computer has no Downloads folder."));
        return end(Kind::savingFailed, QStringLiteral("Nothing was saved") + withReason(osText));
    case BrowseStep::save: {
        const QString file = subject ? thing : QStringLiteral("A file");
        if (cls == Class::channel || cls == Class::closed) return end(Kind::connectionLost, lost);
        if (cls == Class::phone)
            return end(Kind::fileRefused, name + QStringLiteral(" would not send ") + file + withReason(phoneText));
        if (cls == Class::malformed)
            return end(Kind::fileRefused, name + QStringLiteral(" sent ") + file +
                                              QStringLiteral(" in a form this device cannot accept."));
        // Disk errors and those of no known class end here; only the former add a reason.
        return end(Kind::savingFailed, file + QStringLiteral(" could not be saved") + withReason(osText));
    }
    }
    // Each case above returns, so only a step value outside them gets here.
    return end(Kind::unreachable, name + QStringLiteral(" could not be reached."));
}

} // namespace zuvo
