#pragma once

#include "app/services/receiver_service.h"

#include <QString>

namespace zuvo::cli {

// "offer from NAME (FINGERPRINT): N file(s), SIZE, first NAME", peer texts made printable.
QString offerLine(const IncomingRequest &request);
// The question for one offer, which it restates: "Accept N file(s), SIZE, from NAME (FINGERPRINT)? [y/N] ".
QString acceptPrompt(const IncomingRequest &request);

// Why a --accept-from value is refused; empty for a full fingerprint (64 hexadecimal digits,
// either case).
QString acceptFromProblem(const QString &value);

} // namespace zuvo::cli
