// A recording session against a stand-in encoder: what it asks of the
// encoder, what it logs, and its buttons at every step.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "app/recorder/RecordingSession.h"
#include "foundation/EngineError.h"
#include "tests/support/TestSupport.h"

namespace {

// Records the calls; answers as told.
class TScriptedEngine : public TRecordingEngine {
public:
  // LoadAVLib sets this from LoadSucceeds. A test that is not about loading sets it directly, and
  // AddTask throws while it is false.
  bool Loaded = false;
  bool LoadSucceeds = true;
  // The task index AddTask returns; a negative value means the input was refused. SetOutputResult
  // reports failure the same way.
  int AddTaskResult = 0;
  int SetOutputResult = 0;
  // Set by Start and cleared by Stop. A report that a test sends through OnTerminate does not
  // clear it, so such a test resets it by hand before the next ClearTasks, which throws while it
  // is set.
  bool Working = false;
  std::string ErrorText;
  // The calls as text, in order. ClearTasks and AddTask throw before they add theirs, so a refused
  // one leaves no entry. Queries and SetLivePreview are not listed.
  std::vector<std::string> Calls;
  // The names EncoderExists says yes to; an empty list means no encoder is found.
  std::vector<std::string> Encoders;
  int32_t PreviewIntervalMs = -1;
  // The live preview has no entry in Calls, so its place is kept as the index of the call that
  // comes next.
  size_t PreviewSetAtCall = 0;  // Calls.size() when it was set

  bool AVLibLoaded() override { return Loaded; }
  bool LoadAVLib(const std::string& APath) override {
    // Logged before the outcome is known, so failed attempts are listed too.
    Calls.push_back("LoadAVLib " + APath);
    Loaded = LoadSucceeds;
    return Loaded;
  }
  void RegisterCaptureDevice() override { Calls.push_back("register_gdicapture"); }
  bool EncoderExists(const std::string& AName) override {
    return std::find(Encoders.begin(), Encoders.end(), AName) != Encoders.end();
  }
  void ClearTasks() override {
    if (Working) throw TEngineError("Cannot ClearTasks while working.");
    Calls.push_back("ClearTasks");
  }
  int AddTask(const std::string& AFileName, const std::string& AOptions) override {
    if (!Loaded) throw TEngineError("FFmpeg libraries not loaded.");
    Calls.push_back("AddTask " + AFileName + " | " + AOptions);
    return AddTaskResult;
  }
  std::string FileInfoText(int ATaskIndex) override { return "File Name: task " + std::to_string(ATaskIndex); }
  int SetOutput(int ATaskIndex, const std::string& AFileName, const std::string& AOptions) override {
    Calls.push_back("SetOutput " + std::to_string(ATaskIndex) + " " + AFileName + " | " + AOptions);
    return SetOutputResult;
  }
  void RemoveTask(int ATaskIndex) override { Calls.push_back("RemoveTask " + std::to_string(ATaskIndex)); }
  void Start(int AThreadCount) override {
    Calls.push_back("Start " + std::to_string(AThreadCount));
    // Numbers the runs from 1. The reports carry this number as their last field, which is how a
    // late report can be told from one of the current run. The copy that finishes a recording is a
    // run of its own.
    ++RunCount;
    Working = true;
  }
  uint64_t Runs() const override { return RunCount; }
  void Stop(bool AWaitForStop) override {
    Calls.push_back(std::string("Stop ") + (AWaitForStop ? "wait" : "nowait"));
    // A stop with nothing running is logged but sends no report.
    if (!Working) return;
    // Cleared before the reports go out, because a handler may start the finishing copy from
    // inside one, and ClearTasks would throw if the flag were still set. Both reports are built
    // before the loop, so they keep the number of the stopped run even when a handler starts
    // another.
    Working = false;  // stays "working" in the encoder until ClearTasks; enough here
    // As the encoder does: the task's report, then the final one, during
    // the wait, or later when told so.
    for (TRecordingTermination report :
         {TRecordingTermination{0, true, false, "", RunCount}, TRecordingTermination{-1, true, false, "", RunCount}}) {
      if (LateReports)
        Late.push_back(report);
      else
        OnTerminate(report);
    }
  }
  // When true, Stop puts its reports into Late, where a test can change them and deliver them
  // after a new run has begun.
  bool LateReports = false;
  std::vector<TRecordingTermination> Late;
  uint64_t RunCount = 0;
  void Pause() override { Calls.push_back("Pause"); }
  void Resume() override { Calls.push_back("Resume"); }
  std::string LastErrMsg() const override { return ErrorText; }
  void SetLivePreview(int32_t AIntervalMs) override {
    PreviewIntervalMs = AIntervalMs;
    PreviewSetAtCall = Calls.size();
  }
};

// Engine comes before Session because the session is built on it, and members are destroyed in
// reverse order, so the engine outlives the session.
struct RecordingSessionTest : ::testing::Test {
  TTempFolder Folder{"session"};
  TScriptedEngine Engine;
  TRecordingSession Session{Engine, "/opt/tamblor/LibAV"};
  std::vector<std::string> Log, Failures, TaskErrors, Statuses;

