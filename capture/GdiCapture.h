// The capture device "gdicapture": an input format of the engine's own that
// delivers the screen (or one window) as raw video and a PulseAudio source
// as PCM, both stamped with one monotonic clock in microseconds.
//
// The source name is "video=<X11 window id>:audio=<sound>" (window 0 = the
// whole virtual screen); either part may be left out. The sound is one
// source or two joined by "+", mixed into one stream: a PulseAudio source
// index, -1 or "mic" for the default source (the microphone), "system" for
// the monitor of the default output (what the computer plays); so
// "audio=mic+system" records the voice over what the computer plays. Its options are listed by the class
// "ScreenCaptureFormat"; "pause_pointer" carries the handle of a pause flag
// registered in the engine's PauseFlagRegistry (0 = none); "screen_source"
// (auto, x11, portal) chooses where the screen comes from, and on a Wayland
// desktop "restore_token" names the screen the user chose before.
//
// Thread contract: register_gdicapture on the thread that loads the
// libraries. FFmpeg calls read_header on the thread that opens the input,
// read_packet on the engine's reading thread and read_close on the thread
// that closes the input; the device runs a screen thread, a sound reader
// and a flash thread of its own between opening and closing.
#pragma once

#include <string>

#include "foundation/binding/FFHeaders.h"

// Adds the device to the engine's input formats (registering again changes
// nothing). The FFmpeg libraries must be loaded: otherwise a
// TEngineAssertion is thrown and nothing is registered.
void register_gdicapture();

// The restore token the desktop portal gave the device opened last in this
// process (empty when none did): the recorder keeps it for its next
// recording. Any thread.
std::string gdicapture_restore_token();

// Why the desktop portal did not share the screen when a device of this
// process last asked it ("the choice of screen was cancelled"), or stopped
// sharing it during the recording since; empty when it shares. So that the
// recorder can tell the user in words. Any thread.
std::string gdicapture_share_error();

// The peak level (0..1) of the sound the device opened last recorded since
// the previous call: what a recorder shows so that silence is seen at once.
// Any thread.
float gdicapture_sound_level();

// The device's format record, for avformat_open_input.
const AVInputFormat* gdicapture_format();

// FFmpeg's callbacks: 0 or a byte count on success, a negative FFmpeg error
// code on failure. A failed read_header has released everything it took.
int gdicapture_read_header(AVFormatContext* s);
int gdicapture_read_packet(AVFormatContext* s, AVPacket* pkt);
int gdicapture_read_close(AVFormatContext* s);
