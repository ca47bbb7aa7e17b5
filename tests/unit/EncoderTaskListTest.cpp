// The encoder's task list: adding tasks, inputs and outputs, the guards and
// their messages, released slots, the settings that reach the tasks, memory
// streams and the file-information text.
#include <fstream>
#include <iterator>

#include "EncoderTestSupport.h"
#include "RunTestSupport.h"
#include "foundation/EngineError.h"
#include "foundation/MemoryStreamRegistry.h"

using namespace encoder_test;

namespace {

// Turns a raised engine error into its text, so that a call can be checked with one comparison.
// Other exception types pass through and fail the test; the fallback text matches no expected
// message, so a call that raises nothing fails as well.
std::string ErrorOf(const std::function<void()>& ACall) {
  try {
    ACall();
  } catch (const TEngineError& e) {
    return e.what();
  }
  return "(nothing raised)";
}

}  // namespace

TEST_F(EncoderTest, AddTaskFillsAnEmptyFileNameAndKeepsACopyOfTheOptions) {
  TInputOptions options;
  options.Options = kLavfi;
  options.Tag = 7;
  const std::string source = VideoSource(1);
  ASSERT_EQ(FEncoder->AddTask(source, &options), 0) << FEncoder->LastErrMsg();
  // The record is passed by pointer, and the empty file name is filled in within the caller's own
  // record.
  EXPECT_EQ(options.FileName, source);

  // Changing the caller's record after the call must not reach the stored options, which are read
  // back next.
  options.Options = "changed afterwards";
  const TInputOptions stored = FEncoder->InputOptions(0, 0);
  EXPECT_EQ(stored.FileName, source);
  EXPECT_EQ(stored.Options, kLavfi);
  EXPECT_EQ(stored.Tag, 7);
  EXPECT_EQ(FEncoder->InputCount(0), 1);
  EXPECT_NE(FEncoder->InputFiles(0, 0), nullptr);

  // A second input of the same task gets its own copy and decoder.
  ASSERT_EQ(FEncoder->AddInput(0, "sine=frequency=440:sample_rate=44100:duration=1", kLavfi), 1)
      << FEncoder->LastErrMsg();
  EXPECT_EQ(FEncoder->InputCount(0), 2);
  EXPECT_EQ(FEncoder->InputOptions(0, 1).Options, kLavfi);
  ASSERT_NE(FEncoder->Decoders(0, 1), nullptr);
  // Decoders are held per input, so two inputs of one task must not share one.
  EXPECT_NE(FEncoder->Decoders(0, 0), FEncoder->Decoders(0, 1));
}

