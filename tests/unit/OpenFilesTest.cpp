// Opening inputs and outputs: the records the recorder's strings produce,
// and the failures that must leave nothing behind.
#include <sys/stat.h>

#include <filesystem>

#include "OpeningTestSupport.h"

using namespace opening_test;

// Drives the opening of inputs and outputs through the fixture and reads the task's records
// directly, without running a transcode. Inputs go first, because an output takes its streams from
// the inputs already open and marks them as read and decoded. A successful open returns the index
// of the new file, so a second file on the same task gives 1, while an exception is turned into -1
// with its text in raised. Some tables start a new task per case; others keep one task, so that
// remains of a failed open would show in the next case.
TEST_F(FilesTest, RecorderOutputStringBuildsItsStreamRecords) {
  OpenAudioVideo();
  ASSERT_EQ(FTask->Finput_files.size(), 2u);
  EXPECT_EQ(FTask->Finput_files[0]->nb_streams, 1);
  // ist_index is the place of the file's first stream in the task-wide Finput_streams: file 0
  // brought one stream, so file 1 starts at 1.
  EXPECT_EQ(FTask->Finput_files[1]->ist_index, 1);
  ASSERT_EQ(FTask->Finput_streams.size(), 2u);
  EXPECT_EQ(Ist(1).file_index, 1);
  EXPECT_EQ(Ist(0).st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(Ist(1).st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  // Not used by any output yet.
  EXPECT_EQ(Ist(0).discard, 1);
  EXPECT_EQ(Ist(0).st->discard, AVDISCARD_ALL);
  EXPECT_NE(Ist(0).dec, nullptr);
  EXPECT_EQ(FTask->Finput_stream_potentially_available, 1);

  const std::string out = Path("x.mp4");
  const TOpenResult r = OpenOutput(kRecorderOutput, out);
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  ASSERT_EQ(FTask->Foutput_files.size(), 1u);
  ASSERT_EQ(FTask->Foutput_streams.size(), 2u);
  AVFormatContext* oc = FTask->Foutput_files[0]->ctx.get();
  EXPECT_STREQ(oc->oformat->name, "mp4");
  EXPECT_EQ(DictValue(oc->metadata, "title"), "Tamblor\xE5\xBD\x95\xE5\x88\xB6");
  // The open itself creates the file, before any header is written, which is why the failure tests
  // below also check that it is gone.
  EXPECT_TRUE(Exists(out));

  TOutputStream& video = Ost(0);
  EXPECT_EQ(video.st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video.enc, nullptr);
  EXPECT_STREQ(video.enc->name, "libx264rgb");
  EXPECT_EQ(video.source_index, 0);
  EXPECT_EQ(video.encoding_needed, 1);
  // Encoder options are kept as text under their bare name: -b:v 1000k becomes "b" = "1000k", and
  // -b:a 192k takes the same key in the audio stream's own dictionary.
  EXPECT_EQ(DictValue(video.encoder_opts.Get(), "b"), "1000k");
  EXPECT_EQ(DictValue(video.encoder_opts.Get(), "preset"), "ultrafast");
  EXPECT_EQ(DictValue(video.encoder_opts.Get(), "g"), "15");

  TOutputStream& audio = Ost(1);
  EXPECT_EQ(audio.st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  ASSERT_NE(audio.enc, nullptr);
  EXPECT_STREQ(audio.enc->name, "aac");
  EXPECT_EQ(audio.source_index, 1);
  EXPECT_EQ(audio.enc_ctx->sample_rate, 44100);
  // Options of another stream type or another encoder stay out.
  EXPECT_EQ(DictValue(audio.encoder_opts.Get(), "b"), "192k");
  EXPECT_EQ(DictValue(audio.encoder_opts.Get(), "strict"), "experimental");
  EXPECT_EQ(DictValue(audio.encoder_opts.Get(), "preset"), "<none>");
  EXPECT_EQ(DictValue(audio.encoder_opts.Get(), "g"), "<none>");

  for (TOutputStream* ost : {&video, &audio}) {
    // The limit is the packet count times sizeof(AVPacket), not the count itself. The product is
    // formed in size_t and then cast to int, so it has to stay below 2^31.
    EXPECT_EQ(ost->max_muxing_queue_size, static_cast<int>(999999 * sizeof(AVPacket)));
    EXPECT_NE(ost->muxing_queue, nullptr);
    EXPECT_EQ(ost->last_mux_dts, AV_NOPTS_VALUE);
    ASSERT_NE(ost->filter, nullptr);
    EXPECT_EQ(ost->filter->ost, ost);
  }
  // One simple graph per encoded stream, fed by the mapped input stream,
  // which is now read and decoded.
  ASSERT_EQ(FTask->Ffiltergraphs.size(), 2u);
  // One index serves for graph and input stream, because output streams 0 and 1 take their data
  // from input streams 0 and 1.
  for (int i = 0; i < 2; i++) {
    const TFilterGraph& graph = *FTask->Ffiltergraphs[i];
    EXPECT_TRUE(TCustomFFmpegFiles::FilterGraphIsSimple(graph));
    ASSERT_EQ(graph.inputs.size(), 1u);
    EXPECT_EQ(graph.inputs[0]->ist, &Ist(i));
    EXPECT_EQ(Ist(i).discard, 0);
    EXPECT_EQ(Ist(i).decoding_needed, 1);
    EXPECT_EQ(Ist(i).st->discard, AVDISCARD_NONE);
  }
  EXPECT_EQ(video.avfilter, "null");
  EXPECT_EQ(audio.avfilter, "anull");
  // The encoders' constraints for the graphs' outputs.
  EXPECT_NE(std::find(video.filter->formats.begin(), video.filter->formats.end(), AV_PIX_FMT_BGR0),
            video.filter->formats.end());
  EXPECT_EQ(audio.filter->sample_rate, 44100);
  EXPECT_EQ(audio.filter->format, AV_SAMPLE_FMT_NONE);
  EXPECT_FALSE(audio.filter->formats.empty());
}

// The second output is opened without -max_muxing_queue_size and gets 128, not the 999999 of the
// first, since Open builds fresh TFileOptions for each call. Its only stream is number 2 in the
// task-wide list, after the two of a.mp4, but has index 0 within its own file.
TEST_F(FilesTest, MuxingQueueDefaultsTo128PacketsAndEachOutputCountsItsOwn) {
  OpenAudioVideo();
  ASSERT_EQ(OpenOutput(kRecorderOutput, Path("a.mp4")).ret, 0) << FTask->FLastErrMsg;
  const TOpenResult r = OpenOutput("-c:v libx264rgb -an", Path("b.mkv"));
  ASSERT_EQ(r.ret, 1) << FTask->FLastErrMsg << r.raised;
  ASSERT_EQ(FTask->Foutput_streams.size(), 3u);
  EXPECT_EQ(FTask->Foutput_files[1]->ost_index, 2);
  EXPECT_EQ(Ost(2).file_index, 1);
  EXPECT_EQ(Ost(2).index, 0);
  EXPECT_EQ(Ost(2).max_muxing_queue_size, static_cast<int>(128 * sizeof(AVPacket)));
}

// Runs each faulty input on a task of its own, so that neither a message nor a record can stem
// from an earlier case. For example, -ss 5 -to 2 would leave a length of minus 3 seconds and is
// refused with EINVAL.
TEST_F(FilesTest, FailedInputOpensGiveTheirMessageAndLeaveNoRecord) {
  const struct {
    const char* args;
    const char* name;
    int ret;
    // An empty message means that only the code and the absence of records are checked.
    const char* message;
  } cases[] = {
      {"-f nosuchformat", "x", AVERROR(EINVAL), "Unknown input format: \"nosuchformat\""},
      {"-f lavfi -ss 5 -to 2", kVideoSource, AVERROR(EINVAL), "-to value smaller than -ss; aborting."},
      {"-f lavfi -sseof 3", kVideoSource, AVERROR(EINVAL), "-sseof value must be negative; aborting"},
      {"", "/nonexistent-tamblor/x.wav", AVERROR(ENOENT), "/nonexistent-tamblor/x.wav: No such file or directory"},
      // What the format logged as the cause follows the bare error, once a line.
      {"-f lavfi", "nosuchfilter=1", AVERROR(EINVAL),
       "nosuchfilter=1: Invalid argument\r\nNo such filter: 'nosuchfilter'"},
      {"-f lavfi", "testsrc=size=0x0", AVERROR(EINVAL),
       "testsrc=size=0x0: Invalid argument\r\nUnable to parse option value \"0x0\" as image size\r\n"
       "Error setting option size to value 0x0.\r\nError applying options to the filter.\r\n"
       "Error initializing filter 'testsrc' with args 'size=0x0'"},
      // A decoder option given to an input is fine; an encoder-only one is not.
      {"-f lavfi -preset fast", kVideoSource, AVERROR(EINVAL), ""},
  };
  for (const auto& c : cases) {
    NewTask();
    const TOpenResult r = OpenInput(c.args, c.name);
    // These failures are returned, not raised: Open would turn an exception into -1, which equals
    // none of the codes in the table.
    EXPECT_EQ(r.ret, c.ret) << c.args << " " << r.raised;
    if (*c.message) {
      EXPECT_EQ(FTask->FLastErrMsg, c.message) << c.args;
    }
    EXPECT_TRUE(FTask->Finput_files.empty()) << c.args;
    EXPECT_TRUE(FTask->Finput_streams.empty()) << c.args;
    EXPECT_EQ(FTask->FInputDuration, -1) << c.args;
  }
}

// lavfi opens the source without using framerate, and the leftover option decides the outcome.
// With HaltOnInvalidOption set the open raises and no file record stays; without it the input is
// kept.
TEST_F(FilesTest, FormatOptionTheInputDidNotTakeHaltsOnlyWhenAsked) {
  // "framerate" is a private option of other demuxers, not of lavfi.
  FTask->HaltOnInvalidOption = true;
  TOpenResult r = OpenInput("-f lavfi -framerate 10", kVideoSource);
  EXPECT_EQ(r.raised, "Option framerate not found.");
  EXPECT_EQ(FTask->FLastErrMsg, "Option framerate not found.");
  EXPECT_TRUE(FTask->Finput_files.empty());

  NewTask();
  FTask->HaltOnInvalidOption = false;
  r = OpenInput("-f lavfi -framerate 10", kVideoSource);
  EXPECT_EQ(r.ret, 0) << r.raised;
  // The text is set although the open succeeded, so a filled FLastErrMsg is no sign of failure by
  // itself; the return value decides.
  EXPECT_EQ(FTask->FLastErrMsg, "Option framerate not found.");
  EXPECT_EQ(FTask->Finput_files.size(), 1u);
}

// One task serves all cases, so a record, graph or stream flag left by one failure would break the
// checks of the next. It is also why the messages keep saying output file #0: a failed open uses
// up no index.
TEST_F(FilesTest, FailedOutputOpensLeaveNoRecordAndNoFile) {
  const std::string existing = Path("existing.mp4");
  const struct {
    const char* args;
    std::string name;
    std::string message;  // FLastErrMsg, or the raised text
  } cases[] = {
      {"-c:v libx264rgb", "/nonexistent-tamblor/x.mp4", "/nonexistent-tamblor/x.mp4: No such file or directory"},
      {"-ss 5 -to 2", Path("a.mp4"), "-to value smaller than -ss; aborting."},
      // What the library logged as the cause follows.
      {"-f nosuchmuxer", Path("a.mp4"),
       Path("a.mp4") + ": Invalid argument\r\nRequested output format 'nosuchmuxer' is not a suitable output format"},
      {"-c:v nosuchencoder", Path("a.mp4"), "Unknown encoder \"nosuchencoder\""},
      {"-filter_complex nosuchfilter", Path("a.mp4"),
       "Error initializing complex filters: Invalid argument\r\nNo such filter: 'nosuchfilter'"},
      // A graph the failed string declared goes with it, bound inputs too.
      {"-filter_complex [0:v]hflip -c:v nosuchencoder", Path("a.mp4"), "Unknown encoder \"nosuchencoder\""},
      // These fail after the file was created.
      {"-vn -an", Path("a.mp4"), "Output file #0 does not contain any stream"},
      {"-c:v libx264rgb -an -program title=x:bad=1", Path("a.mp4"), "Unknown program key bad."},
      {"-c:v libx264rgb -an -metadata:c:3 a=b", Path("a.mp4"), "Invalid chapter index 3 in metadata specifier."},
      {"-vn -an", existing, "Output file #0 does not contain any stream"},
  };
  OpenAudioVideo();
  for (const auto& c : cases) {
    WriteFile(existing, "data of an earlier recording");
    const TOpenResult r = OpenOutput(c.args, c.name);
    EXPECT_LT(r.ret, 0) << c.args;
    EXPECT_EQ(r.raised.empty() ? FTask->FLastErrMsg : r.raised, c.message) << c.args;
    EXPECT_TRUE(FTask->Foutput_files.empty()) << c.args;
    EXPECT_TRUE(FTask->Foutput_streams.empty()) << c.args;
    EXPECT_TRUE(FTask->Ffiltergraphs.empty()) << c.args;
    EXPECT_FALSE(Exists(Path("a.mp4"))) << c.args;
    // Nothing of the failed output is read or decoded.
    EXPECT_EQ(Ist(0).discard, 1) << c.args;
    // Cases such as -c:v libx264rgb -an -program had mapped the video input before they failed, so
    // these values must be back at those of an unused stream.
    EXPECT_EQ(Ist(0).decoding_needed, 0) << c.args;
    EXPECT_EQ(Ist(0).st->discard, AVDISCARD_ALL) << c.args;
    EXPECT_TRUE(Ist(0).filters.empty()) << c.args;
  }
  // A graph script that cannot be read fails before any graph exists.
  const TOpenResult script = OpenOutput("-filter_complex_script /nonexistent-tamblor/graph.txt", Path("a.mp4"));
  EXPECT_LT(script.ret, 0);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(FTask->FLastErrMsg.Get().rfind("Error opening file /nonexistent-tamblor/graph.txt.\r\n", 0), 0u)
      << FTask->FLastErrMsg;
  EXPECT_TRUE(FTask->Ffiltergraphs.empty());
  EXPECT_FALSE(Exists(Path("a.mp4")));
  // The replaced file was empty when the open failed, and is gone.
  EXPECT_FALSE(Exists(existing));
  // The task still opens a good output afterwards.
  const TOpenResult r = OpenOutput(kRecorderOutput, Path("good.mp4"));
  EXPECT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
}

// Filter scripts are read whole: only a regular file of at most 1 MiB,
// for both options; a FIFO without a writer would block the open for ever.
TEST_F(FilesTest, FilterScriptsMustBeRegularFilesOfASaneSize) {
  OpenLavfi(kVideoSource);
  const std::string fifo = Path("graph.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Path("big.txt");
  // Four characters plus 1,048,576 blanks make 1,048,580 bytes, just over the limit. The text is
  // otherwise an ordinary null filter, so its size is the reason for the refusal.
  WriteFile(big, "null" + std::string(1024 * 1024, ' '));
  const std::string folder = Path("folder");
  std::filesystem::create_directory(folder);
  struct TCase {
    std::string Path;
    std::string Message;
  };
  const TCase cases[] = {
      {fifo, "Filter script " + fifo + " is not a regular file."},
      {folder, "Filter script " + folder + " is not a regular file."},
      {big, "Filter script " + big + " is larger than 1 MiB."},
      {Path("missing.txt"), "Error opening file " + Path("missing.txt") + "."},
  };
  for (const char* option : {"-filter_complex_script ", "-filter_script:v "}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(option + c.Path);
      const TOpenResult r = OpenOutput(std::string("-c:v libx264rgb ") + option + c.Path, Path("script.mp4"));
      EXPECT_LT(r.ret, 0);
      EXPECT_EQ(FTask->FLastErrMsg.Get().rfind(c.Message, 0), 0u) << FTask->FLastErrMsg << r.raised;
      EXPECT_TRUE(FTask->Ffiltergraphs.empty());
      EXPECT_FALSE(Exists(Path("script.mp4")));
    }
  }
}

// Each name includes its flag (old.mp4, old-n.mp4, old-y.mp4), since all three outputs stay open
// on one task. A size of 0 shows that the old content was cut off at the open and that no header
// has been written yet.
TEST_F(FilesTest, ExistingOutputIsReplacedWhateverYAndNSay) {
  OpenLavfi(kVideoSource);
  for (const char* flags : {"", "-n", "-y"}) {
    const std::string out = Path(std::string("old") + flags + ".mp4");
    WriteFile(out, "an earlier recording");
    const TOpenResult r = OpenOutput(std::string(flags) + " -c:v libx264rgb", out);
    ASSERT_GE(r.ret, 0) << flags << FTask->FLastErrMsg << r.raised;
    EXPECT_EQ(FileSize(out), 0) << flags;
  }
}

TEST_F(FilesTest, FileNamesReachTheLibrariesAsUtf8) {
  EXPECT_EQ(FileNameForLibrary("Aufnahme \xC3\xA9\xE5\xBD\x95.png"), "Aufnahme \xC3\xA9\xE5\xBD\x95.png");
  OpenLavfi(kVideoSource);
  const std::string out = Path("Aufnahme \xC3\xA9\xE5\xBD\x95.mp4");
  ASSERT_EQ(OpenOutput("-c:v libx264rgb", out).ret, 0) << FTask->FLastErrMsg;
  EXPECT_TRUE(Exists(out));
}

// Durations are in microseconds. The 5 s file with -ss 1 leaves 4000000, which is more than the
// 3000000 of the first input and replaces it.
TEST_F(FilesTest, DurationsForProgressTakeTheLargest) {
  WriteWav(Path("3s.wav"), 3);
  WriteWav(Path("5s.wav"), 5);
  ASSERT_EQ(OpenInput("", Path("3s.wav")).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(FTask->FInputDuration, 3000000);
  // The start offset shortens what is left to convert.
  ASSERT_EQ(OpenInput("-ss 1", Path("5s.wav")).ret, 1) << FTask->FLastErrMsg;
  EXPECT_EQ(FTask->FInputDuration, 4000000);
  EXPECT_EQ(FTask->Finput_files[1]->start_time, 1000000);
  ASSERT_GE(OpenOutput("-t 2", Path("a.wav")).ret, 0) << FTask->FLastErrMsg;
  // The shorter -t comes second, so FOutputDuration staying at 2000000 shows that the largest
  // value is kept, not the latest.
  ASSERT_GE(OpenOutput("-t 1.5", Path("b.wav")).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(FTask->FOutputDuration, 2000000);
  EXPECT_EQ(FTask->Foutput_files[0]->recording_time, 2000000);
  EXPECT_EQ(FTask->Foutput_files[0]->ctx->duration, 2000000);
}

TEST_F(FilesTest, FreeOutputStreamsReleasesQueuedPacketsAndUnbindsTheGraphs) {
  OpenAudioVideo();
  ASSERT_EQ(OpenOutput(kRecorderOutput, Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
  AVPacket* packet = ff::av_packet_alloc();
  ASSERT_EQ(ff::av_new_packet(packet, 100), 0);
  // The queue stores the packet's pointer, not its content, so the packet belongs to the queue
  // from here on and the test must not free it.
  ASSERT_GE(ff::av_fifo_write(Ost(0).muxing_queue.get(), &packet, 1), 0);
  FTask->FreeOutputStreams();
  EXPECT_TRUE(FTask->Foutput_streams.empty());
  // The graphs live on after the streams they fed, so a pointer left in ost would point to freed
  // memory.
  for (const auto& graph : FTask->Ffiltergraphs)
    for (const auto& out : graph->outputs) EXPECT_EQ(out->ost, nullptr);
}

TEST_F(FilesTest, BeforeFindStreamInfoSeesTheOpenedContextBeforeProbing) {
  AVFormatContext* seen = nullptr;
  TObjectBase* sender = nullptr;
  FTask->FOnBeforeFindStreamInfo = [&](TObjectBase* ASender, AVFormatContext* AContext) {
    sender = ASender;
    seen = AContext;
  };
  OpenLavfi(kVideoSource);
  EXPECT_EQ(sender, FTask.get());
  EXPECT_EQ(seen, FTask->Finput_files[0]->ctx.get());

  // Without probing there is no event.
  seen = nullptr;
  // seen was cleared first, as the pointer from the first open would hide that no event came.
  OpenLavfi(kVideoSource, "-nofind_stream_info");
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(FTask->Finput_files.size(), 2u);
}

// A bare dvd target needs a norm, which comes from the frame rate of the inputs already open: 25
// gives 576 lines, 30000/1001 (about 29.97) gives 480, and 10 fits no norm and raises. The height
// is the target's, as testsrc itself delivers 320x240. Each source gets its own task, because an
// earlier input could supply the norm.
TEST_F(FilesTest, TargetWithoutNormTakesItFromTheInputFrameRate) {
  const struct {
    const char* source;
    int height;  // 0: no norm found
  } cases[] = {{"testsrc=rate=25", 576}, {"testsrc=rate=30000/1001", 480}, {"testsrc=rate=10", 0}};
  for (const auto& c : cases) {
    NewTask();
    OpenLavfi(c.source);
    const TOpenResult r = OpenOutput("-target dvd", Path("x.mpg"));
    if (c.height) {
      ASSERT_EQ(r.ret, 0) << c.source << FTask->FLastErrMsg << r.raised;
      EXPECT_EQ(Ost(0).enc_ctx->height, c.height) << c.source;
      EXPECT_STREQ(Ost(0).enc->name, "mpeg2video");
    } else {
      EXPECT_EQ(r.raised.rfind("Could not determine norm (PAL/NTSC/NTSC-Film) for target.", 0), 0u) << r.raised;
    }
  }
}

// Times are in microseconds: a 3 s file with -sseof -1 starts at 3000000 - 1000000 = 2000000, and
// ts_offset is the -itsoffset value minus that start, here -1500000. -t 1 limits the duration to
// 1000000, to which -stream_loop 2 adds nothing. -re is recorded on the file and on the task as a
// whole.
TEST_F(FilesTest, InputTimingOptionsSetTheFileRecord) {
  WriteWav(Path("3s.wav"), 3);
  ASSERT_EQ(OpenInput("-sseof -1 -itsoffset 0.5 -re -stream_loop 2 -t 1", Path("3s.wav")).ret, 0) << FTask->FLastErrMsg;
  const TInputFile& f = *FTask->Finput_files[0];
  EXPECT_EQ(f.start_time, 2000000);
  EXPECT_EQ(f.recording_time, 1000000);
  EXPECT_EQ(f.input_ts_offset, 500000);
  EXPECT_EQ(f.ts_offset, 500000 - 2000000);
  EXPECT_EQ(f.rate_emu, 1);
  EXPECT_EQ(FTask->Frate_emu, 1);
  EXPECT_EQ(f.loop, 2);
  EXPECT_EQ(f.last_pts, AV_NOPTS_VALUE);
  EXPECT_EQ(FTask->FInputDuration, 1000000);

  // "-sseof" past the start is dropped; "-to" becomes a duration.
  ASSERT_EQ(OpenInput("-sseof -10 -to 2", Path("3s.wav")).ret, 1) << FTask->FLastErrMsg;
  // 3 s minus 10 s lies before the start, so no start time is set, and with none to subtract, -to
  // 2 gives the full 2000000.
  EXPECT_EQ(FTask->Finput_files[1]->start_time, AV_NOPTS_VALUE);
  EXPECT_EQ(FTask->Finput_files[1]->recording_time, 2000000);
}

TEST_F(FilesTest, OutputFileOptionsSetTheContextAndStreams) {
  OpenAudioVideo();
  const TOpenResult r = OpenOutput(
      "-muxpreload 0.5 -muxdelay 0.2 -fflags +bitexact -flags:a +global_header -shortest -fs 1000000 "
      "-c:v libx264rgb -c:a aac",
      Path("x.ts"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  const TOutputFile& of = *FTask->Foutput_files[0];
  EXPECT_EQ(DictValue(of.opts.Get(), "preload"), "500000");
  EXPECT_EQ(of.ctx->max_delay, 200000);
  EXPECT_TRUE(of.ctx->flags & AVFMT_FLAG_BITEXACT);
  EXPECT_EQ(of.shortest, 1);
  EXPECT_EQ(of.limit_filesize, 1000000u);
  // Only the streams the "flags" specifier names.
  EXPECT_TRUE(Ost(1).enc_ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  // MPEG-TS does not ask for global headers, so the container is no second source for this flag,
  // as mp4 would be.
  EXPECT_FALSE(Ost(0).enc_ctx->flags & AV_CODEC_FLAG_GLOBAL_HEADER);
  // The callback reaches the task through this raw pointer, so the context must not outlive the
  // task.
  EXPECT_EQ(of.ctx->interrupt_callback.opaque, FTask.get());
}
