// The sound producer, on PulseAudio in the wave-in model: per source four
// buffers of one size, recorded into in turn by a reader thread (this
// platform's wave-in service); each filled buffer is placed on the capture
// clock where its sound was recorded and handled as the wave-in callback
// handles it. The buffers go through the sound's track (its clock
// correction) and the mixer (one source, or two added together) before
// they become packets.
//
// Thread contract: open_wave and close_wave on the opening / closing
// thread; wave_callback and queue_wave_buffer on an input's reader thread
// only (tests call them directly while no reader runs); wave_callback takes
// `wave_mutex` for the mixing.
#pragma once

#include <cstddef>
#include <cstdint>

struct Tgdi_capture;

// What the recording service reports.
enum TWaveMessage : uint8_t {
  WIM_OPEN,   // the device opened
  WIM_CLOSE,  // the device went away (the sound server was lost)
  WIM_DATA,   // the buffer at BufIdx came back with BytesRecorded bytes
};

// Fills WaveFormat from the validated options.
void fill_wave_format(Tgdi_capture* ctx);
// Bytes of each buffer: wave_bufsize rounded down to whole blocks (at
// least one block, so that a buffer can never come back empty forever).
uint32_t wave_buffer_size(const Tgdi_capture* ctx);

// The mixer of ACount sources (1 or 2) in the device's format.
// False after logging why.
bool open_sound_mixer(Tgdi_capture* ctx, size_t ACount);
// Finds a source, allocates the four buffers, opens the record stream and
// starts the reader. False after logging why.
bool open_wave(Tgdi_capture* ctx);
// Hands the buffer at BufIdx of input AInput back for recording and moves
// to the next; false (after a debug message) without a device.
bool queue_wave_buffer(Tgdi_capture* ctx, size_t AInput = 0);
// Handles one report of input AInput; AClock is the capture clock when the
// buffer's last sample was recorded (its arrival less the sound that came
// after it and the server's steady latency, TLatencyEstimate). False when the reader should stop (the device stopped, or
// failed here).
bool wave_callback(Tgdi_capture* ctx, TWaveMessage AMessage, int64_t AClock, size_t AInput = 0);
// Stops and joins the readers and closes the record streams.
void close_wave(Tgdi_capture* ctx);
