// The properties by which desktops and tools tell whose a window is: the
// process id with the machine it runs on (_NET_WM_PID, WM_CLIENT_MACHINE)
// and the program's name and class (WM_CLASS). Toolkit windows get them
// from the toolkit; the windows the platform makes itself get them here.
//
// Thread contract: on the thread that uses ADisplay.
#pragma once

#include "platform/x11/X11Display.h"

// The class every window of the program carries in WM_CLASS.
constexpr const char* OwnWindowClass = "Tamblor";

// Sets the three properties on AWindow: WM_CLASS names the running
// program (its file name) and OwnWindowClass.
void MarkOwnWindow(TX11Display& ADisplay, TX11Id AWindow);
