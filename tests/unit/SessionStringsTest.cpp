// The texts the recorder hands to the engine, byte for byte, and the
// rectangles it records.
#include <gtest/gtest.h>

#include "app/recorder/CaptureRects.h"
#include "app/recorder/SelectZones.h"
#include "app/recorder/SessionStrings.h"

namespace {

// The calendar parts are shifted to what std::tm stores: the year counts from 1900 and the month
// from 0, so 2020 and December become 120 and 11. The weekday, the day of the year and the
// daylight flag stay zero, so a formatter that used them would see made-up values.
std::tm At(int AYear, int AMonth, int ADay, int AHour, int AMinute, int ASecond) {
  std::tm time{};
  time.tm_year = AYear - 1900;
  time.tm_mon = AMonth - 1;
  time.tm_mday = ADay;
  time.tm_hour = AHour;
  time.tm_min = AMinute;
  time.tm_sec = ASecond;
  return time;
}

}  // namespace

// Each part of the time stamp takes two digits, the year too: 2020-12-14 15:30:45 gives
// 201214153045. A slash at the end of the folder is not doubled, and the root folder works the
// same way.
TEST(SessionStrings, OutputNameIsFolderTimeStampAndSuffix) {
  const std::tm time = At(2020, 12, 14, 15, 30, 45);
  EXPECT_EQ(OutputFileName("/home/u/Videos", time), "/home/u/Videos/201214153045Tamblor.mp4");
  EXPECT_EQ(OutputFileName("/home/u/Videos/", time), "/home/u/Videos/201214153045Tamblor.mp4");
  // Single digits are padded with a zero, which keeps the stamp at twelve characters and lets
  // names sort by time within a century. The folder's UTF-8 bytes pass through unchanged.
  EXPECT_EQ(OutputFileName("/home/u/视频", At(2009, 1, 2, 3, 4, 5)), "/home/u/视频/090102030405Tamblor.mp4");
  // The optional number goes between the suffix and the extension, so the file still ends in .mp4.
  EXPECT_EQ(OutputFileName("/home/u/Videos", time, 2), "/home/u/Videos/201214153045Tamblor (2).mp4");
  // Hours run 00-23.
  EXPECT_EQ(OutputFileName("/", At(2026, 7, 1, 23, 0, 9)), "/260701230009Tamblor.mp4");
}

// The last flag picks the channel count: true asks for two channels, false for one. The
// rectangle's texts go in as they are, comma included, and the frame rate stays 15 in both cases.
TEST(SessionStrings, InputStringCarriesRectanglePauseHandleAndSound) {
  EXPECT_EQ(BuildInputOptions(7, "2,2", "1366,768", "44100", true),
            "-f gdicapture -pause_pointer 7 -capture_offset 2,2 -capture_flags +showframe+client+cursor -s 1366,768 "
            "-framerate 15 -ar 44100 -ac 2 -sample_fmt s16");
  EXPECT_EQ(BuildInputOptions(123456, "10,10", "320,240", "22050", false),
            "-f gdicapture -pause_pointer 123456 -capture_offset 10,10 -capture_flags +showframe+client+cursor -s "
            "320,240 -framerate 15 -ar 22050 -ac 1 -sample_fmt s16");
}

TEST(SessionStrings, RestoreTokenIsPassedOnOnlyAsOnePlainWord) {
  // The size handed in below is empty, so this text has no -s option at all, where an -s without a
  // value would swallow the next option.
  const std::string base =
      "-f gdicapture -pause_pointer 7 -capture_offset 0,0 -capture_flags +showframe+client+cursor -framerate 15 -ar "
      "44100 -ac 2 -sample_fmt s16";
  // A refused token leaves exactly the base text, with no trailing space and no empty option. The
  // 300 letters are plain characters, so that case is refused for its length alone.
  const struct {
    std::string Token;
    std::string Expected;
  } cases[] = {
      {"", base},
      {"7c3d0f83-757f-4053-ab5f-69c32fd98181", base + " -restore_token 7c3d0f83-757f-4053-ab5f-69c32fd98181"},
      {"a_b.c", base + " -restore_token a_b.c"},
      // From a file anyone may have edited: never a second option.
      {"x -f lavfi", base},
      {"x;rm", base},
      {std::string(300, 'a'), base},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildInputOptions(7, "0,0", "", "44100", true, c.Token), c.Expected) << c.Token;
}

