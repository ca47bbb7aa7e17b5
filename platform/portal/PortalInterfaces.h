// What the desktop portal on the session bus offers: its interfaces differ
// from desktop to desktop (GlobalShortcuts, for one, only where the
// desktop's own backend implements it).
//
// Thread contract: any thread; blocks on the bus for at most ATimeoutMs.
#pragma once

#include <string>

// Whether the portal offers AInterface ("org.freedesktop.portal
// .GlobalShortcuts"): its version property answers. False without a session
// bus or portal.
bool PortalOffers(const std::string& AInterface, int ATimeoutMs = 2000);
