// A monitor shared ahead of the recording that will use it: the program
// learns which monitor the desktop shares (to put its area overlay there)
// before the capture device opens, and the device's screen source takes
// this session over instead of asking the desktop a second time. At most
// one session waits at a time.
//
// Thread contract: any thread; ShareScreenAhead blocks as
// TPortalSession::Open does (the desktop's chooser, unless the restore token
// answers it).
#pragma once

#include <memory>

#include "platform/portal/PortalSession.h"

// Opens and starts a session for ARequest and keeps it for the next screen
// source; a session still waiting is ended first. Fails as
// TPortalSession::Open.
TPlatformResult ShareScreenAhead(const TPortalRequest& ARequest, TPortalStream& AStream);

// Ends the waiting session, if any (the recording did not start).
void DropScreenSharedAhead();

// The waiting session, when it was asked with the same cursor choice and
// the desktop has not ended it meanwhile, with what its Start chose; null
// otherwise (a session that does not fit is ended).
std::unique_ptr<TPortalSession> TakeScreenSharedAhead(bool ACursor, TPortalStream& AStream);