  void SetUp() override {
    Session.OnLog = [this](const std::string& ALine) { Log.push_back(ALine); };
    Session.OnFailure = [this](const std::string& AMessage) { Failures.push_back(AMessage); };
    Session.OnTaskError = [this](const std::string& AMessage) { TaskErrors.push_back(AMessage); };
    Session.OnStatus = [this](const std::string& ALine) { Statuses.push_back(ALine); };
  }

  bool Start(const TSessionValues& AValues = {}) {
    // A fixed time makes the file name predictable. Years count from 1900 and months from 0, so
    // 126 and 11 mean December 2026 and the name begins with 261215090807.
    std::tm now{};
    now.tm_year = 126, now.tm_mon = 11, now.tm_mday = 15, now.tm_hour = 9, now.tm_min = 8, now.tm_sec = 7;
    // Recording takes two steps: PrepareOutput picks a free path, then StartRecording uses it. The
    // result is false for a refusal by the encoder, while a request that cannot be made at all
    // throws.
    return Session.StartRecording(Session.PrepareOutput(Folder.Path().string(), now), AValues);
  }
};

// The third flag is the stop button. The fourth and fifth change places between recording and
// paused, and the first is off in both. A session that has not yet recorded starts with all of
// them on, unlike one that has gone idle.
constexpr TButtonStates StartupButtons{true, true, true, true, true};
constexpr TButtonStates RecordingButtons{false, true, true, true, false};
constexpr TButtonStates PausedButtons{false, true, true, false, true};
constexpr TButtonStates IdleButtons{true, true, false, false, false};

}  // namespace

TEST_F(RecordingSessionTest, StartLoadsOnceBuildsBothStringsAndStarts) {
  // The one encoder the engine admits to having, and the one named in the output string below.
  Engine.Encoders = {"aac"};
  TSessionValues values;
  values.LeftTop = "2,2";
  values.WH = "1920,1080";
  values.VideoRate = "2m";
  ASSERT_TRUE(Start(values));
  // The handle goes into the input string as a decimal number, so the expected text is built from
  // the session's own value.
  const std::string handle = std::to_string(Session.PauseHandle());
  EXPECT_GT(Session.PauseHandle(), 0);
  // The order matters: the device is registered after the libraries are loaded and before a task
  // names it, old tasks are cleared before the new one is added, and Start comes last. The values
  // set above show up as -capture_offset 2,2, -s 1920,1080 and -b:v 2m.
  EXPECT_EQ(
      Engine.Calls,
      (std::vector<std::string>{
          "LoadAVLib /opt/tamblor/LibAV", "register_gdicapture", "ClearTasks",
          "AddTask video=0:audio=-1 | -f gdicapture -pause_pointer " + handle +
              " -capture_offset 2,2 -capture_flags +showframe+client+cursor -s 1920,1080 -framerate 15 -ar 44100 -ac 2 "
              "-sample_fmt s16",
          "SetOutput 0 " + Folder.Path().string() +
              "/261215090807Tamblor.mp4 | -c:a aac -strict experimental -b:a 192k -ar 44100   "
              "-max_muxing_queue_size 999999 -metadata title=Tamblor录制 -c:v libx264rgb  -preset   ultrafast  "
              "-b:v 2m   -g 15 -tune zerolatency -vsync vfr    -flush_packets 1 -movflags "
              "+frag_keyframe+empty_moov+default_base_moof",
          "Start 1"}));
  EXPECT_EQ(Log, (std::vector<std::string>{"", "File Name: task 0", "", "***Can do convert.", ""}));
  EXPECT_EQ(Session.Buttons(), RecordingButtons);
  // The live preview is asked for before the task is added, which takes it
  // over: four pictures a second.
  EXPECT_EQ(Engine.PreviewIntervalMs, 250);
  // Three calls precede the task, so the index is 3 and must name the AddTask entry.
  EXPECT_EQ(Engine.Calls.at(Engine.PreviewSetAtCall).rfind("AddTask ", 0), 0u);

  // A second session of the process: no second load, the same handle.
  Engine.Stop(true);
  // Emptied so that the first entry belongs to the second recording. ClearTasks in that place
  // shows there was no other load or registration.
  Engine.Calls.clear();
  ASSERT_TRUE(Start());
  EXPECT_EQ(Engine.Calls.front(), "ClearTasks");
  // The space after the number keeps a longer handle with the same leading digits from matching.
  EXPECT_NE(Engine.Calls[1].find("-pause_pointer " + handle + " "), std::string::npos);
}

