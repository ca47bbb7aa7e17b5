// The encoder's task list: adding tasks, inputs and outputs (each parsed and
// opened at once on the caller's thread), the guards, and the operations on
// single tasks.
#include <algorithm>
#include <cctype>

#include "encoder/CustomEncoder.h"
#include "foundation/EngineError.h"
#include "foundation/Format.h"
#include "foundation/MainThread.h"

namespace {

// The hook switches as the option table spells them (it is case-sensitive).
constexpr const char* kHookSwitches[] = {" -AudioInputHook ",  " -AudioOutputHook ", " -VideoInputHook ",
                                         " -VideoOutputHook ", " -FrameInputHook ",  " -FrameOutputHook "};

// Works byte by byte, so the result has the length of the input and a position found in it is
// valid in the original text too. NormaliseHookSwitches relies on that.
std::string Lower(std::string AText) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // of non-ASCII text would be where char is signed.
  std::transform(AText.begin(), AText.end(), AText.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return AText;
}

// Cuts blanks only; tabs and line ends stay. With " ab " the first hit is 1 and the last is 2, so
// substr(1, 2) gives "ab". A text of nothing but blanks returns early, which is why the last
// search cannot fail.
std::string Trim(const std::string& AText) {
  const size_t first = AText.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  return AText.substr(first, AText.find_last_not_of(' ') - first + 1);
}

// Every hook switch in any letter case becomes the table's spelling. The
// blank after a replaced switch may start the next one, so the search goes
// on from that blank.
std::string NormaliseHookSwitches(const std::string& AOptions) {
  // The spellings include a blank on both sides, so the padding lets a switch match at the very
  // start or end of the options as well.
  std::string text = " " + AOptions + " ";
  for (const char* switchText : kHookSwitches) {
    const std::string wanted(switchText);
    const std::string lowered = Lower(wanted);
    size_t from = 0;
    for (;;) {
      // Lowered again on each pass, for the search only; the options around the switches keep
      // their letter case, which matters for file names and values.
      const std::string haystack = Lower(text);
      const size_t at = haystack.find(lowered, from);
      if (at == std::string::npos) break;
      // Old and new spelling have equal length, so the text never shifts.
      text.replace(at, wanted.size(), wanted);
      // For " -VideoInputHook " (17 characters) found at 0 the search resumes at 16, the closing
      // blank, where a second switch can begin. It always moves past the match, so the loop ends
      // even though the replaced text still matches.
      from = at + wanted.size() - 1;
    }
  }
  return Trim(text);
}

// Parses and opens one file the way every open is bracketed.
template <typename TOpen>
int OpenBracketed(TFFmpeg& ATask, TOpen AOpen) {
  // Every init is paired with one uninit, whether AOpen returns a file number, returns a negative
  // code or throws; the exception then travels on to the caller's handler.
  TFileOptions options;
  options.init(ATask);
  int ret;
  try {
    ret = AOpen(options);
  } catch (...) {
    options.uninit(ATask);
    throw;
  }
  options.uninit(ATask);
  return ret;
}

}  // namespace

// Callers invoke this outside their try blocks, so misuse during a run surfaces as TEngineError,
// whereas a failed open is reported by a negative result and FLastErrMsg.
void TCustomEncoder::CheckWorking(const char* AOperation) const {
  if (FWorking) throw TEngineError(Format("Cannot %s while working.", AOperation));
}

// Runs before each open, so a setting changed on the encoder after AddTask still reaches the
// task's next file. Clearing the message first ensures that text found afterwards belongs to this
// open.
void TCustomEncoder::CopySettings(TFFmpeg& ATask) const {
  ATask.FLastErrMsg.clear();
  ATask.HaltOnInvalidOption = FHaltOnInvalidOption;
  ATask.FReadTimeout = FReadTimeout;
  ATask.FWriteTimeout = FWriteTimeout;
}

// The shared pointer returned keeps the task alive for the length of the caller's operation. For
// an empty slot it leaves the message, and the caller only has to return -1.
TFFmpegPtr TCustomEncoder::TaskForFiles(int ATaskIndex) {
  TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  if (!task) FLastErrMsg = Format("The task #%d had been released.", ATaskIndex);
  return task;
}

