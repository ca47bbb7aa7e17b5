// Messages of opening that only go to the log: warnings and notes that do
// not fail the open.
#include "OpeningTestSupport.h"
#include "OptionTestSupport.h"

using namespace opening_test;

// Takes the log of a single open and looks for a line by text and level, with a case table that
// mixes inputs and outputs on one task. The video input is opened first so that the output cases
// have a stream to encode. Each case has its own capture, so a line logged for an earlier case
// cannot satisfy a later one. The last test goes a step further and configures a graph from a
// made-up frame, as its warning is logged while the graph is built.
TEST_F(FilesTest, OpeningLogsItsWarningsAndNotes) {
  WriteWav(Path("3s.wav"), 3);
  // At 8000 Hz, 2 channels and 2 bytes a sample, 32000 bytes are one second of silence.
  WriteFile(Path("stereo.raw"), std::string(32000, '\0'));
  const struct {
    bool input;
    std::string args;
    std::string name;
    TLogLevel level;
    std::string text;
  } cases[] = {
      {true, "-t 1 -to 2", Path("3s.wav"), llWarning, "-t and -to cannot be used together; using -t."},
      {true, "-ss 1 -sseof -1", Path("3s.wav"), llWarning,
       "Cannot use -ss and -sseof both, using -ss for " + Path("3s.wav")},
      {true, "-sseof -10", Path("3s.wav"), llWarning,
       "-sseof value seeks to before start of file " + Path("3s.wav") + "; ignored"},
      {true, "-f lavfi -sseof -1", kVideoSource, llWarning,
       std::string("Cannot use -sseof, duration of ") + kVideoSource + " not known"},
      {true, "", "nosuchprotocol://x", llError, "Did you mean file:nosuchprotocol://x?"},
      // Raw samples come without a channel layout.
      {true, "-f s16le -ar 8000 -ac 2", Path("stereo.raw"), llWarning, "Guessed Channel Layout for Input Stream #"},
      {false, "-c:v libx264rgb -an -cutoff 18000", Path("a.mkv"), llWarning,
       ") specified for output file #0 (" + Path("a.mkv") +
           ") has not been used for any stream. The most likely reason is either wrong type (e.g. a video option "
           "with no video streams) or that it is a private option of some encoder which was not actually used for "
           "any stream."},
      {false, "-frames 10 -c:v libx264rgb -c:a aac", Path("b.mkv"), llWarning,
       "Applying unspecific -frames to non video streams, maybe you meant -vframes ?"},
      {false, "-vf hflip -vf vflip -c:v libx264rgb -an", Path("c.mkv"), llError,
       "Only \"-vf vflip\" read, ignoring remaining -vf options: Use \",\" to separate filters"},
  };
  OpenLavfi(kVideoSource);
  for (const auto& c : cases) {
    option_test::TLogCapture log;
    ASSERT_TRUE(log.Works());
    const TOpenResult r = c.input ? OpenInput(c.args, c.name) : OpenOutput(c.args, c.name);
    EXPECT_TRUE(r.raised.empty()) << c.args << ": " << r.raised;
    EXPECT_TRUE(log.Contains(c.text, c.level)) << c.args << " should log: " << c.text;
    if (!c.input) FTask->FreeOutputStreams();
  }
  // The guessed layout is the stream's from then on; a lower limit keeps
  // the layout unknown.
  EXPECT_EQ(FTask->Finput_streams.back()->dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_NATIVE);
  // back() is still the raw stereo input, because the cases after it in the table open outputs
  // only.
  char name[64] = {0};
  ff::av_channel_layout_describe(&FTask->Finput_streams.back()->dec_ctx->ch_layout, name, sizeof name);
  EXPECT_STREQ(name, "stereo");
  OpenInput("-f s16le -ar 8000 -ac 2 -guess_layout_max 1", Path("stereo.raw"));
  EXPECT_EQ(FTask->Finput_streams.back()->dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
}

TEST_F(FilesTest, ReplacingAnOutputWarnsOfNothing) {
  OpenLavfi(kVideoSource);
  WriteFile(Path("x.mp4"), "an earlier recording");
  // The capture starts after the input is open, so only lines from opening the output count.
  option_test::TLogCapture log;
  ASSERT_TRUE(log.Works());
  ASSERT_EQ(OpenOutput("-c:v libx264rgb", Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
  EXPECT_FALSE(log.Contains("x.mp4", llWarning));
  EXPECT_FALSE(log.Contains("exists"));
}

TEST_F(FilesTest, IncompatiblePixelFormatIsReplacedByTheBestMatch) {
  OpenLavfi(kVideoSource);
  ASSERT_EQ(OpenOutput("-pix_fmt yuv420p -c:v libx264rgb", Path("x.mkv")).ret, 0) << FTask->FLastErrMsg;
  TFilterGraph& graph = *FTask->Ffiltergraphs[0];
  // The graph takes its input parameters from a frame; this one carries just format and size,
  // without any picture data.
  TFramePtr frame(ff::av_frame_alloc());
  frame->format = AV_PIX_FMT_RGB24;
  frame->width = 320;
  frame->height = 240;
  ASSERT_EQ(TCustomFFmpegFiles::InputFilterParametersFromFrame(*graph.inputs[0], frame.get()), 0);
  option_test::TLogCapture log;
  ASSERT_EQ(FTask->ConfigureFilterGraph(graph), 0) << FTask->FLastErrMsg;
  EXPECT_TRUE(log.Contains("Incompatible pixel format \"yuv420p\" for codec \"libx264rgb\", auto-selecting format \"",
                           llWarning));
  const std::vector<int>& allowed = graph.outputs[0]->ost->filter->formats;
  // Which format is picked is left open; it only has to be one the encoder accepts.
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), graph.outputs[0]->format), allowed.end());
}
