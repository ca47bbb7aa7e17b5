// Opening inputs and outputs: the records the recorder's strings produce,
// and the failures that must leave nothing behind.
#include "OpeningTestSupport.h"

using namespace opening_test;

TEST_F(FilesTest, RecorderOutputStringBuildsItsStreamRecords) {
  OpenLavfi(kAudioVideoSource);
  ASSERT_EQ(FTask->Finput_files.size(), 1u);
  const TInputFile& input = *FTask->Finput_files[0];
  EXPECT_EQ(input.nb_streams, 2);
  EXPECT_EQ(input.ist_index, 0);
  ASSERT_EQ(FTask->Finput_streams.size(), 2u);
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
  EXPECT_TRUE(Exists(out));

  TOutputStream& video = Ost(0);
  EXPECT_EQ(video.st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video.enc, nullptr);
  EXPECT_STREQ(video.enc->name, "libx264rgb");
  EXPECT_EQ(video.source_index, 0);
  EXPECT_EQ(video.encoding_needed, 1);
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
    EXPECT_EQ(ost->max_muxing_queue_size, static_cast<int>(999999 * sizeof(AVPacket)));
    EXPECT_NE(ost->muxing_queue, nullptr);
    EXPECT_EQ(ost->last_mux_dts, AV_NOPTS_VALUE);
    ASSERT_NE(ost->filter, nullptr);
    EXPECT_EQ(ost->filter->ost, ost);
  }
  // One simple graph per encoded stream, fed by the mapped input stream,
  // which is now read and decoded.
  ASSERT_EQ(FTask->Ffiltergraphs.size(), 2u);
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

TEST_F(FilesTest, MuxingQueueDefaultsTo128PacketsAndEachOutputCountsItsOwn) {
  OpenLavfi(kAudioVideoSource);
  ASSERT_EQ(OpenOutput(kRecorderOutput, Path("a.mp4")).ret, 0) << FTask->FLastErrMsg;
  const TOpenResult r = OpenOutput("-c:v libx264rgb -an", Path("b.mkv"));
  ASSERT_EQ(r.ret, 1) << FTask->FLastErrMsg << r.raised;
  ASSERT_EQ(FTask->Foutput_streams.size(), 3u);
  EXPECT_EQ(FTask->Foutput_files[1]->ost_index, 2);
  EXPECT_EQ(Ost(2).file_index, 1);
  EXPECT_EQ(Ost(2).index, 0);
  EXPECT_EQ(Ost(2).max_muxing_queue_size, static_cast<int>(128 * sizeof(AVPacket)));
}