TEST_F(RecordingSessionTest, RecordingInTheSameSecondAsAnotherGetsANumberedName) {
  std::tm now{};
  now.tm_year = 126, now.tm_mon = 11, now.tm_mday = 15, now.tm_hour = 9, now.tm_min = 8, now.tm_sec = 7;
  const std::string folder = Folder.Path().string();
  // Only a name is chosen; the file does not exist until something writes it.
  EXPECT_EQ(Session.PrepareOutput(folder, now), folder + "/261215090807Tamblor.mp4");
  // A finished recording of that second, and the marker of one that waits
  // to be finished: neither is written over.
  std::ofstream(folder + "/261215090807Tamblor.mp4") << "recorded";
  // Only the marker exists here, not the recording. That alone takes the name, so the search
  // passes over (2) and ends at (3).
  std::ofstream(UnfinishedMarker(folder + "/261215090807Tamblor (2).mp4"));
  EXPECT_EQ(Session.PrepareOutput(folder, now), folder + "/261215090807Tamblor (3).mp4");
}

TEST_F(RecordingSessionTest, RefusedInputOrOutputIsLoggedShownAndLeavesTheButtons) {
  Engine.Loaded = true;
  // A negative index is a refusal, and the message comes from LastErrMsg.
  Engine.AddTaskResult = -5;
  Engine.ErrorText = "Cannot open the screen";
  EXPECT_FALSE(Start());
  EXPECT_EQ(Log, (std::vector<std::string>{"", "***File open error: Cannot open the screen", ""}));
  EXPECT_EQ(Failures, std::vector<std::string>{"***File open error: Cannot open the screen"});
  // A refused start must not leave the window looking as if it were recording.
  EXPECT_EQ(Session.Buttons(), StartupButtons);

  Log.clear();
  Failures.clear();
  // An index other than 0, so that the RemoveTask below has to use the returned index and not a
  // fixed one.
  Engine.AddTaskResult = 3;
  Engine.SetOutputResult = -13;
  Engine.ErrorText = "/nowhere/x.mp4: Permission denied";
  EXPECT_FALSE(Start());
  // The input was already accepted when the output failed. Its task is taken back, and Start is
  // not called.
  EXPECT_EQ(Engine.Calls.back(), "RemoveTask 3");
  EXPECT_EQ(Log, (std::vector<std::string>{"", "File Name: task 3", "",
                                           "***Cannot do convert, error: /nowhere/x.mp4: Permission denied", ""}));
  EXPECT_EQ(Failures, std::vector<std::string>{"***Cannot do convert, error: /nowhere/x.mp4: Permission denied"});
  EXPECT_EQ(Session.Buttons(), StartupButtons);
}