// Only installs handlers, never removes one. Each lambda holds a bare pointer to the encoder,
// which must therefore outlive the task's runs. Whether the encoder's own event is assigned is
// tested when the hook fires, so the application may assign it after SetOutput.
void TCustomEncoder::BindHooks(TFFmpeg& ATask, const TOutputOptions& AOptions) {
  if (AOptions.AudioInputHook)
    ATask.OnInputAudioHook = [this](TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ARate,
                                    int AChannels, AVSampleFormat AFormat) {
      DoInputAudioHook(ASender, APTS, AFrame, ASize, ARate, AChannels, AFormat);
    };
  if (AOptions.AudioOutputHook)
    ATask.OnOutputAudioHook = [this](TObjectBase* ASender, int64_t APTS, AVFrame* AFrame, int ASize, int ARate,
                                     int AChannels, AVSampleFormat AFormat) {
      DoOutputAudioHook(ASender, APTS, AFrame, ASize, ARate, AChannels, AFormat);
    };
  if (AOptions.VideoInputHook)
    ATask.OnInputVideoHook = [this](TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                    bool& AUpdate, bool& AStopHook) {
      DoInputVideoHook(ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
    };
  if (AOptions.VideoOutputHook)
    ATask.OnOutputVideoHook = [this](TObjectBase* ASender, TBitmap* ABitmap, int AFrameNumber, int64_t APTS,
                                     bool& AUpdate, bool& AStopHook) {
      DoOutputVideoHook(ASender, ABitmap, AFrameNumber, APTS, AUpdate, AStopHook);
    };
  if (AOptions.FrameInputHook)
    ATask.OnInputFrameHook = [this](TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                    int AWidth, int AHeight, int64_t APTS) {
      DoInputFrameHook(ASender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
    };
  if (AOptions.FrameOutputHook)
    ATask.OnOutputFrameHook = [this](TObjectBase* ASender, AVFrame* APicture, AVPixelFormat APixFmt, int AFrameNumber,
                                     int AWidth, int AHeight, int64_t APTS) {
      DoOutputFrameHook(ASender, APicture, APixFmt, AFrameNumber, AWidth, AHeight, APTS);
    };
}

int TCustomEncoder::OpenInput(TFFmpeg& ATask, const std::string& AFileName, TInputOptions* AOptions) {
  // The number the new file will get: with two inputs already open it is 2. The options are filed
  // under it before the open.
  const int inputNumber = static_cast<int>(ATask.Finput_files.size());
  std::string options, presets;
  if (AOptions) {
    // Writes to the caller's record: an empty file name is filled in there and remains after the
    // call.
    if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
    ATask.StoreInputOptions(inputNumber, *AOptions);
    options = AOptions->Options;
    presets = AOptions->Presets;
  } else {
    ATask.StoreInputOptions(inputNumber, TInputOptions());
  }
  const int ret =
      OpenBracketed(ATask, [&](TFileOptions& o) { return ATask.OpenInputFile(o, options, AFileName, presets); });
  if (ret < 0) {
    // The number stays free after a failed open, so the record is blanked and the next input does
    // not start with leftovers.
    ATask.StoreInputOptions(inputNumber, TInputOptions());
    FLastErrMsg = ATask.FLastErrMsg;
    return ret;
  }
  ATask.AttachDecoder(ret);
  return ret;
}

// Returns the list's index for the new task, or a negative value with the reason in FLastErrMsg.
// The task joins the list only after its first input has opened, so a failure leaves the list as
// it was.
int TCustomEncoder::AddTask(const std::string& AFileName, TInputOptions* AOptions) {
  if (!AVLibLoaded()) throw TEngineError("FFmpeg libraries not loaded.");
  CheckWorking("AddTask");
  auto task = std::make_shared<TFFmpeg>();
  // Widened before multiplying: an interval of 3,000,000 would give 3,000,000,000, more than a
  // 32-bit int holds.
  task->SetReportInterval(int64_t{FProgressInterval} * 1000);
  task->FPreviewInterval = int64_t{FPreviewInterval} * 1000;
  try {
    task->BuildOptionTable();
    // Bound before OpenInput so that it can already be raised during the open.
    task->FOnBeforeFindStreamInfo = [this](TObjectBase* ASender, AVFormatContext* AContext) {
      DoBeforeFindStreamInfo(ASender, AContext);
    };
    task->OnPreviewBitmap = [this](TObjectBase* ASender, const TBitmap& ABitmap, int AFrameNumber, int64_t APTS) {
      DoPreviewBitmap(ASender, ABitmap, AFrameNumber, APTS);
    };
    task->FParent = this;
    task->FPreviewAudio = FPreviewAudio;
    // Replaces just the two preview bits and keeps whatever other hooks the task has set.
    int hooks = task->PostHooks() & ~(phPreview | phBitmap);
    if (FPreviewVideo) hooks |= phPreview;
    if (FPreviewBitmap) hooks |= phBitmap;
    task->SetPostHooks(hooks);
    CopySettings(*task);
    const int ret = OpenInput(*task, AFileName, AOptions);
    if (ret < 0) return ret;  // the task goes with its files
    // Progress and termination are bound only after a successful open: a task discarded above
    // never reports to the encoder, so DoTaskTerminate cannot count it.
    task->OnProgress = [this](TObjectBase* ASender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                              float ABitRate, int64_t ASize, int64_t ADuration, int64_t ATotal) {
      DoProgress(ASender, AFileIndex, AFrameNumber, AFPS, AQuality, ABitRate, ASize, ADuration, ATotal);
    };
    task->OnTerminate = [this](TObjectBase* ASender) { DoTaskTerminate(ASender); };
    return FFFmpegList.Add(std::move(task));
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    return -1;
  }
}

int TCustomEncoder::AddTask(const std::string& AFileName, const std::string& AOptions, const std::string& APresets) {
  TInputOptions options;
  options.FileName = AFileName;
  options.Options = AOptions;
  options.Presets = APresets;
  return AddTask(AFileName, &options);
}

// The task receives only a name built from the stream's handle, and the stream then takes the same
// path as a file. Nothing here prolongs the life of the registration.
int TCustomEncoder::AddTask(const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                            TInputOptions* AOptions) {
  return AddTask(MemoryStreamName(AStream.Handle(), APrivateData), AOptions);
}

int TCustomEncoder::AddTask(const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                            const std::string& AOptions, const std::string& APresets) {
  return AddTask(MemoryStreamName(AStream.Handle(), APrivateData), AOptions, APresets);
}

// Unlike AddTask, a failure here leaves the task in the list with the inputs it already had.
int TCustomEncoder::AddInput(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions) {
  CheckWorking("AddInput");
  const TFFmpegPtr task = TaskForFiles(ATaskIndex);
  if (!task) return -1;
  try {
    CopySettings(*task);
    return OpenInput(*task, AFileName, AOptions);
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    return -1;
  }
}

int TCustomEncoder::AddInput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                             const std::string& APresets) {
  TInputOptions options;
  options.FileName = AFileName;
  options.Options = AOptions;
  options.Presets = APresets;
  return AddInput(ATaskIndex, AFileName, &options);
}

int TCustomEncoder::AddInput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                             TInputOptions* AOptions) {
  return AddInput(ATaskIndex, MemoryStreamName(AStream.Handle(), APrivateData), AOptions);
}

