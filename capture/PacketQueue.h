// The device's packet queue: the producers (screen thread, sound reader)
// append, the engine's reader takes from the head. One lock (`mutex`) and
// one manual-reset event (`event`): producers set the event after appending
// under the lock, the reader resets it under the lock each time it looks,
// so a packet appended between its look and its wait still wakes it.
#pragma once

#include <cstdint>

#include "foundation/FFmpegPtr.h"

struct Tgdi_capture;

// Producers (any thread, takes `mutex`): appends APacket at the tail and
// wakes the reader. False, dropping the packet, once the device stopped,
// or when the queue has no memory left (the device then stops with
// AVERROR(ENOMEM) and "av_mallocz() error").
bool append_packet(Tgdi_capture* ctx, TPacketPtr APacket);

// The reader (the engine's reading thread, takes `mutex`, may wait up to
// 1000 ms): moves the head packet into APacket and returns its size. With
// an empty queue: the stored error (AVERROR_EOF when none) once the device
// stopped, else AVERROR(EAGAIN) at once with AVFMT_FLAG_NONBLOCK, else
// after waiting for a packet at most 1000 ms. Packets queued before the
// device stopped are delivered before the error.
int take_packet(Tgdi_capture* ctx, AVPacket* APacket);

// Frees every queued packet (closing; takes `mutex`).
void free_packets(Tgdi_capture* ctx);

// The fullness thresholds (percent of the real-time buffer limit) from
// which a video frame is dropped, by frame number modulo 4: from 62 % one
// frame in four is dropped, from 100 % every frame.
inline constexpr int drop_thresholds[4] = {62, 75, 87, 100};

// The drop decision for one frame: counts it in AFrameNum and tells whether
// ABufferedBytes of ALimit is too full for it. AFullness is the percentage.
bool DropFrame(int64_t ABufferedBytes, int64_t ALimit, uint32_t& AFrameNum, int64_t& AFullness);

// The same for the device (its queue and the format context's limit),
// logging a dropped frame. Called with `mutex` held.
bool buffer_too_full(Tgdi_capture* ctx);
