// Which input streams an output gets: automatic selection by score, and
// "-map" entries matched against the opened inputs.
#include "OpeningTestSupport.h"

using namespace opening_test;

namespace {
// The two sources differ only in their channel layout, so nothing else can decide the selection.
const char* kMono = "anullsrc=channel_layout=mono";
const char* kStereo = "anullsrc=channel_layout=stereo";
}  // namespace

TEST_F(FilesTest, AutomaticAudioSelectionPrefersMoreChannelsAndTheEarlierStreamOnTies) {
  const struct {
    const char* first;
    const char* second;
    int selected;
  } cases[] = {{kMono, kStereo, 1}, {kStereo, kMono, 0}, {kStereo, kStereo, 0}, {kMono, kMono, 0}};
  for (const auto& c : cases) {
    // With a new task the two inputs are streams 0 and 1 again, which the expected index relies
    // on.
    NewTask();
    OpenLavfi(c.first);
    OpenLavfi(c.second);
    const TOpenResult r = OpenOutput("", Path("sel.wav"));
    ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
    ASSERT_EQ(FTask->Foutput_streams.size(), 1u);
    EXPECT_EQ(Ost(0).source_index, c.selected) << c.first << " " << c.second;
    EXPECT_EQ(Ist(c.selected).discard, 0);
    // With two streams, 1 - selected is the other one: for mono then stereo, stream 1 is read and
    // stream 0 stays discarded. A stream counts as discarded until an output takes it.
    EXPECT_EQ(Ist(1 - c.selected).discard, 1);
  }
}

// The listed types are in output order, video before audio; with -vn the audio moves up to index
// 0.
TEST_F(FilesTest, DisabledTypesAreSkippedByTheSelection) {
  const struct {
    const char* args;
    std::vector<AVMediaType> types;
  } cases[] = {
      {"-c:v libx264rgb -c:a aac", {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}},
      {"-c:v libx264rgb -an", {AVMEDIA_TYPE_VIDEO}},
      {"-vn -c:a aac", {AVMEDIA_TYPE_AUDIO}},
  };
  for (const auto& c : cases) {
    NewTask();
    OpenAudioVideo();
    const TOpenResult r = OpenOutput(c.args, Path("x.mp4"));
    ASSERT_EQ(r.ret, 0) << c.args << FTask->FLastErrMsg << r.raised;
    // This must stop the test on a mismatch, because the loop below indexes the streams by the
    // expected count.
    ASSERT_EQ(FTask->Foutput_streams.size(), c.types.size()) << c.args;
    for (size_t i = 0; i < c.types.size(); i++) EXPECT_EQ(Ost(i).st->codecpar->codec_type, c.types[i]) << c.args;
  }
}