TEST_F(EncoderTest, FileInformationDescribesTheInput) {
  ASSERT_EQ(FEncoder->AddTask(VideoSource(2), kLavfi), 0) << FEncoder->LastErrMsg();
  const std::string text = FEncoder->Decoders(0, 0)->FileInfoText();
  // Each piece is searched for on its own, so the order of the lines is not checked. A generated
  // source has neither size nor duration, hence 0 Byte and N/A.
  for (const char* line : {"File Name: testsrc=size=160x120", "Format Name: lavfi\n",
                           "Format Long Name: Libavfilter virtual input device\n", "File Size: 0 Byte\n",
                           "Duration: N/A, start: 0.000000, bitrate: N/A\n", "  Stream #0, 1/15: Video: rawvideo",
                           "160x120", "15 tbr, 15 tbn"})
    EXPECT_NE(text.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << text;

  // A file: its size, duration and metadata.
  const std::string file = Path("info.mp4");
  // The index is 1 because the lavfi task above still holds slot 0. That task has no output and
  // fails at its start, which does not keep this one from writing the file.
  ASSERT_EQ(AddVideoTask("info.mp4", 1), 1);
  FEncoder->Start(0);
  // Needed before the next AddTask: after Start the list refuses changes until it is cleared, even
  // when the run has ended.
  FEncoder->ClearTasks();
  ASSERT_EQ(FEncoder->AddTask(file, ""), 0) << FEncoder->LastErrMsg();
  const std::string fileText = FEncoder->Decoders(0, 0)->FileInfoText();
  EXPECT_NE(fileText.find("Format Name: mov,mp4,m4a,3gp,3g2,mj2\n"), std::string::npos) << fileText;
  EXPECT_NE(fileText.find(" KB\n"), std::string::npos) << fileText;
  EXPECT_NE(fileText.find("Duration: 00:00:01.0"), std::string::npos) << fileText;
  EXPECT_NE(fileText.find("Metadata:\n  major_brand     : isom\n"), std::string::npos) << fileText;
  EXPECT_NE(fileText.find("\n    Metadata:\n      language        : und\n"), std::string::npos) << fileText;
  // The MP4 muxer doubles the time base of 1/15 until it reaches at least 10000 ticks a second: 15
  // * 1024 = 15360.
  EXPECT_NE(fileText.find("  Stream #0[0x1](und), 1/15360: Video: h264"), std::string::npos) << fileText;
  // The inner find gives the first place and the outer one searches after it, so the aspect ratios
  // may appear once at most.
  EXPECT_EQ(fileText.find("SAR 1:1 DAR 4:3", fileText.find("SAR 1:1 DAR 4:3") + 1), std::string::npos) << fileText;
  EXPECT_NE(fileText.find(" (default)"), std::string::npos) << fileText;

  // Without an input: empty, with the decoder's own message.
  EXPECT_EQ(FEncoder->Decoder()->FileInfoText(), "");
  EXPECT_EQ(FEncoder->Decoder()->LastErrMsg(), "file not loaded.");
}

// The start time keeps its sign, also between -1 s and 0.
TEST_F(EncoderTest, FileInformationShowsNegativeStartTimes) {
  // With -0.5 the whole seconds are 0, which can't carry a sign, so the minus must come from the
  // full value. With -1.5 the whole part is negative itself.
  const struct {
    const char* Shift;
    const char* Start;
  } cases[] = {{"-0.5", "start: -0.500000,"}, {"-1.5", "start: -1.500000,"}, {"+0.5", "start: 0.500000,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shift);
    // Empties the list, so that the new task gets index 0 in each pass.
    FEncoder->ClearTasks();
    // Dividing by TB turns seconds into ticks. At 10 pictures a second TB is 1/10, so -0.5/TB is
    // -5 ticks and the first picture lies at -0.5 s.
    const std::string source = "testsrc=size=64x48:rate=10,setpts=PTS" + std::string(c.Shift) + "/TB";
    ASSERT_EQ(FEncoder->AddTask(source, kLavfi), 0) << FEncoder->LastErrMsg();
    const std::string text = FEncoder->Decoders(0, 0)->FileInfoText();
    EXPECT_NE(text.find(c.Start), std::string::npos) << text;
  }
}

TEST_F(EncoderTest, UnopenableInputLeavesTheListAsItWas) {
  const std::string missing = Path("missing.mp4");
  EXPECT_LT(FEncoder->AddTask(missing, ""), 0);
  EXPECT_NE(FEncoder->LastErrMsg().find(missing), std::string::npos) << FEncoder->LastErrMsg();
  // A failed AddTask must not leave an empty slot behind, or later indexes would shift.
  EXPECT_EQ(FEncoder->TasksCount(), 0);

  // A bad option: the parser's message.
  EXPECT_LT(FEncoder->AddTask(VideoSource(1), "-f lavfi -no_such_option 1"), 0);
  EXPECT_NE(FEncoder->LastErrMsg().find("no_such_option"), std::string::npos) << FEncoder->LastErrMsg();
  EXPECT_EQ(FEncoder->TasksCount(), 0);

  // A failed further input keeps the task's other files.
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0);
  EXPECT_LT(FEncoder->AddInput(0, missing, ""), 0);
  EXPECT_EQ(FEncoder->InputCount(0), 1);
  // An input index past the end gives a default record instead of an error.
  EXPECT_EQ(FEncoder->InputOptions(0, 1).FileName, "");
  EXPECT_LT(FEncoder->SetOutput(0, Path("out.mp4"), "-c:v no_such_encoder"), 0);
  EXPECT_NE(FEncoder->LastErrMsg().find("no_such_encoder"), std::string::npos) << FEncoder->LastErrMsg();
  EXPECT_EQ(FEncoder->OutputCount(0), 0);
  // The task is still usable after the refused input and the refused output.
  EXPECT_GE(FEncoder->SetOutput(0, Path("out.mp4"), kVideoOutput), 0) << FEncoder->LastErrMsg();
}

TEST_F(EncoderTest, ListOperationsAreRefusedFromStartUntilClearTasks) {
  // Twenty seconds at real-time speed keep the task running while the guards are checked.
  ASSERT_EQ(AddVideoTask("a.mp4", 20, kLavfiRealTime), 0);
  FEncoder->Start(1);
  ASSERT_TRUE(FEncoder->Working());
  // The calls use slot 0, which exists, so the refusal comes from the run and not from the index.
  // The message for Start names StartTask.
  const struct {
    const char* Name;
    std::function<void()> Call;
  } kGuarded[] = {
      {"AddTask", [&] { FEncoder->AddTask(VideoSource(1), kLavfi); }},
      {"AddInput", [&] { FEncoder->AddInput(0, VideoSource(1), kLavfi); }},
      {"SetOutput", [&] { FEncoder->SetOutput(0, Path("b.mp4"), kVideoOutput); }},
      {"Exchange", [&] { FEncoder->Exchange(0, 0); }},
      {"RemoveTask", [&] { FEncoder->RemoveTask(0); }},
      {"StartTask", [&] { FEncoder->Start(1); }},
  };
  for (const auto& guarded : kGuarded)
    EXPECT_EQ(ErrorOf(guarded.Call), std::string("Cannot ") + guarded.Name + " while working.");
  // Kept out of the table because it behaves differently: refused only while tasks run, and after
  // their end the one call that frees the list.
  EXPECT_EQ(ErrorOf([&] { FEncoder->ClearTasks(); }), "Cannot ClearTasks while working.");

  FEncoder->Stop(true);
  // The final report is delivered on the main thread, so the test has to pump for it even though
  // Stop(true) has returned.
  ASSERT_TRUE(PumpUntil([&] { return FEvents.FinalReported(); }));
  // Ended, still working: the guards hold until ClearTasks.
  EXPECT_TRUE(FEncoder->Terminated());
  // Terminated and Working are both true between the end of a run and ClearTasks, so Working alone
  // does not tell that tasks are still running.
  EXPECT_TRUE(FEncoder->Working());
  for (const auto& guarded : kGuarded)
    EXPECT_EQ(ErrorOf(guarded.Call), std::string("Cannot ") + guarded.Name + " while working.");
  FEncoder->ClearTasks();
  EXPECT_FALSE(FEncoder->Working());
  EXPECT_FALSE(FEncoder->Terminated());
  EXPECT_EQ(FEncoder->TasksCount(), 0);
  EXPECT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0) << FEncoder->LastErrMsg();
}

