// The sound producer, on PulseAudio in the wave-in model: four buffers of
// one size, recorded into in turn by a reader thread (this platform's
// wave-in service); each filled buffer is stamped with the capture clock
// when it comes back and handled as the wave-in callback handles it.
//
// Thread contract: open_wave and close_wave on the opening / closing
// thread; wave_callback and queue_wave_buffer on the reader thread only
// (tests call them directly while no reader runs).
#pragma once

#include <cstdint>

struct Tgdi_capture;

// What the recording service reports.
enum TWaveMessage : uint8_t {
  WIM_OPEN,   // the device opened
  WIM_CLOSE,  // the device went away (the sound server was lost)
  WIM_DATA,   // the buffer at WaveBufIdx came back with BytesRecorded bytes
};

// Fills WaveFormat from the validated options.
void fill_wave_format(Tgdi_capture* ctx);
// Bytes of each buffer: wave_bufsize rounded down to whole blocks (at
// least one block, so that a buffer can never come back empty forever).
uint32_t wave_buffer_size(const Tgdi_capture* ctx);

// Finds a source, allocates the four buffers, opens the record stream and
// starts the reader. False after logging why.
bool open_wave(Tgdi_capture* ctx);
// Hands the buffer at WaveBufIdx back for recording and moves to the next;
// false (after a debug message) without a device.
bool queue_wave_buffer(Tgdi_capture* ctx);
// Handles one report; AClock is the capture clock when it arrived. False
// when the reader should stop (the device stopped, or failed here).
bool wave_callback(Tgdi_capture* ctx, TWaveMessage AMessage, int64_t AClock);
// Stops and joins the reader and closes the record stream.
void close_wave(Tgdi_capture* ctx);
