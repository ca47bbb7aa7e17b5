// A monitor shared ahead of the recording that will use it: the program
// learns which monitor the desktop shares, and can look at its pictures (to
// put its area overlay there), before the capture device opens; the device's
// screen source then takes this session and its stream over instead of
// asking the desktop a second time. At most one session waits at a time.
//
// Thread contract: any thread; ShareScreenAhead blocks as
// TPortalSession::Open does (the desktop's chooser, unless the restore token
// answers it), and then until the stream's format is known.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/portal/PortalSession.h"

class TPipeWireStream;

// Opens and starts ASession for ARequest and connects AStream to the
// monitor chosen (AChosen): what a screen source does when nothing waits.
// Fails as TPortalSession::Open, or psClosed when the stream does not come.
TPlatformResult OpenScreenShare(const TPortalRequest& ARequest, TPortalSession& ASession, TPipeWireStream& AStream,
                                TPortalStream& AChosen);

// Opens and starts a session for ARequest, connects its stream and keeps
// both for the next screen source; a session still waiting is ended first.
// Fails as TPortalSession::Open, or psClosed when the stream does not come.
TPlatformResult ShareScreenAhead(const TPortalRequest& ARequest, TPortalStream& AStream);

// The rectangle ARect of the waiting stream's newest picture, ARect in the
// monitor's coordinates (logical pixels from its corner): AWidth x AHeight
// physical pixels as bytes B, G, R, padding. psNotFound without a waiting
// session.
TPlatformResult PicturePartSharedAhead(const TScreenRect& ARect, std::vector<uint8_t>& APixels, int& AWidth,
                                       int& AHeight);

// Ends the waiting session, if any (the recording did not start).
void DropScreenSharedAhead();

// Takes the waiting session and its stream, when it was asked with the same
// cursor choice and neither the desktop nor PipeWire has ended it
// meanwhile, with what its Start chose; false otherwise (a session that does
// not fit is ended).
bool TakeScreenSharedAhead(bool ACursor, std::unique_ptr<TPortalSession>& ASession,
                           std::unique_ptr<TPipeWireStream>& AStream, TPortalStream& AChosen);
