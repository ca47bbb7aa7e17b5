// Releasing what the device holds, in one fixed order.
//
// Thread contract: the thread that opens or closes the input, while no
// read_packet call runs.
#pragma once

struct Tgdi_capture;

// Stops the producers and releases everything that exists: frame
// indicator, screen thread, X connection and shared image, sound reader and
// record stream, wave buffers, queued packets. Safe to call twice.
void release_capture(Tgdi_capture* ctx);

// release_capture, then ends the private state's lifetime (its memory
// stays FFmpeg's, with the option values FFmpeg frees).
void destroy_capture(Tgdi_capture* ctx);