TEST_F(RecordingSessionTest, LibrariesThatDoNotLoadAreLoggedThenTheTaskIsRefused) {
  Engine.LoadSucceeds = false;
  Engine.ErrorText = "Cannot load libavutil.so.57";
  // EXPECT_THROW checks only the type, so the inner handler checks the text and throws the error
  // on.
  EXPECT_THROW(
      {
        try {
          Start();
        } catch (const TEngineError& error) {
          EXPECT_STREQ(error.what(), "FFmpeg libraries not loaded.");
          throw;
        }
      },
      TEngineError);
  // The failed load is only logged. What ends the attempt is AddTask, which throws without the
  // libraries.
  EXPECT_EQ(Log, std::vector<std::string>{"Cannot load libavutil.so.57"});
  EXPECT_EQ(std::count(Engine.Calls.begin(), Engine.Calls.end(), "register_gdicapture"), 0);
  // The next request tries again.
  Engine.LoadSucceeds = true;
  EXPECT_TRUE(Start());
  // Registration belongs to a successful load: the failed attempt made none, and the second
  // attempt makes exactly one.
  EXPECT_EQ(std::count(Engine.Calls.begin(), Engine.Calls.end(), "register_gdicapture"), 1);
}

TEST_F(RecordingSessionTest, ButtonsAndPauseFlagFollowEveryStep) {
  EXPECT_EQ(Session.Buttons(), StartupButtons);
  // Pause and resume while idle (global hotkeys pressed by accident) change
  // nothing and reach no encoder.
  for (auto step : {&TRecordingSession::PauseRecording, &TRecordingSession::ResumeRecording}) {
    (Session.*step)();
    EXPECT_EQ(Session.Buttons(), StartupButtons);
    EXPECT_EQ(Session.PauseFlag(), 0);
  }
  // Not even the libraries are loaded by a pause or resume without a recording.
  EXPECT_TRUE(Engine.Calls.empty());
  ASSERT_TRUE(Start());
  EXPECT_EQ(Session.PauseFlag(), 0);
  EXPECT_EQ(Session.Buttons(), RecordingButtons);
  Session.PauseRecording();
  EXPECT_EQ(Session.Buttons(), PausedButtons);
  EXPECT_EQ(Session.PauseFlag(), 1);
  Session.ResumeRecording();
  EXPECT_EQ(Session.Buttons(), RecordingButtons);
  EXPECT_EQ(Session.PauseFlag(), 0);
  Session.PauseRecording();
  // Stop while paused: the reports come during the wait; the flag stays.
  Session.StopRecording();
  // The double delivers both reports inside Stop, so the session is already idle when
  // StopRecording returns.
  EXPECT_EQ(Session.Buttons(), IdleButtons);
  EXPECT_EQ(Session.PauseFlag(), 1);
  EXPECT_FALSE(Session.Recording());
  // Only the last four calls are compared; the ones before them belong to the start.
  EXPECT_EQ((std::vector<std::string>(Engine.Calls.end() - 4, Engine.Calls.end())),
            (std::vector<std::string>{"Pause", "Resume", "Pause", "Stop wait"}));

  // After the run, pause and resume leave the idle buttons and the flag.
  Session.ResumeRecording();
  Session.PauseRecording();
  EXPECT_EQ(Session.Buttons(), IdleButtons);
  EXPECT_EQ(Session.PauseFlag(), 1);
  // The stop is still the last call, so the two steps above did not reach the encoder.
  EXPECT_EQ(Engine.Calls.back(), "Stop wait");

  // Stop with nothing running: only the stop button goes off.
  TScriptedEngine idleEngine;
  TRecordingSession idle(idleEngine, "/x");
  idle.StopRecording();
  // Nothing was running, so no report came to turn the other buttons off.
  EXPECT_EQ(idle.Buttons(), (TButtonStates{true, true, false, true, true}));
}

