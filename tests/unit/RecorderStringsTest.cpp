// The recorder's two argument strings end to end through the parser.
#include "OptionTestSupport.h"

using namespace option_test;

namespace {
// The nine options here end up in two places: f, s, r, ar, ac and sample_fmt match rows of the
// option table, while pause_pointer, capture_offset and capture_flags belong to the device.
const char* kInput =
    "-f gdicapture -pause_pointer 12345 -capture_offset 2,2 -capture_flags +showframe+client+cursor -s 1366,768 "
    "-r 15 -ar 44100 -ac 2 -sample_fmt s16";
// The runs of spaces and the trailing ones are part of the test, since the parser must not turn
// them into empty arguments. The title is spelled as byte escapes, and the space after the last
// one ends it, because a hex escape runs on as long as hex digits follow.
const char* kOutput =
    "-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 "
    "-metadata title=Tamblor\xE5\xBD\x95\xE5\x88\xB6 -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15 -tune zerolatency -vsync vfr   ";

void ExpectEntry(const TSpecifierList& AList, const char* ASpec, const std::string& AStr, int AInt = 0) {
  // Guards the indexing below. ASSERT leaves only this helper, so the calling test goes on to its
  // next line.
  ASSERT_EQ(AList.size(), 1u);
  EXPECT_EQ(AList[0].specifier, ASpec);
  EXPECT_EQ(AList[0].str, AStr);
  EXPECT_EQ(AList[0].i, AInt);
}
}  // namespace

class RecorderStrings : public OptionsTest {};

TEST_F(RecorderStrings, InputStringFillsSlotsListsAndTheDeviceOptions) {
  ASSERT_EQ(Parse(kInput, true), 0) << FTask.FLastErrMsg;
  EXPECT_EQ(FOpts.f, "gdicapture");
  ExpectEntry(FOpts.s, "", "1366,768");
  ExpectEntry(FOpts.r, "", "15");
  // A numeric option fills i and leaves str empty, whereas -r above keeps its value as the text
  // "15".
  ExpectEntry(FOpts.ar, "", "", 44100);
  ExpectEntry(FOpts.ac, "", "", 2);
  ExpectEntry(FOpts.sample_fmt, "", "s16");

  // The device's private options are found through FFFormatContext and
  // land in the file group's format dictionary, nowhere else.
  TOptionGroup& g = FileGroup();
  EXPECT_STREQ(Dict(g.format_opts, "pause_pointer"), "12345");
  EXPECT_STREQ(Dict(g.format_opts, "capture_offset"), "2,2");
  EXPECT_STREQ(Dict(g.format_opts, "capture_flags"), "+showframe+client+cursor");
  // Together with the names checked above, the count shows that nothing else of the string leaked
  // into this dictionary.
  EXPECT_EQ(g.format_opts.Count(), 3);
  EXPECT_TRUE(g.codec_opts.Empty());
  EXPECT_TRUE(FTask.FOptions->Foctx.global_opts.opts.empty());
  // The rows that matched, in the order met.
  std::vector<std::string> keys;
  for (const TOption& o : g.opts) keys.push_back(o.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"f", "s", "r", "ar", "ac", "sample_fmt"}));
}

TEST_F(RecorderStrings, FlagsWithPlusOrMinusAddUp) {
  ASSERT_EQ(Parse("-capture_flags +showframe+client -capture_flags -client -capture_flags +cursor", true), 0)
      << FTask.FLastErrMsg;
  // The signed values are joined as text in the order given. The dictionary does not resolve them,
  // so "+client" and "-client" both remain.
  EXPECT_STREQ(Dict(FileGroup().format_opts, "capture_flags"), "+showframe+client-client+cursor");
  // A value without a sign replaces.
  ASSERT_EQ(Parse("-capture_flags +showframe -capture_flags cursor", true), 0);
  EXPECT_STREQ(Dict(FileGroup().format_opts, "capture_flags"), "cursor");
}

TEST_F(RecorderStrings, OutputStringFillsCodecListsAndTheCodecDictionary) {
  ASSERT_EQ(Parse(kOutput), 0) << FTask.FLastErrMsg;
  // The part after the colon becomes the specifier, so -c:a and -c:v share one list in command
  // order.
  ASSERT_EQ(FOpts.c.size(), 2u);
  EXPECT_EQ(FOpts.c[0].specifier, "a");
  EXPECT_EQ(FOpts.c[0].str, "aac");
  EXPECT_EQ(FOpts.c[1].specifier, "v");
  EXPECT_EQ(FOpts.c[1].str, "libx264rgb");
  ExpectEntry(FOpts.ar, "", "", 44100);
  ExpectEntry(FOpts.max_muxing_queue_size, "", "", 999999);
  ExpectEntry(FOpts.metadata, "", "title=Tamblor\xE5\xBD\x95\xE5\x88\xB6");

  TOptionGroup& g = FileGroup();
  EXPECT_STREQ(Dict(g.codec_opts, "b:a"), "192k");
  EXPECT_STREQ(Dict(g.codec_opts, "b:v"), "1000k");
  EXPECT_STREQ(Dict(g.codec_opts, "preset"), "ultrafast");
  EXPECT_STREQ(Dict(g.codec_opts, "g"), "15");
  EXPECT_STREQ(Dict(g.codec_opts, "strict"), "experimental");
  // The stream suffix stays in the key, so neither bit rate may appear under the bare name.
  EXPECT_EQ(Dict(g.codec_opts, "b"), nullptr);
  // "strict" is an option of the format context too.
  EXPECT_STREQ(Dict(g.format_opts, "strict"), "experimental");
}

TEST_F(RecorderStrings, FormatRegistryFindsTheEngineFormatByExactName) {
  EXPECT_EQ(FindInputFormat("tamblortestgrab"), TestCaptureFormat());
  EXPECT_EQ(FindInputFormat("TamblorTestGrab"), nullptr);
  EXPECT_EQ(FindInputFormat("mp4"), nullptr);
  RegisterInputFormat(TestCaptureFormat());  // again: still one entry
  const AVClass* ffc = FFFormatContextClass();
  EXPECT_STREQ(ffc->class_name, "FFFormatContext");
  // A null iterator starts the walk, and each call moves it on until the class list ends.
  void* iter = nullptr;
  int seen = 0;
  while (const AVClass* child = ffc->child_class_iterate(&iter))
    if (child == TestCaptureFormat()->priv_class) ++seen;
  EXPECT_EQ(seen, 1);
  // The library's format options stay reachable through the copy.
  EXPECT_NE(ff::av_opt_find(&ffc, "probesize", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ), nullptr);
}
