/*
 * Keeps recordings usable after a crash and rewrites them as ordinary MP4 files. A hidden marker
 * beside a recording says it is unfinished; FindUnfinished turns markers back into recordings, and
 * TRecordingFinisher works through its queue one at a time. RunNext sorts a file by its box layout
 * and starts a stream copy into a second hidden file; HandleTerminate checks that copy and renames
 * it over the recording; Complete cleans up, drops the marker and reports. The engine's progress
 * and termination events must reach HandleProgress and HandleTerminate, or the queue stops at its
 * first copy.
 */
#include "app/recorder/RecordingRecovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// The index goes in front without samples and a fragment with its own index starts at each key
// frame, so a file cut off anywhere plays up to its last whole fragment. Packets are flushed as
// they are written instead of waiting in a buffer.
const char* const CrashSafeOutputOptions = " -flush_packets 1 -movflags +frag_keyframe+empty_moov+default_base_moof";
const char* const FinishingInputOptions = "-fflags +discardcorrupt";
// Copies all streams without encoding and moves the index to the front. The format is named
// because the output ends in ".finishing", from which FFmpeg cannot tell it.
const char* const FinishingOutputOptions = "-map 0 -c copy -movflags +faststart -f mp4";

namespace {

constexpr const char* MarkerSuffix = ".recording";
constexpr const char* FinishingSuffix = ".finishing";

// "/v/a.mp4" gives "/v/.a.mp4.recording". Staying in the same folder keeps the later rename within
// one file system, where it can replace the file in one step.
std::filesystem::path Beside(const std::filesystem::path& ARecording, const char* ASuffix) {
  return ARecording.parent_path() / ("." + ARecording.filename().string() + ASuffix);
}

struct TBox {
  uint64_t Size = 0;  // header included; 0: to the end of the file
  uint32_t HeaderSize = 8;
  char Type[5] = {};
};

// Reads a box header at the stream's position, big-endian. A 32-bit size of 1 means that the real
// size follows in 64 bits. A size smaller than its own header is refused, so a walk that adds
// sizes always advances; 0 is passed on for the caller to resolve.
bool ReadBox(std::istream& AStream, TBox& ABox) {
  unsigned char header[8];
  if (!AStream.read(reinterpret_cast<char*>(header), 8)) return false;
  ABox.Size = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) | header[3];
  std::memcpy(ABox.Type, header + 4, 4);
  ABox.HeaderSize = 8;
  if (ABox.Size == 1) {
    unsigned char large[8];
    if (!AStream.read(reinterpret_cast<char*>(large), 8)) return false;
    ABox.Size = 0;
    for (unsigned char byte : large) ABox.Size = (ABox.Size << 8) | byte;
    ABox.HeaderSize = 16;
  }
  return ABox.Size == 0 || ABox.Size >= ABox.HeaderSize;
}

bool SyncPath(const std::filesystem::path& APath, int AFlags, std::string& AError) {
  const int descriptor = ::open(APath.c_str(), AFlags | O_CLOEXEC);
  if (descriptor < 0 || ::fsync(descriptor) != 0) {
    // The message is built before close, which may change errno.
    AError = APath.string() + ": " + std::strerror(errno);
    if (descriptor >= 0) ::close(descriptor);
    return false;
  }
  ::close(descriptor);
  return true;
}

}  // namespace

std::filesystem::path UnfinishedMarker(const std::filesystem::path& ARecording) {
  return Beside(ARecording, MarkerSuffix);
}

std::filesystem::path FinishingFile(const std::filesystem::path& ARecording) {
  return Beside(ARecording, FinishingSuffix);
}

// Walks the top-level boxes and stops at the first "moof", which settles the question. The index
// has to come before it: without a "moov" seen by then the file counts as Unreadable. An empty
// file counts as Missing.
TMp4Layout ReadMp4Layout(const std::filesystem::path& AFile) {
  std::error_code error;
  const uintmax_t fileSize = std::filesystem::file_size(AFile, error);
  if (error || fileSize == 0) return TMp4Layout::Missing;
  std::ifstream file(AFile, std::ios::binary);
  if (!file) return TMp4Layout::Missing;
  bool index = false, expectsFragments = false, fragments = false;
  uint64_t at = 0;
  TBox box;
  while (at < fileSize && ReadBox(file, box)) {
    const uint64_t size = box.Size == 0 ? fileSize - at : box.Size;
    const std::string type(box.Type, 4);
    if (type == "moof") {
      fragments = true;
      break;
    }
    if (type == "moov") {
      index = true;
      // An index that expects fragments announces them in "mvex".
      uint64_t child = at + box.HeaderSize;
      TBox inner;
      while (child < at + size && file.seekg(static_cast<std::streamoff>(child)) && ReadBox(file, inner)) {
        if (std::string(inner.Type, 4) == "mvex") expectsFragments = true;
        if (inner.Size == 0) break;
        child += inner.Size;
      }
      // A child read that ran past the end leaves the stream failed, and the seek below would then
      // fail too.
      file.clear();
    }
    at += size;
    if (!file.seekg(static_cast<std::streamoff>(at))) break;
  }
  if (!index) return TMp4Layout::Unreadable;
  if (fragments) return TMp4Layout::Fragmented;
  return expectsFragments ? TMp4Layout::Empty : TMp4Layout::Indexed;
}