TEST_F(RecordingSessionTest, ReportsBecomeStatusLineWarningAndIdle) {
  ASSERT_TRUE(Start());
  Engine.OnProgress({150, 15, 123456, 10000000});
  // The values are shown as they arrive; the time stays in microseconds, so ten seconds read
  // 10000000.
  EXPECT_EQ(Statuses, std::vector<std::string>{"Frame number: 150; FPS: 15; Size: 123456; Time: 10000000"});
  // A task's report changes no button; its error is shown once.
  Engine.OnTerminate({0, false, true, "Error while writing: No space left on device", 1});
  EXPECT_EQ(Session.Buttons(), RecordingButtons);
  // A full disk gets a line in plain words first, with the encoder's own message kept below it.
  EXPECT_EQ(TaskErrors, std::vector<std::string>{"磁盘已满 (No space left on device)\n"
                                                 "Error while writing: No space left on device"});
  // The negative index marks the end of the run, and only this report makes the session idle.
  Engine.OnTerminate({-1, false, false, "", 1});
  EXPECT_EQ(Session.Buttons(), IdleButtons);
  EXPECT_EQ(TaskErrors.size(), 1u);
}

TEST_F(RecordingSessionTest, LateReportsOfTheStoppedRecordingLeaveTheNextOneAlone) {
  int ended = 0;
  // Called for the report of the task as well as the final one, which is why a single recording
  // counts two at the end.
  Session.OnEnded = [&](const TRecordingTermination&) { ++ended; };
  ASSERT_TRUE(Start());
  // Ctrl+F11, then Ctrl+F12 at once: the first recording's reports are
  // still on their way when the second one starts.
  Engine.LateReports = true;
  // The reports are held back, so the session hears nothing of the end before the next start.
  Session.StopRecording();
  ASSERT_TRUE(Start());
  ASSERT_EQ(Engine.Late.size(), 2u);
  Engine.Late[0].Exception = true;
  Engine.Late[0].ExceptionMsg = "Error while writing: No space left on device";
  // These carry run number 1 while the engine is already at 2, so they must not change the state
  // of the second recording.
  for (const TRecordingTermination& report : Engine.Late) Engine.OnTerminate(report);
  EXPECT_EQ(Session.Buttons(), RecordingButtons);
  EXPECT_TRUE(Session.Recording());
  // The message of a late report is passed on as it is, without the extra line a full disk gets
  // during the current run.
  EXPECT_EQ(ended, 0);
  // Its failure is still told.
  EXPECT_EQ(TaskErrors, std::vector<std::string>{"Error while writing: No space left on device"});

  // The second recording's own reports end it.
  Engine.LateReports = false;
  Session.StopRecording();
  EXPECT_EQ(Session.Buttons(), IdleButtons);
  EXPECT_FALSE(Session.Recording());
  EXPECT_EQ(ended, 2);
}

TEST_F(RecordingSessionTest, NewRequestWhileRecordingIsRefusedAndKeepsTheRecording) {
  ASSERT_TRUE(Start());
  const size_t calls = Engine.Calls.size();
  // The engine's ClearTasks throws while it is working and does so before logging, so a refused
  // request leaves the list of calls unchanged.
  EXPECT_THROW(Start(), TEngineError);
  EXPECT_EQ(Engine.Calls.size(), calls);
  EXPECT_EQ(Session.Buttons(), RecordingButtons);
  EXPECT_TRUE(Session.Recording());
}

namespace {

std::string Box(const std::string& AType, const std::string& APayload = std::string()) {
  const uint32_t size = static_cast<uint32_t>(8 + APayload.size());
  // The size is big-endian and includes the 8 bytes of header: Box("ftyp", "isom") is 12 bytes.
  return std::string{char(size >> 24), char(size >> 16), char(size >> 8), char(size)} + AType + APayload;
}

// What the encoder would have written: fragments, or an ordinary MP4.
const std::string Fragmented = Box("ftyp", "isom") + Box("moov", Box("mvex")) + Box("moof") + Box("mdat", "frag");
// A moov that holds a track, with no mvex and no moof in the file, is what the finisher accepts as
// a finished copy.
const std::string Indexed = Box("ftyp", "isom") + Box("moov", Box("trak")) + Box("mdat", "done");

}  // namespace