int TCustomEncoder::AddInput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                             const std::string& AOptions, const std::string& APresets) {
  return AddInput(ATaskIndex, MemoryStreamName(AStream.Handle(), APrivateData), AOptions, APresets);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions) {
  CheckWorking("SetOutput");
  const TFFmpegPtr task = TaskForFiles(ATaskIndex);
  if (!task) return -1;
  const int outputNumber = static_cast<int>(task->Foutput_files.size());
  try {
    CopySettings(*task);
    std::string options, presets;
    if (AOptions) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      task->StoreOutputOptions(outputNumber, *AOptions);
      // Hooks not asked for keep what an earlier output asked.
      BindHooks(*task, *AOptions);
      // Set on the task, not on the output: with several outputs the last record given decides.
      task->SetBitsPixel(AOptions->VideoHookBitsPixel);
      options = AOptions->Options;
      presets = AOptions->Presets;
    } else {
      task->StoreOutputOptions(outputNumber, TOutputOptions());
    }
    // Only the text to be parsed is normalised; the record stored above keeps the caller's
    // spelling.
    const std::string normalised = NormaliseHookSwitches(options);
    const int ret =
        OpenBracketed(*task, [&](TFileOptions& o) { return task->OpenOutputFile(o, normalised, AFileName, presets); });
    if (ret < 0) {
      FLastErrMsg = task->FLastErrMsg;
      task->StoreOutputOptions(outputNumber, TOutputOptions());
    }
    return ret;
  } catch (const std::exception& e) {
    task->StoreOutputOptions(outputNumber, TOutputOptions());
    // The task's own text first, unless it is the raised text already
    // (a fatal error sets both).
    const std::string& own = task->FLastErrMsg;
    const std::string raised = e.what();
    // With "a" on the task and "b" raised the message is "a", a line break, then "b"; if both are
    // "a", or the task has no text, the raised text stands alone.
    FLastErrMsg = own.empty() || own == raised ? raised : own + "\r\n" + raised;
    return -1;
  }
}