// Cuts the file after its last complete fragment; true means that it was shortened. With fragments
// at 1000 and 5000 in a file of 7000 bytes, and the second one's data declared up to 9000, the
// walk breaks at that data and the file is cut to 5000.
bool TrimToWholeFragments(const std::filesystem::path& AFile) {
  std::error_code error;
  const uintmax_t fileSize = std::filesystem::file_size(AFile, error);
  if (error) return false;
  std::ifstream file(AFile, std::ios::binary);
  uint64_t at = 0, wholeEnd = 0, fragmentStart = 0;
  bool inFragment = false;
  TBox box;
  while (at < fileSize && file.seekg(static_cast<std::streamoff>(at)) && ReadBox(file, box)) {
    const uint64_t size = box.Size == 0 ? fileSize - at : box.Size;
    if (at + size > fileSize) break;
    const std::string type(box.Type, 4);
    if (type == "moof") {
      inFragment = true;
      fragmentStart = at;
    } else if (type == "mdat" && inFragment) {
      inFragment = false;
    }
    at += size;
    // Between a "moof" and its "mdat" the end stays put, so the pair is kept or dropped together.
    if (!inFragment) wholeEnd = at;
  }
  // A fragment's index without its data counts as cut too.
  if (inFragment) wholeEnd = std::min(wholeEnd, fragmentStart);
  file.close();
  // With no whole box at all the file is left alone rather than emptied.
  if (wholeEnd == 0 || wholeEnd >= fileSize) return false;
  std::filesystem::resize_file(AFile, wholeEnd, error);
  return !error;
}