TEST_F(EncoderTest, IndexesOutsideTheListAndReleasedSlots) {
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0);
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 1);
  // With two tasks only 0 and 1 are valid. The message carries the offending index, for Exchange
  // the second argument: its first, 0, is fine.
  const struct {
    int Index;
    std::function<void(int)> Call;
  } kOutside[] = {
      {2, [&](int i) { FEncoder->AddInput(i, VideoSource(1), kLavfi); }},
      {-1, [&](int i) { FEncoder->SetOutput(i, Path("x.mp4"), kVideoOutput); }},
      {5, [&](int i) { FEncoder->Exchange(0, i); }},
      {3, [&](int i) { FEncoder->RemoveTask(i); }},
      {9, [&](int i) { FEncoder->FFmpegs(i); }},
  };
  for (const auto& c : kOutside)
    EXPECT_EQ(ErrorOf([&] { c.Call(c.Index); }), "List index out of bounds (" + std::to_string(c.Index) + ")");

  // A released task leaves its slot empty; the others keep their places.
  TFFmpeg* second = FEncoder->FFmpegs(1);
  FEncoder->ReleaseTask(0);
  // ReleaseTask does not shorten the list, so indexes held by callers stay valid.
  EXPECT_EQ(FEncoder->TasksCount(), 2);
  EXPECT_EQ(FEncoder->FFmpegs(0), nullptr);
  EXPECT_EQ(FEncoder->FFmpegs(1), second);
  EXPECT_EQ(FEncoder->GetTaskIndex(second), 1);
  // -1 marks an empty slot, as opposed to the number of inputs of a live task.
  EXPECT_EQ(FEncoder->InputCount(0), -1);
  EXPECT_EQ(FEncoder->InputFiles(0, 0), nullptr);
  EXPECT_EQ(FEncoder->Decoders(0, 0), nullptr);
  EXPECT_EQ(FEncoder->InputOptions(0, 0).Options, "");
  // Reading options from an empty slot gives a default record, whose bits per pixel are 32.
  EXPECT_EQ(FEncoder->OutputOptions(0, 0).VideoHookBitsPixel, 32);
  EXPECT_FALSE(FEncoder->InitTask(0));
  // An empty slot is inside the list, so nothing is raised as for an index outside it; the call
  // returns -1 and leaves its reason in LastErrMsg.
  EXPECT_EQ(FEncoder->AddInput(0, VideoSource(1), kLavfi), -1);
  EXPECT_EQ(FEncoder->LastErrMsg(), "The task #0 had been released.");
  EXPECT_EQ(FEncoder->SetOutput(0, Path("x.mp4"), kVideoOutput), -1);
  EXPECT_EQ(FEncoder->LastErrMsg(), "The task #0 had been released.");

  // Exchange swaps slots, RemoveTask moves later tasks down.
  FEncoder->Exchange(0, 1);
  EXPECT_EQ(FEncoder->FFmpegs(0), second);
  // After the swap the list is {second, empty}. Removing slot 0 moves the empty slot down, which
  // leaves one entry, and that entry is null.
  FEncoder->RemoveTask(0);
  EXPECT_EQ(FEncoder->TasksCount(), 1);
  EXPECT_EQ(FEncoder->FFmpegs(0), nullptr);
}