// Adjacent literals join without a separator, so the line breaks here mean nothing, but the runs
// of spaces and the three at the end belong to the expected text.
TEST(SessionStrings, OutputStringKeepsItsSpacingAndBitRate) {
  EXPECT_EQ(BuildOutputOptions("libfdk_aac", "1000k"),
            "-c:a libfdk_aac -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -metadata title=Tamblor录制 -c:v "
            "libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15 -tune zerolatency -vsync vfr   ");
  // The encoder text may carry options of its own: it is inserted whole after -c:a, so "-strict
  // experimental" lands before the audio bit rate.
  EXPECT_EQ(BuildOutputOptions("aac -strict experimental", "2m"),
            "-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -metadata "
            "title=Tamblor录制 -c:v libx264rgb  -preset   ultrafast  -b:v 2m   -g 15 -tune zerolatency -vsync vfr   ");
  // The compatible choice: 4:2:0 in the High profile, cut to an even size,
  // the rest the same.
  EXPECT_EQ(BuildOutputOptions("aac -strict experimental", "2m", true),
            "-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 -metadata "
            "title=Tamblor录制 -c:v libx264 -pix_fmt yuv420p -profile:v high -x264-params 8x8dct=1 "
            "-vf crop=trunc(iw/2)*2:trunc(ih/2)*2:0:0  -preset   ultrafast  "
            "-b:v 2m   -g 15 -tune zerolatency -vsync vfr   ");
}