TEST_F(RecordingSessionTest, StopFinishesTheFragmentedFileBeforeGoingIdle) {
  std::vector<std::function<void()>> deferred;
  // Collects the calls instead of running them, so the test plays the event loop and can look at
  // the state between the stop and the copy.
  Session.Defer = [&](std::function<void()> ACall) { deferred.push_back(std::move(ACall)); };
  std::vector<std::string> finishing;
  std::vector<TFinishedRecording> finished;
  int ended = 0;
  Session.OnFinishing = [&](const std::filesystem::path& AFile, bool) { finishing.push_back(AFile.string()); };
  Session.OnFinished = [&](const TFinishedRecording& AResult) { finished.push_back(AResult); };
  // Counts only the final report, not the task's.
  Session.OnEnded = [&](const TRecordingTermination& AReport) { ended += AReport.TaskIndex < 0; };
  ASSERT_TRUE(Start());
  const std::filesystem::path file = Folder.Path() / "261215090807Tamblor.mp4";
  // Marked before the engine may write a byte.
  EXPECT_TRUE(std::filesystem::exists(UnfinishedMarker(file)));
  // The double writes no files, so the test writes the recording itself. It has to do so after
  // Start, or PrepareOutput would find the name taken and choose a numbered one.
  std::ofstream(file, std::ios::binary) << Fragmented;
  Engine.OnProgress({45, 15, 1000, 3000000});

  Session.StopRecording();
  // The recording's reports came; the copy waits for the event loop.
  EXPECT_FALSE(Session.Recording());
  EXPECT_TRUE(Session.Finishing());
  // Start, stop and resume are off while the copy is pending.
  EXPECT_EQ(Session.Buttons(), (TButtonStates{false, true, false, true, false}));
  // The end is not announced yet, because the file is still going to be replaced.
  EXPECT_EQ(ended, 0);
  // A stop meanwhile does not cut the copy short; a start is refused.
  Engine.Calls.clear();
  Session.StopRecording();
  // Refused with a message and the result false, where a request during a recording throws.
  EXPECT_FALSE(Start());
  EXPECT_TRUE(Engine.Calls.empty());
  ASSERT_EQ(Failures.size(), 1u);
  EXPECT_NE(Failures[0].find("still being finished"), std::string::npos);

  // The second stop must not have queued another copy.
  ASSERT_EQ(deferred.size(), 1u);
  Engine.Working = false;
  deferred[0]();
  EXPECT_EQ(finishing, std::vector<std::string>{file.string()});
  // The copy reuses the same engine, with the recording as input and the finishing file as output.
  // Streams are copied, not encoded again, and faststart moves the index to the front.
  EXPECT_EQ(
      Engine.Calls,
      (std::vector<std::string>{
          "ClearTasks", "AddTask " + file.string() + " | -fflags +discardcorrupt",
          "SetOutput 0 " + FinishingFile(file).string() + " | -map 0 -c copy -movflags +faststart -f mp4", "Start 1"}));
  // 0 turns off the preview the recording had asked for.
  EXPECT_EQ(Engine.PreviewIntervalMs, 0);
  // The copy's progress is not the recording's status line.
  const size_t statuses = Statuses.size();
  Engine.OnProgress({0, 0, 2000, 2900000});
  EXPECT_EQ(Statuses.size(), statuses);

  // Stands for the engine's output and must be there before the final report, on which the
  // finisher checks the copy and puts it in place of the recording.
  std::ofstream(FinishingFile(file), std::ios::binary) << Indexed;
  // The copy's Start raised the run count to 2, so its reports have to carry 2 to be taken as
  // current.
  Engine.OnTerminate({0, true, false, "", 2});
  Engine.OnTerminate({-1, true, false, "", 2});
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].Error, "");
  EXPECT_FALSE(finished[0].Recovered);
  // From the copy's last progress, not the 3000000 the recording had reported.
  EXPECT_EQ(finished[0].DurationUs, 2900000);
  EXPECT_EQ(ReadAll(file), Indexed);
  EXPECT_FALSE(std::filesystem::exists(FinishingFile(file)));
  EXPECT_FALSE(std::filesystem::exists(UnfinishedMarker(file)));
  // The recording's end is announced once, after the copy, and not a second time for the copy's
  // own run.
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(Session.Buttons(), IdleButtons);
  EXPECT_FALSE(Session.Finishing());
}