TEST_F(EncoderTest, IntervalsAndSettingsReachEveryTask) {
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0);
  FEncoder->SetPreviewInterval(5);
  // Values below 10 ms are raised to 10. The task keeps microseconds, so 10 becomes 10000 there.
  EXPECT_EQ(FEncoder->PreviewInterval(), 10);
  EXPECT_EQ(FEncoder->FFmpegs(0)->FPreviewInterval, 10000);
  FEncoder->SetProgressInterval(2);
  EXPECT_EQ(FEncoder->ProgressInterval(), 10);
  EXPECT_EQ(FEncoder->FFmpegs(0)->ReportInterval(), 10000);
  FEncoder->SetProgressInterval(250);
  // The same conversion without the lower limit coming into play: 250 ms * 1000 = 250000.
  EXPECT_EQ(FEncoder->FFmpegs(0)->ReportInterval(), 250000);
  FEncoder->SetReadTimeout(1234);
  FEncoder->SetWriteTimeout(4321);
  EXPECT_EQ(FEncoder->FFmpegs(0)->FReadTimeout, 1234);
  EXPECT_EQ(FEncoder->FFmpegs(0)->FWriteTimeout, 4321);
  FEncoder->SetPreviewVideo(true);
  FEncoder->SetPreviewBitmap(true);
  // The two switches set separate bits of one mask; clearing the first below must leave the second
  // in place.
  EXPECT_EQ(FEncoder->FFmpegs(0)->PostHooks(), phPreview | phBitmap);
  FEncoder->SetPreviewVideo(false);
  EXPECT_EQ(FEncoder->FFmpegs(0)->PostHooks(), phBitmap);
  FEncoder->SetPreviewAudio(true);
  EXPECT_TRUE(FEncoder->FFmpegs(0)->FPreviewAudio);
  EXPECT_FALSE(FEncoder->FrameRateEmulation());
  FEncoder->SetFrameRateEmulation(true);
  EXPECT_TRUE(FEncoder->FrameRateEmulation());
  EXPECT_EQ(FEncoder->FFmpegs(0)->Frate_emu, 1);

  // A task added later takes the stored values.
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 1);
  // These values were set before this task existed, so AddTask must copy the encoder's settings
  // into it.
  EXPECT_EQ(FEncoder->FFmpegs(1)->ReportInterval(), 250000);
  EXPECT_EQ(FEncoder->FFmpegs(1)->FPreviewInterval, 10000);
  EXPECT_EQ(FEncoder->FFmpegs(1)->FReadTimeout, 1234);
  EXPECT_EQ(FEncoder->FFmpegs(1)->PostHooks(), phBitmap);
}