// Derives the hook flags from the option text, so that naming a switch there also binds its
// handler in the overload below.
int TCustomEncoder::SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions,
                              const std::string& APresets) {
  TOutputOptions options;
  options.FileName = AFileName;
  options.Options = AOptions;
  options.Presets = APresets;
  const std::string lowered = " " + Lower(AOptions) + " ";
  // Must list the flags in the order of kHookSwitches, since the loop pairs them by index:
  // "-videoinputhook" matches entry 2 and sets VideoInputHook. The blanks in the spellings keep a
  // longer word such as "-VideoInputHook2" from matching.
  bool* flags[] = {&options.AudioInputHook,  &options.AudioOutputHook, &options.VideoInputHook,
                   &options.VideoOutputHook, &options.FrameInputHook,  &options.FrameOutputHook};
  for (size_t i = 0; i < std::size(kHookSwitches); i++)
    *flags[i] = lowered.find(Lower(kHookSwitches[i])) != std::string::npos;
  return SetOutput(ATaskIndex, AFileName, &options);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                              TOutputOptions* AOptions) {
  return SetOutput(ATaskIndex, MemoryStreamName(AStream.Handle(), APrivateData), AOptions);
}

int TCustomEncoder::SetOutput(int ATaskIndex, const TMemoryStreamRegistration& AStream, const std::string& APrivateData,
                              const std::string& AOptions, const std::string& APresets) {
  return SetOutput(ATaskIndex, MemoryStreamName(AStream.Handle(), APrivateData), AOptions, APresets);
}

// Prepares the task if that has not happened yet, so a filter command can be given before Start.
// An empty slot gives false without touching FLastErrMsg.
bool TCustomEncoder::InitTask(int ATaskIndex) {
  const TFFmpegPtr task = FFFmpegList.Get(ATaskIndex);
  if (!task) return false;
  if (task->EnsureTranscodeInit()) return true;
  FLastErrMsg = task->LastErrMsg();
  return false;
}

// There is no CheckWorking here or in QueueFilterCommand: both accept commands during a run.
bool TCustomEncoder::SendFilterCommand(int ATaskIndex, const std::string& ATarget, const std::string& ACmd,
                                       const std::string& AArg, int AFlags) {
  if (!InitTask(ATaskIndex)) return false;
  return FFFmpegList.Get(ATaskIndex)->SendFilterCommand(ATarget, ACmd, AArg, AFlags);
}

bool TCustomEncoder::QueueFilterCommand(int ATaskIndex, const std::string& ATarget, const std::string& ACmd,
                                        const std::string& AArg, int AFlags, double APts) {
  if (!InitTask(ATaskIndex)) return false;
  // The task takes the time before the flags, the reverse of this method's own order.
  return FFFmpegList.Get(ATaskIndex)->QueueFilterCommand(ATarget, ACmd, AArg, APts, AFlags);
}

void TCustomEncoder::ClearTasks() {
  // DoAllTerminated sets FTerminated but leaves FWorking on, so a finished run may be cleared
  // although CheckWorking would still refuse it.
  if (FWorking && !FTerminated) throw TEngineError("Cannot ClearTasks while working.");
  // Raised before the list is emptied: a delivery begun earlier then sees a different generation
  // in Deliver and does not release a slot that may have been refilled.
  ++FGeneration;
  // Destroyed outside the list's lock: a task's destructor waits for its run.
  for (auto& task : FFFmpegList.TakeAll()) task.reset();
  FLastErrMsg.clear();
  {
    // Taken only after the tasks are gone. A worker needs this lock in DoTaskTerminate to finish,
    // so holding it while a destructor waits for that worker would block both.
    std::lock_guard<std::recursive_mutex> guard(FTerminateLock);
    FCompleteTasks = 0;
    FCurrentTask = -1;
    FPendingTasks = 0;
    FRunTasks = 0;
  }
  FTerminated = false;
  FThreadMode = false;
  FWorking = false;
  FPaused = false;
  FStepped = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckWorking("RemoveTask");
  // Dropping the returned pointer destroys the task on this thread, unless someone else still
  // shares it.
  FFFmpegList.Delete(ATaskIndex).reset();
}

// The slot can be empty afterwards: StartNextTask skips it, and AddInput or SetOutput on it
// returns -1.
void TCustomEncoder::ReleaseTask(int ATaskIndex) {
  CheckWorking("ReleaseTask");
  FFFmpegList.Release(ATaskIndex).reset();
}
