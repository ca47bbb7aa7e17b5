// Checking the device's option values and turning them into the fields the
// producers use.
//
// Thread contract: the opening thread.
#pragma once

struct Tgdi_capture;

// Frame rate, video size, capture offset and capture flags. 0, or
// AVERROR(EINVAL) after logging which value is wrong.
int parse_video_options(Tgdi_capture* ctx);

// Sample format, wave buffer size, sample rate and channels. 0, or
// AVERROR(EINVAL) after logging which value is wrong.
int parse_audio_options(Tgdi_capture* ctx);