TEST_F(EncoderTest, HookSwitchesReachTheTaskInTheTablesSpelling) {
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0);
  // The option table is case-sensitive: the text as given is refused.
  {
    // Goes to the task directly, past SetOutput, to show what happens to the text when the encoder
    // does not treat the switches first.
    TFFmpeg& task = *FEncoder->FFmpegs(0);
    TFileOptions options;
    options.init(task);
    int ret;
    try {
      ret = task.OpenOutputFile(options, "-c:v libx264rgb -VIDEOINPUTHOOK", Path("raw.mp4"), "");
    } catch (const FFmpegException&) {
      ret = -1;
    }
    // Runs before the check, because a failed ASSERT leaves the test at once and would skip it.
    options.uninit(task);
    ASSERT_LT(ret, 0);
  }
  // Index 0 also shows that the refused attempt above added no output to the task.
  ASSERT_EQ(FEncoder->SetOutput(0, Path("a.mp4"), "-c:v libx264rgb -VIDEOINPUTHOOK"), 0) << FEncoder->LastErrMsg();
  const TOutputOptions stored = FEncoder->OutputOptions(0, 0);
  EXPECT_TRUE(stored.VideoInputHook);
  EXPECT_FALSE(stored.VideoOutputHook);
  EXPECT_EQ(stored.VideoHookBitsPixel, 32);
  // The task gets a handler only for the hook that was asked for; the other one stays unset.
  EXPECT_TRUE(FEncoder->FFmpegs(0)->OnInputVideoHook);
  EXPECT_FALSE(FEncoder->FFmpegs(0)->OnOutputVideoHook);

  // Adjacent switches share a blank; every one is found.
  ASSERT_EQ(FEncoder->SetOutput(0, Path("b.mp4"), "-videooutputhook -FrameInputHook -AUDIOINPUTHOOK -c:v libx264rgb"),
            1)
      << FEncoder->LastErrMsg();
  const TOutputOptions second = FEncoder->OutputOptions(0, 1);
  // Three switches in three spellings. Were the blank after one used up by its match, the next
  // would not be found.
  EXPECT_TRUE(second.VideoOutputHook && second.FrameInputHook && second.AudioInputHook);
  EXPECT_FALSE(second.VideoInputHook || second.FrameOutputHook || second.AudioOutputHook);

  // The record form: the flags as given, the file name filled in.
  TOutputOptions record;
  // Here the hooks come from the record's fields and not from switches in the option text.
  record.Options = "-c:v libx264rgb";
  record.FrameOutputHook = true;
  record.VideoHookBitsPixel = 24;
  ASSERT_EQ(FEncoder->SetOutput(0, Path("c.mp4"), &record), 2) << FEncoder->LastErrMsg();
  EXPECT_EQ(record.FileName, Path("c.mp4"));
  EXPECT_TRUE(FEncoder->FFmpegs(0)->OnOutputFrameHook);
  EXPECT_EQ(FEncoder->FFmpegs(0)->BitsPixel(), 24);
  // The depth of 24 replaces the default of 32 in the task as well as in the stored options.
  EXPECT_EQ(FEncoder->FFmpegs(0)->FVideoHookBitsPixel, 24);
}