TEST_F(FilesTest, InputStreamsOfADisabledTypeCannotBeMapped) {
  OpenLavfi(kVideoSource);
  OpenLavfi(kAudioSource, "-an");
  // On an input, -an has the same effect on the stream record as "-discard:a all".
  EXPECT_EQ(Ist(1).user_set_discard, AVDISCARD_ALL);
  // Automatic selection passes them over...
  ASSERT_EQ(OpenOutput("-c:v libx264rgb -c:a aac", Path("a.mp4")).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(FTask->Foutput_streams.size(), 1u);
  // ...and a map names them in vain, unless it may match nothing.
  const struct {
    const char* args;
    const char* raised;
  } cases[] = {
      {"-map 1:a", "Stream map \"1:a\" matches disabled streams.\r\nTo ignore this, add a trailing \"?\" to the map."},
      {"-map 1", "Stream map \"1\" matches disabled streams.\r\nTo ignore this, add a trailing \"?\" to the map."},
      {"-map 0:v,1:a", "Sync stream specification in map 0:v,1:a matches a disabled input stream."},
      {"-map 1:a? -map 0", ""},
  };
  // The rows share one task, and only the last one succeeds. It gets index 1 because a.mp4 holds 0
  // and the failed rows used up none; the optional map adds no stream, and "-map 0" adds one.
  for (const auto& c : cases) {
    const TOpenResult r = OpenOutput(std::string(c.args) + " -c:v libx264rgb -c:a aac", Path("b.mkv"));
    EXPECT_EQ(r.raised, c.raised) << c.args;
    if (!*c.raised) {
      EXPECT_EQ(r.ret, 1) << FTask->FLastErrMsg;
      EXPECT_EQ(FTask->Foutput_streams.size(), 2u);  // with the first output's
    }
  }
}

// The inputs are 0 video, 1 audio and 2 stereo audio, each with one stream, so file and stream
// numbers agree. One input stream may feed several outputs, as 0:v does here.
TEST_F(FilesTest, MapsSelectStreamsInTheirOrderWithTheirSyncStreams) {
  OpenAudioVideo();
  OpenLavfi(kStereo);
  const TOpenResult r =
      OpenOutput("-map 2:a -map 0 -map 1 -map -1:a -map 0:v,2:a -c:v libx264rgb -c:a aac", Path("x.mkv"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  // 2:a; 0:v (1:a taken back by the negative map); 0:v again, synced to 2:a.
  ASSERT_EQ(FTask->Foutput_streams.size(), 3u);
  EXPECT_EQ(Ost(0).source_index, 2);
  // Without a second part in the map, a stream is synced to its own source; only the last map
  // names a different one.
  EXPECT_EQ(Ost(0).sync_ist, &Ist(2));
  EXPECT_EQ(Ost(1).source_index, 0);
  EXPECT_EQ(Ost(1).sync_ist, &Ist(0));
  EXPECT_EQ(Ost(2).source_index, 0);
  EXPECT_EQ(Ost(2).sync_ist, &Ist(2));
  // The negative map removed the only use of this stream, so it must not be left marked as needed.
  EXPECT_EQ(Ist(1).discard, 1);
}

TEST_F(FilesTest, MapsThatMatchNothingFailUnlessMarkedOptional) {
  const struct {
    const char* args;
    const char* raised;
  } cases[] = {
      {"-map 0:s", "Stream map \"0:s\" matches no streams.\r\nTo ignore this, add a trailing \"?\" to the map."},
      {"-map 3", "Invalid input file index: 3."},
      {"-map 0:v,2", "Invalid sync file index: 2."},
      {"-map 0:v,0:s", "Sync stream specification in map 0:v,0:s does not match any streams."},
      {"-map [nosuch]",
       "Output with label \"nosuch\" does not exist in any defined filter graph, or was already used elsewhere."},
      {"-map 0:s? -map 0:v -c:v libx264rgb", ""},
  };
  // The inputs are opened once for all rows, so "-map 3" and the sync file 2 lie beyond the files
  // 0 and 1.
  OpenAudioVideo();
  for (const auto& c : cases) {
    const TOpenResult r = OpenOutput(c.args, Path("x.mkv"));
    EXPECT_EQ(r.raised, c.raised) << c.args;
    if (!*c.raised) {
      // Index 0 and a single stream show that the failed rows before this one left no output file
      // or stream behind.
      EXPECT_EQ(r.ret, 0) << FTask->FLastErrMsg;
      EXPECT_EQ(FTask->Foutput_streams.size(), 1u);
    }
  }
}

// The ids are given for stream 1 first and then for stream 0, so applying them in the order
// written would swap 77 and 33.
TEST_F(FilesTest, StreamIdsAndCodecTagsApplyByOutputIndex) {
  OpenAudioVideo();
  const TOpenResult r = OpenOutput("-streamid 1:77 -streamid 0:33 -c:v libx264rgb -c:a aac -tag:a 0x55", Path("x.ts"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  EXPECT_EQ(Ost(0).st->id, 33);
  EXPECT_EQ(Ost(1).st->id, 77);
  EXPECT_EQ(Ost(1).st->codecpar->codec_tag, 0x55u);
  // The tag has to be set on the encoder context as well as on the stream's parameters, and the 0x
  // prefix must be read as hexadecimal.
  EXPECT_EQ(Ost(1).enc_ctx->codec_tag, 0x55u);
}
