// The PCM format of a sound stream: interleaved samples of every channel.
#pragma once

#include <cstdint>
#include <string>

enum TSampleFormat : uint8_t {
  sfU8,   // unsigned 8-bit
  sfS16,  // signed 16-bit little-endian
};

struct TAudioFormat {
  int SampleRate = 44100;  // samples per second per channel
  int Channels = 2;
  TSampleFormat SampleFormat = sfS16;

  int BitsPerSample() const { return SampleFormat == sfU8 ? 8 : 16; }
  // Bytes of one sample of every channel.
  int BlockAlign() const { return Channels * BitsPerSample() / 8; }
  int BytesPerSecond() const { return SampleRate * BlockAlign(); }
  // "44100 Hz, 2 channels, s16"
  std::string Text() const {
    return std::to_string(SampleRate) + " Hz, " + std::to_string(Channels) + " channels, " +
           (SampleFormat == sfU8 ? "u8" : "s16");
  }
};