TEST_F(EncoderTest, LibrariesNotLoadedRefuseAddTask) {
  FEncoder->UnloadAVLib();
  EXPECT_FALSE(FEncoder->AVLibLoaded());
  EXPECT_EQ(ErrorOf([&] { FEncoder->AddTask(VideoSource(1), kLavfi); }), "FFmpeg libraries not loaded.");
  // A folder without libraries: the system's are taken; a missing libMFX
  // only warns.
  const std::string mfx = FFLoader().GetLibraryName(libMFX);
  // The loader is not part of this test's encoder, so the changed name could reach later tests; it
  // is put back after the block. The checks in between are EXPECTs, which do not leave the
  // function on failure.
  FFLoader().SetLibraryName(libMFX, "libmfx-not-installed.so.1");
  {
    run_test::TLogLines log(llWarning);
    EXPECT_TRUE(FEncoder->LoadAVLib(Path("no-libav-here")));
    EXPECT_TRUE(FEncoder->AVLibLoaded());
    EXPECT_TRUE(log.Contains("libmfx-not-installed.so.1", llWarning)) << log.All();
  }
  FFLoader().SetLibraryName(libMFX, mfx);
  // Adding a task works again once the libraries are back, on the same encoder that refused it
  // above.
  EXPECT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0) << FEncoder->LastErrMsg();
}

TEST_F(EncoderTest, MemoryStreamsCarryInputAndOutput) {
  // A small MP4 made by a first run, then read from memory and written to
  // memory by a second.
  ASSERT_EQ(AddVideoTask("source.mp4", 1), 0);
  FEncoder->Start(0);
  FEncoder->ClearTasks();
  std::ifstream file(Path("source.mp4"), std::ios::binary);
  // The extra parentheses round the first argument matter: without them the line would declare a
  // function instead of a vector.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Also catches a source file that was not written, which would read as empty.
  ASSERT_GT(bytes.size(), 1000u);

  auto input = std::make_shared<TMemoryStream>(std::move(bytes));
  // The test keeps its own share of the output stream, so the written bytes can be read after the
  // run.
  auto output = std::make_shared<TMemoryStream>();
  // Both registrations are locals of the test body and so last through the run that looks the
  // streams up by handle.
  TMemoryStreamRegistration inputRegistration(input);
  TMemoryStreamRegistration outputRegistration(output);
  ASSERT_EQ(FEncoder->AddTask(inputRegistration, "source.mp4", ""), 0) << FEncoder->LastErrMsg();
  // A stream stands in the options as memory:<handle>:<name>.
  EXPECT_EQ(FEncoder->InputOptions(0, 0).FileName,
            "memory:" + std::to_string(inputRegistration.Handle()) + ":source.mp4");
  ASSERT_EQ(FEncoder->SetOutput(0, outputRegistration, "copy.mp4", kVideoOutput), 0) << FEncoder->LastErrMsg();
  // Drops the reports of the first run, so the count of 2 means one task report and the final one.
  FEvents.Clear();
  FEncoder->Start(0);
  ASSERT_EQ(FEvents.Terminations().size(), 2u);
  EXPECT_TRUE(FEvents.Terminations()[0].Info.Finished) << FEvents.Terminations()[0].Info.ExceptionMsg;

  const std::string copy = Path("copy.mp4");
  // The temporary stream ends with this statement, which flushes and closes the file before
  // ffprobe opens it.
  std::ofstream(copy, std::ios::binary)
      .write(reinterpret_cast<const char*>(output->Data().data()), static_cast<std::streamsize>(output->Data().size()));
  const nlohmann::json probe = run_test::Probe(copy, "-count_frames");
  ASSERT_FALSE(probe.is_null());
  const nlohmann::json* video = run_test::StreamOf(probe, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ((*video)["codec_name"], "h264");
  // One second at 15 pictures a second, all carried through memory in both directions.
  EXPECT_EQ((*video)["nb_read_frames"], "15");

  // Names that carry no registered stream are refused with a clear text.
  FEncoder->ClearTasks();
  // The name is well formed and only its handle is unknown, so the message differs from the one
  // for a malformed name below.
  EXPECT_LT(FEncoder->AddTask("memory:2147483647:x.mp4", ""), 0);
  EXPECT_NE(FEncoder->LastErrMsg().find("No memory stream is registered under handle 2147483647"), std::string::npos)
      << FEncoder->LastErrMsg();
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0);
  // A handle must be written in decimal: 0x10 is refused as a name, not looked up as 16.
  EXPECT_LT(FEncoder->SetOutput(0, "memory:0x10:out.mp4", kVideoOutput), 0);
  EXPECT_NE(FEncoder->LastErrMsg().find("Invalid memory stream name"), std::string::npos) << FEncoder->LastErrMsg();
}