// The order of preference belongs to the chooser, not to the list of what is present: libfaac wins
// although libvo_aacenc stands before it.
TEST(SessionStrings, AacEncoderIsTheFirstExternalOneElseTheBuiltIn) {
  const struct {
    std::vector<std::string> Present;
    std::string Chosen;
  } cases[] = {
      {{}, "aac -strict experimental"},         {{"aac"}, "aac -strict experimental"},
      {{"libvo_aacenc", "libfaac"}, "libfaac"}, {{"libvo_aacenc", "libfaac", "libaacplus", "libfdk_aac"}, "libfdk_aac"},
      {{"libvo_aacenc"}, "libvo_aacenc"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The predicate stands in for the encoder lookup and notes each name it is asked for, so the
    // order of the questions can be checked as well as the answer.
    const std::string chosen = ChooseAacEncoder([&](const std::string& AName) {
      asked.push_back(AName);
      return std::find(c.Present.begin(), c.Present.end(), AName) != c.Present.end();
    });
    EXPECT_EQ(chosen, c.Chosen);
    // Only with nothing present must the chooser go through the whole list. The built-in aac is
    // not among the names asked for; it is the answer when all four are missing.
    if (c.Present.empty()) {
      EXPECT_EQ(asked, (std::vector<std::string>{"libfdk_aac", "libaacplus", "libfaac", "libvo_aacenc"}));
    }
  }
}

TEST(SessionStrings, ProgressLineAndListItems) {
  EXPECT_EQ(ProgressLine(150, 15, 1234567, 10000000), "Frame number: 150; FPS: 15; Size: 1234567; Time: 10000000");
  // A size above 32 bits must print in full, and a time of -1 is printed as it stands.
  EXPECT_EQ(ProgressLine(0, 0, 5000000000LL, -1), "Frame number: 0; FPS: 0; Size: 5000000000; Time: -1");
  // The recording's health, only where it is not good: the sound's offset
  // from the first tenth of a second it shows, either way.
  struct TCase {
    // OffsetUs is in microseconds while the line shows seconds with one decimal: 50000 is 0.05 s
    // and shows as +0.1, 49999 would round to 0.0 and shows nothing.
    int64_t Dropped, OffsetUs;
    const char* Tail;
  };
  for (const TCase& c :
       {TCase{0, 49999, ""}, TCase{0, -49999, ""}, TCase{3, 0, "; Dropped: 3"}, TCase{0, 50000, "; A/V: +0.1 s"},
        TCase{0, -1234567, "; A/V: -1.2 s"}, TCase{9999999, -3600000000LL, "; Dropped: 9999999; A/V: -3600.0 s"}})
    EXPECT_EQ(ProgressLine(150, 15, 1234567, 10000000, c.Dropped, c.OffsetUs),
              std::string("Frame number: 150; FPS: 15; Size: 1234567; Time: 10000000") + c.Tail)
        << c.Dropped << " " << c.OffsetUs;
  EXPECT_EQ(VideoRateItems().size(), 11u);
  // The default is an index into the list, so inserting or reordering rates must move the index
  // along with 1000k.
  EXPECT_EQ(VideoRateItems()[DefaultVideoRateIndex], "1000k");
  EXPECT_EQ(SampleRateItems().front(), "44100");
}

// The flag asks for the second monitor; with only one in the list it changes nothing.
TEST(SessionStrings, FullScreenRectanglesForOneAndTwoMonitors) {
  const std::vector<TScreenRect> one{{0, 0, 1366, 768}};
  EXPECT_EQ(FullScreenCaptureRect(one, false), (TCaptureRect{"2,2", "1366,768"}));
  EXPECT_EQ(FullScreenCaptureRect(one, true), (TCaptureRect{"2,2", "1366,768"}));

  // With two monitors the origin moves in by 2 and the size shrinks by 10: 1920+2 gives 1922,
  // 1280-10 gives 1270, 1024-10 gives 1014. A single monitor above keeps its full size.
  const std::vector<TScreenRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  EXPECT_EQ(FullScreenCaptureRect(two, true), (TCaptureRect{"1922,2", "1270,1014"}));
  EXPECT_EQ(FullScreenCaptureRect(two, false), (TCaptureRect{"2,2", "1910,1070"}));
  // A second monitor left of and below the primary is recorded where it is.
  const std::vector<TScreenRect> leftOf{{1280, 0, 1920, 1080}, {0, 56, 1280, 1024}};
  EXPECT_EQ(FullScreenCaptureRect(leftOf, true), (TCaptureRect{"2,58", "1270,1014"}));
  EXPECT_EQ(FullScreenCaptureRect(leftOf, false), (TCaptureRect{"1282,2", "1910,1070"}));

  // A chosen area is passed on without any inset.
  EXPECT_EQ(AreaCaptureRect(478, 268, 964, 544), (TCaptureRect{"478,268", "964,544"}));
}

TEST(SelectZones, EachZoneWithItsBoundaries) {
  // At this size the bands are x up to 10, x from 190, y up to 10 and y from 90. Where two bands
  // meet the corner wins, so 10,10 is a corner while 11,10 is only the top.
  constexpr int W = 200, H = 100;
  const struct {
    int X, Y;
    TSelectZone Zone;
  } cases[] = {
      {0, 50, szLeft},        {10, 11, szLeft},         {10, 89, szLeft},         {190, 50, szRight},
      {199, 50, szRight},     {11, 10, szTop},          {100, 0, szTop},          {189, 90, szBottom},
      {100, 99, szBottom},    {10, 10, szTopLeft},      {0, 0, szTopLeft},        {190, 10, szTopRight},
      {10, 90, szBottomLeft}, {190, 90, szBottomRight}, {199, 99, szBottomRight}, {11, 11, szInterior},
      {100, 50, szInterior},  {189, 89, szInterior},    {-1, 50, szLeft},  // the pointer just outside still counts as
                                                                           // the edge
  };
  for (const auto& c : cases) EXPECT_EQ(SelectZoneAt(c.X, c.Y, W, H), c.Zone) << c.X << "," << c.Y;
  // Too small for a band on each side: the corners take it all.
  EXPECT_EQ(SelectZoneAt(8, 8, 16, 16), szTopLeft);
}

// The label reads left, top, width, height. Negative positions keep their sign.
TEST(SelectZones, GeometryLabel) {
  EXPECT_EQ(GeometryLabel(478, 268, 964, 544), "左:478,上:268,宽:964,高:544");
  EXPECT_EQ(GeometryLabel(-10, 0, 1, 2), "左:-10,上:0,宽:1,高:2");
}
