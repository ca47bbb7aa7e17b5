// The engine's own formats (the capture device), kept beside FFmpeg's: found
// by exact name before the libraries' formats, and their private options
// reachable through the option class "FFFormatContext".
//
// Thread contract: process-wide. Registration and look-ups may come from any
// thread (one lock); entries are only ever added and live for the process.
#pragma once

#include "foundation/binding/FFHeaders.h"

// Appends AFormat to the engine's input formats; registering the same
// record again does nothing.
void RegisterInputFormat(const AVInputFormat* AFormat);
void RegisterOutputFormat(const AVOutputFormat* AFormat);

// The engine's format of that exact name, or null. The libraries' own
// formats are not searched here.
const AVInputFormat* FindInputFormat(const char* AName);
const AVOutputFormat* FindOutputFormat(const char* AName);

// "FFFormatContext": a copy of libavformat's format-context class whose
// children are the private classes of the engine's formats. Needs avformat
// bound; the copy is refreshed when the library has been loaded anew.
const AVClass* FFFormatContextClass();