bool MarkUnfinished(const std::filesystem::path& ARecording, std::string& AError) {
  const std::filesystem::path marker = UnfinishedMarker(ARecording);
  {
    // The inner block closes the file before it is synced. FindUnfinished goes by the marker's
    // name, not by this content.
    std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    file << ARecording.filename().string() << "\n";
    if (!file.flush()) {
      AError = marker.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  // The marker must be on disk before the recording's first fragment is:
  // a crash must never leave fragments nobody will look for.
  return SyncPath(marker, O_RDONLY, AError) && SyncPath(marker.parent_path(), O_RDONLY | O_DIRECTORY, AError);
}

void ForgetUnfinished(const std::filesystem::path& ARecording) {
  std::error_code ignored;
  std::filesystem::remove(UnfinishedMarker(ARecording), ignored);
}

// ".a.mp4.recording" has 16 characters, less the suffix's 10 and the dot leaves "a.mp4". A folder
// that cannot be read gives an empty list.
std::vector<std::filesystem::path> FindUnfinished(const std::filesystem::path& AFolder) {
  std::vector<std::filesystem::path> recordings;
  std::error_code error;
  const std::string suffix = MarkerSuffix;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > suffix.size() + 1 && name.front() == '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      recordings.push_back(AFolder / name.substr(1, name.size() - suffix.size() - 1));
  }
  std::sort(recordings.begin(), recordings.end());
  return recordings;
}

bool ReplaceWithFinished(const std::filesystem::path& ARecording, std::string& AError) {
  const std::filesystem::path finished = FinishingFile(ARecording);
  // On disk before the rename, or a crash could leave the name on a file
  // whose data never arrived.
  if (!SyncPath(finished, O_RDONLY, AError)) return false;
  if (std::rename(finished.c_str(), ARecording.c_str()) != 0) {
    AError = ARecording.string() + ": " + std::strerror(errno);
    return false;
  }
  std::string ignored;
  // The rename has already happened, so a failure here does not make the result an error.
  SyncPath(ARecording.parent_path(), O_RDONLY | O_DIRECTORY, ignored);
  return true;
}

void TRecordingFinisher::Add(const std::filesystem::path& ARecording, bool ARecovered, int64_t ADurationUs) {
  FQueue.push_back({ARecording, ARecovered, ADurationUs});
  // While a copy runs, the entry just waits: HandleTerminate schedules the rest of the queue.
  if (!FRunning && !FScheduled) Schedule();
}

void TRecordingFinisher::Schedule() {
  // Set before the call: without Defer, RunNext runs at once and clears it, and setting it
  // afterwards would block later Adds.
  FScheduled = true;
  if (Defer)
    Defer([this] { RunNext(); });
  else
    RunNext();
}

// Settles recordings that need no copy within the loop and returns once a copy has started.
// Missing, Empty and Indexed files are settled silently, without OnFinished.
void TRecordingFinisher::RunNext() {
  FScheduled = false;
  while (!FRunning && !FQueue.empty()) {
    FCurrent = FQueue.front();
    FQueue.pop_front();
    FTaskError.clear();
    FCopiedUs = 0;
    std::error_code ignored;
    // A copy left by an interrupted attempt goes first, whichever case follows.
    std::filesystem::remove(FinishingFile(FCurrent.File), ignored);
    switch (ReadMp4Layout(FCurrent.File)) {
      case TMp4Layout::Missing:
        // Died before the first byte, or the user removed it: nothing to do.
        ForgetUnfinished(FCurrent.File);
        continue;
      case TMp4Layout::Empty:
        // Died before its first fragment: no picture or sound to keep.
        std::filesystem::remove(FCurrent.File, ignored);
        ForgetUnfinished(FCurrent.File);
        continue;
      case TMp4Layout::Indexed:
        // Died after the rename: finished already.
        ForgetUnfinished(FCurrent.File);
        continue;
      case TMp4Layout::Unreadable:
        Complete("the file holds no index (the recorder stopped before writing one)");
        continue;
      case TMp4Layout::Fragmented:
        break;
    }
    if (OnFinishing) OnFinishing(FCurrent.File, FCurrent.Recovered);
    std::string error;
    if (StartTask(error)) {
      FRunning = true;
      return;
    }
    Complete(error);
  }
}

// Engine exceptions and negative results both end up as false with a text, so RunNext can report
// them and go on with the next recording.
bool TRecordingFinisher::StartTask(std::string& AError) {
  try {
    FEngine.SetLivePreview(0);  // a copied stream has no pictures to show
    FEngine.ClearTasks();
    const int task = FEngine.AddTask(FCurrent.File.string(), FinishingInputOptions);
    if (task < 0) {
      AError = FEngine.LastErrMsg();
      return false;
    }
    if (FEngine.SetOutput(task, FinishingFile(FCurrent.File).string(), FinishingOutputOptions) < 0) {
      AError = FEngine.LastErrMsg();
      FEngine.RemoveTask(task);
      return false;
    }
    FEngine.Start(1);
    return true;
  } catch (const std::exception& error) {
    AError = error.what();
    return false;
  }
}

void TRecordingFinisher::HandleProgress(const TRecordingProgress& AProgress) {
  FCopiedUs = std::max<int64_t>(FCopiedUs, AProgress.CurrentDuration);
}

// Reports of single tasks just contribute the first error text; the final one, with a negative
// index, ends the run.
void TRecordingFinisher::HandleTerminate(const TRecordingTermination& AReport) {
  if (AReport.Exception && FTaskError.empty()) FTaskError = AReport.ExceptionMsg;
  if (AReport.TaskIndex >= 0) return;
  FRunning = false;
  std::string error = FTaskError;
  // A run without an exception is not enough: the copy must have its index and no fragments before
  // it may replace the recording.
  if (error.empty() && ReadMp4Layout(FinishingFile(FCurrent.File)) != TMp4Layout::Indexed)
    error = "the copy wrote no complete file";
  if (error.empty()) ReplaceWithFinished(FCurrent.File, error);
  Complete(error);
  // Goes through Schedule so that, with Defer set, the next copy does not start inside this event.
  if (!FQueue.empty()) Schedule();
}

void TRecordingFinisher::Complete(const std::string& AError) {
  TFinishedRecording result;
  result.File = FCurrent.File;
  result.Recovered = FCurrent.Recovered;
  result.Indexed = AError.empty();
  // The copy's own progress is preferred; the duration given to Add serves when no progress
  // arrived.
  result.DurationUs = FCopiedUs > 0 ? FCopiedUs : FCurrent.DurationUs;
  result.Error = AError;
  if (!AError.empty()) {
    std::error_code ignored;
    std::filesystem::remove(FinishingFile(FCurrent.File), ignored);
    // It stays as it is, so it must decode to its end.
    if (ReadMp4Layout(FCurrent.File) == TMp4Layout::Fragmented) TrimToWholeFragments(FCurrent.File);
  }
  // Also after a failure: the fragmented file plays as it is, and trying
  // again at every start would not make it play better.
  ForgetUnfinished(FCurrent.File);
  if (OnFinished) OnFinished(result);
}