TEST_F(EncoderTest, InitTaskAndFilterCommands) {
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0);
  // The part after @ names this filter instance h, which is the target the commands below address.
  ASSERT_GE(FEncoder->SetOutput(0, Path("f.mp4"), std::string(kVideoOutput) + " -vf hue@h=s=1"), 0)
      << FEncoder->LastErrMsg();
  EXPECT_TRUE(FEncoder->InitTask(0)) << FEncoder->LastErrMsg();
  // The graph is configured with the first frame; before that the commands
  // reach no graph and fail nothing.
  EXPECT_TRUE(FEncoder->SendFilterCommand(0, "h", "s", "0", 0));
  EXPECT_TRUE(FEncoder->QueueFilterCommand(0, "h", "s", "0", 0, 0.5));
  // Start must also cope with a task that InitTask has already initialized.
  FEncoder->Start(0);
  ASSERT_EQ(FEvents.Terminations().size(), 2u);
  EXPECT_TRUE(FEvents.Terminations()[0].Info.Finished) << FEvents.Terminations()[0].Info.ExceptionMsg;
}

TEST_F(EncoderTest, BeforeFindStreamInfoComesWithTheTaskAndTheOpenedInput) {
  TObjectBase* sender = nullptr;
  AVFormatContext* context = nullptr;
  // Recorded inside the handler to show that it runs within AddTask on the caller's thread; the
  // plain locals therefore need no lock.
  std::thread::id thread;
  FEncoder->OnBeforeFindStreamInfo = [&](TObjectBase* ASender, AVFormatContext* AContext) {
    sender = ASender;
    context = AContext;
    thread = std::this_thread::get_id();
  };
  ASSERT_EQ(FEncoder->AddTask(VideoSource(1), kLavfi), 0) << FEncoder->LastErrMsg();
  // The sender is the task and not the encoder, so a handler shared by several tasks can tell them
  // apart.
  EXPECT_EQ(sender, FEncoder->FFmpegs(0));
  // The handler gets the very context that the task keeps, so what it changes there applies to the
  // input in use.
  EXPECT_EQ(context, FEncoder->InputFiles(0, 0));
  EXPECT_EQ(thread, std::this_thread::get_id());
}
