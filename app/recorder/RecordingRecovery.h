// Recordings that survive the recorder's death. While recording, the MP4 is
// written in fragments (one at every key frame, so at most a second and a
// half of picture and sound is ever unwritten) and a small marker file beside it
// says that it still needs finishing. When the recording ends, or at the
// next start when the recorder died, a stream-copy task of the encoder
// rewrites it as an ordinary MP4 with its index at the front, beside it,
// and renames that over it: the user's file keeps its name, and plays at
// every moment. When finishing fails the fragmented file stays.
//
// Thread contract: main thread only (the engine's contract).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/recorder/RecordingEngine.h"

// Appended to the recorder's output options: a fragment at every key frame,
// an index without samples up front, fragments that stand on their own,
// and each fragment handed to the system as it is complete (in one write,
// not whenever the output buffer fills), so that a killed recorder leaves
// whole fragments only.
extern const char* const CrashSafeOutputOptions;
// The finishing task's input options: a sample cut short where the
// recorder died or the disk filled is left out, not copied as garbage.
extern const char* const FinishingInputOptions;
// The finishing task's output options: every stream copied, the index
// moved to the front; the muxer is named since the file's name ends
// otherwise.
extern const char* const FinishingOutputOptions;

// ".<name>.recording" beside ARecording: present while it needs finishing.
std::filesystem::path UnfinishedMarker(const std::filesystem::path& ARecording);
// ".<name>.finishing" beside ARecording: the ordinary MP4 being written.
std::filesystem::path FinishingFile(const std::filesystem::path& ARecording);

enum class TMp4Layout {
  Missing,     // no file, or an empty one
  Fragmented,  // fragments after an index without samples
  Empty,       // an index that expects fragments, and none came: nothing recorded
  Indexed,     // an ordinary MP4: one index, no fragments
  Unreadable,  // no index at all (died before the header was written)
};
// Reads only the top-level boxes (and the index's children), not the data.
TMp4Layout ReadMp4Layout(const std::filesystem::path& AFile);

// Cuts a fragmented file after its last whole fragment: what a full disk
// or a dying recorder left of the next one is a sample that no decoder
// reads to its end. False when nothing was cut.
bool TrimToWholeFragments(const std::filesystem::path& AFile);

// Writes the marker (flushed to disk). False with the reason in words.
bool MarkUnfinished(const std::filesystem::path& ARecording, std::string& AError);
void ForgetUnfinished(const std::filesystem::path& ARecording);
// The recordings whose marker lies in AFolder, oldest first (by name).
std::vector<std::filesystem::path> FindUnfinished(const std::filesystem::path& AFolder);
// Flushes the finishing file to disk and renames it over ARecording (one
// atomic step); false with the reason in words, the recording untouched.
bool ReplaceWithFinished(const std::filesystem::path& ARecording, std::string& AError);

// The outcome of finishing one recording.
struct TFinishedRecording {
  std::filesystem::path File;
  bool Recovered = false;  // left by a recorder that died
  bool Indexed = false;    // now an ordinary MP4; else it stayed fragmented
  int64_t DurationUs = 0;  // as far as the copy read it
  std::string Error;       // why finishing failed, "" when it did not
};

// Finishes recordings one after another with stream-copy tasks of the
// engine. The session routes the engine's reports here while Running().
class TRecordingFinisher {
public:
  explicit TRecordingFinisher(TRecordingEngine& AEngine) : FEngine(AEngine) {}
  TRecordingFinisher(const TRecordingFinisher&) = delete;
  TRecordingFinisher& operator=(const TRecordingFinisher&) = delete;

  // Queues ARecording; starts at once when nothing else is being finished.
  // ADurationUs: its length as far as known, for when the copy tells none.
  void Add(const std::filesystem::path& ARecording, bool ARecovered, int64_t ADurationUs = 0);
  // A finishing task runs (its reports are this object's).
  bool Running() const { return FRunning; }
  // Running, or more recordings wait.
  bool Busy() const { return FRunning || !FQueue.empty(); }

  void HandleProgress(const TRecordingProgress& AProgress);
  void HandleTerminate(const TRecordingTermination& AReport);

  // A recording's finishing began (the panel says "finishing…").
  std::function<void(const std::filesystem::path& AFile, bool ARecovered)> OnFinishing;
  std::function<void(const TFinishedRecording& AResult)> OnFinished;
  // Runs a call after the engine's current event has returned (a new task
  // must not start inside the report of the last one). Unset: at once.
  std::function<void(std::function<void()>)> Defer;

private:
  struct TJob {
    std::filesystem::path File;
    bool Recovered = false;
    int64_t DurationUs = 0;
  };
  void Schedule();
  void RunNext();
  // Starts the task of FCurrent; false with the reason in AError.
  bool StartTask(std::string& AError);
  void Complete(const std::string& AError);

  TRecordingEngine& FEngine;
  std::deque<TJob> FQueue;
  TJob FCurrent;
  bool FRunning = false;
  bool FScheduled = false;
  std::string FTaskError;
  int64_t FCopiedUs = 0;
};