TEST_F(RecordingSessionTest, FailedCopyKeepsTheFragmentedFileAndTheEngineError) {
  ASSERT_TRUE(Start());
  const std::filesystem::path file = Folder.Path() / "261215090807Tamblor.mp4";
  std::ofstream(file, std::ios::binary) << Fragmented;
  std::vector<TFinishedRecording> finished;
  Session.OnFinished = [&](const TFinishedRecording& AResult) { finished.push_back(AResult); };
  // Without Defer the copy starts at once; this engine refuses its output.
  Engine.Working = false;
  // Set only after the recording has started, so that it is the copy's output that is refused.
  Engine.SetOutputResult = -28;
  Engine.ErrorText = "No space left on device";
  Engine.OnTerminate({-1, true, false, "", 1});
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].Error, "No space left on device");
  EXPECT_FALSE(finished[0].Indexed);
  // The copy's own task is taken back, just as with a refused recording.
  EXPECT_EQ(Engine.Calls.back(), "RemoveTask 0");
  EXPECT_EQ(ReadAll(file), Fragmented);
  // The marker goes even though the copy failed, so the next start does not try this file again.
  // It stays playable as fragments.
  EXPECT_FALSE(std::filesystem::exists(UnfinishedMarker(file)));
  EXPECT_EQ(Session.Buttons(), IdleButtons);
  EXPECT_NE(Log.back().find("stays fragmented: No space left on device"), std::string::npos);
}

TEST_F(RecordingSessionTest, RecordingThatWroteNothingIsNotCopiedNorKept) {
  const struct {
    const char* Name;
    const char* Bytes;  // what the encoder wrote, or null for no file
    const char* Said;   // what the user is told, "" for nothing
  } cases[] = {
      {"no file", nullptr, ""},
      // Stopped before its first picture: a header that expects fragments.
      {"header only", "header", "stopped before the first picture: no file is kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<TRecordingTermination> ended;
    // Set again in each pass, because it refers to a list that lives only for that pass.
    Session.OnEnded = [&](const TRecordingTermination& AReport) {
      if (AReport.TaskIndex < 0) ended.push_back(AReport);
    };
    ASSERT_TRUE(Start());
    const std::filesystem::path file = Folder.Path() / "261215090807Tamblor.mp4";
    // Bytes serves only as a yes or no here. What is written is a header whose mvex announces
    // fragments, with none behind it.
    if (c.Bytes) std::ofstream(file, std::ios::binary) << Box("ftyp", "isom") + Box("moov", Box("mvex"));
    Engine.Calls.clear();
    Session.StopRecording();
    // The stop is the only call, so no copy was started for a file without pictures.
    EXPECT_EQ(Engine.Calls, std::vector<std::string>{"Stop wait"});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(UnfinishedMarker(file)));
    EXPECT_EQ(Session.Buttons(), IdleButtons);
    EXPECT_FALSE(Session.Finishing());
    ASSERT_EQ(ended.size(), 1u);
    // Both halves must agree with Said. An empty text is found in every message, so that case
    // passes only when Exception is false; the other needs the text and the flag.
    EXPECT_EQ(ended[0].ExceptionMsg.find(c.Said) != std::string::npos && ended[0].Exception, *c.Said != 0)
        << ended[0].ExceptionMsg;
    Engine.Stop(true);
  }
}

TEST_F(RecordingSessionTest, RecordingThatEndsWithoutAStopIsToldToTheUser) {
  ASSERT_TRUE(Start());
  Engine.ErrorText = "waveIn device closed.";
  // The task ran to its end by itself: its source went away.
  Engine.OnTerminate({0, true, false, "", 1});
  Engine.OnTerminate({-1, true, false, "", 1});
  // No stop was requested, so a normal end of the task counts as a loss, and the engine's last
  // error is added as the likely cause.
  EXPECT_EQ(TaskErrors, std::vector<std::string>{"录制意外结束 (the recording ended without being stopped): "
                                                 "waveIn device closed."});
  EXPECT_EQ(Session.Buttons(), IdleButtons);

  // A stopped one is not.
  TaskErrors.clear();
  // The end came from the test and not from Stop, so the engine still counts as working, and the
  // next start would throw in ClearTasks.
  Engine.Working = false;
  ASSERT_TRUE(Start());
  Session.StopRecording();
  // The reports are the same as above; what differs is that the session had asked for the end.
  EXPECT_TRUE(TaskErrors.empty());
}
