// Sound playback in pull mode through PulseAudio, for the audio preview:
// the player asks its callback for the next samples whenever the server
// wants more (about every 25 ms; the server holds about 50 ms ahead).
//
// Thread contract: Open, Close, Pause, Resume and LastError are called by
// the owner, one thread at a time; IsOpen and IsPaused may be read from any
// thread. The callback runs on the player's own thread, never on the
// owner's, and never after Close has returned (Close and the destructor
// wait for a running callback). The callback must not call the player.
// When the sound server goes away the player closes itself: IsOpen turns
// false and LastError says why; no call blocks on a server that is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TWavePlayer {
public:
  // Fills ABuffer with exactly ABytes of signed 16-bit little-endian
  // interleaved samples (whole sample frames). An exception it throws is
  // swallowed and the request played as silence.
  using TPullCallback = std::function<void(uint8_t* ABuffer, size_t ABytes)>;

  TWavePlayer();
  ~TWavePlayer();
  TWavePlayer(const TWavePlayer&) = delete;
  TWavePlayer& operator=(const TWavePlayer&) = delete;

  // Connects to the sound server ($PULSE_SERVER or the default) and starts
  // playing on the default sink, playing (not paused). The channels are in
  // FFmpeg's default order for their count (1 mono, 2 FL FR, 4 FL FR FC BC,
  // 6 FL FR FC LFE BL BR, ... up to 8). An open player is
  // closed first. False when the rate or channel count is not playable or the
  // server cannot be reached; LastError says why.
  bool Open(int32_t ASampleRate, int32_t AChannels, TPullCallback ACallback);
  // Stops playing and waits until no callback runs; no-op when not open.
  void Close();
  // Corks the stream: no more callbacks until Resume. No-op when not open.
  void Pause();
  void Resume();
  bool IsOpen() const;
  bool IsPaused() const;
  const std::string& LastError() const;

private:
  struct TStream;
  std::unique_ptr<TStream> FStream;
  std::atomic<bool> FOpen{false};
  std::atomic<bool> FPaused{false};
  // Also refreshed by LastError with why the server ended the stream.
  mutable std::string FLastError;
};
