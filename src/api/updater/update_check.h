// The update check endpoint, alone in its translation unit because the other program varies it.
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeCheckUpdate: GET /auth/system/update/check and /admin/system/update/check. Always 200:
// {"currentVersion", "latestVersion", "message", "updateAvailable", "url"} when the channel's
// newest version was found (stable and beta compare with isNewerVersion, nightly by text), else
// {"currentVersion", "latestVersion": "Unknown (API Error or Rate Limited)", "message": "Could
// not fetch latest updates.", "updateAvailable": false} after a WARN line. GitHub is asked at
// the base of QV_UPDATER_API_BASE_URL (read when the handler is made). The other program asks
// once per channel, without the tag lists and without log lines, and answers 500 when GitHub
// cannot be reached.
http::HandlerFunc MakeCheckUpdate(const Deps& deps);

}  // namespace qv::api
