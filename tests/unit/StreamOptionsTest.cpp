// Per-stream options of inputs and outputs: what they set on the stream
// records and encoder contexts, two-pass files, bit-stream filters, and the
// messages of bad values.
#include <cstring>

#include "OpeningTestSupport.h"

using namespace opening_test;

// Each row opens one input or output with a single bad option and expects the open to fail with a
// given text. Some values are malformed; others are well formed but do not fit, such as aac given
// as the codec of a video stream. In the matrix row the coefficient number counts from 0: the
// values 1,2,3 fill coefficients 0 to 2, and the list breaks off after number 2.
TEST_F(FilesTest, BadPerStreamValuesFailWithTheirMessage) {
  const struct {
    bool input;
    const char* args;
    // The hwaccel row needs a prefix, because the list of supported names that follows depends on
    // how FFmpeg was built.
    const char* raised;  // prefix of the raised text
  } cases[] = {
      {true, "-c:v nosuchdecoder", "Unknown decoder \"nosuchdecoder\""},
      {true, "-c:v aac", "Invalid decoder type \"aac\""},
      {true, "-discard:v sometimes", "Error parsing discard sometimes."},
      {true, "-r:v fast", "Error parsing framerate fast."},
      {true, "-hwaccel bogus", "Unrecognized hwaccel: bogus.\r\nSupported hwaccels:"},
      {true, "-hwaccel_output_format bad", "Unrecognised hwaccel output format: bad"},
      {false, "-c:v aac", "Invalid encoder type \"aac\""},
      {false, "-time_base:v x -c:v libx264rgb", "Invalid time base: x"},
      {false, "-enc_time_base:v 1:0 -c:v libx264rgb", "Invalid time base: 1:0"},
      {false, "-r fast -c:v libx264rgb", "Invalid framerate value: fast"},
      {false, "-aspect 0:1 -c:v libx264rgb", "Invalid aspect ratio: 0:1"},
      {false, "-s huge -c:v libx264rgb", "Invalid frame size: huge."},
      {false, "-pix_fmt bad -c:v libx264rgb", "Unknown pixel format requested: bad."},
      {false, "-intra_matrix 1,2,3 -c:v mpeg2video", "Syntax error in matrix \"1,2,3\" at coeff 2"},
      {false, "-rc_override 1,2 -c:v mpeg4", "error parsing rc_override"},
      {false, "-bsf:v nosuch -c:v libx264rgb", "Unknown bitstream filter nosuch"},
      {false, "-bsf:v noise=nosuchoption=1 -c:v libx264rgb", "Error parsing options for bitstream filter noise"},
      {false, "-sample_fmt:a bad -c:a aac", "Invalid sample format \"bad\""},
  };
  for (const auto& c : cases) {
    // A fresh task for each row keeps the counts below exact and stops an earlier message from
    // satisfying a later row.
    NewTask();
    OpenAudioVideo();
    const TOpenResult r =
        c.input ? OpenInput(std::string("-f lavfi ") + c.args, kVideoSource) : OpenOutput(c.args, Path("x.mkv"));
    // If the raised text is shorter than the prefix, substr returns all of it and the comparison
    // fails without throwing.
    EXPECT_EQ(r.raised.substr(0, std::strlen(c.raised)), c.raised) << c.args;
    EXPECT_EQ(FTask->FLastErrMsg, r.raised) << c.args;
    // The two inputs are those of OpenAudioVideo: a failed input must not stay behind as a third,
    // nor a failed output as a first.
    EXPECT_EQ(FTask->Finput_files.size(), 2u) << c.args;
    EXPECT_TRUE(FTask->Foutput_files.empty()) << c.args;
  }
}

// Ist counts streams across the input files in opening order, so here 0 is the video and 1 the
// audio.
TEST_F(FilesTest, InputStreamOptionsReachTheStreamRecords) {
  OpenLavfi(kVideoSource, "-itsscale:v 2 -r:v 30 -top 1 -reinit_filter 0");
  OpenLavfi(kAudioSource, "-discard:a all -guess_layout_max 1");
  EXPECT_EQ(Ist(0).ts_scale, 2.0);
  // The scale given to the first input must not carry over to the second, which keeps the neutral
  // 1.0.
  EXPECT_EQ(Ist(1).ts_scale, 1.0);
  EXPECT_EQ(Ist(1).user_set_discard, AVDISCARD_ALL);
  EXPECT_EQ(Ist(0).framerate.num, 30);
  EXPECT_EQ(Ist(0).top_field_first, 1);
  EXPECT_EQ(Ist(1).guess_layout_max, 1);
  EXPECT_EQ(Ist(0).reinit_filters, 0);
  // Zero is the value without -hwaccel; the next test gets 1 for "auto" and 2 for a named method.
  EXPECT_EQ(Ist(0).hwaccel_id, 0);
}

TEST_F(FilesTest, HardwareAccelerationHooksFallBackToSoftware) {
  OpenLavfi(kVideoSource, "-hwaccel auto");
  OpenLavfi(kVideoSource, "-hwaccel vaapi -hwaccel_device /dev/dri/none -hwaccel_output_format nv12");
  EXPECT_EQ(Ist(0).hwaccel_id, 1);
  EXPECT_EQ(Ist(1).hwaccel_id, 2);
  EXPECT_EQ(Ist(1).hwaccel_device_type, AV_HWDEVICE_TYPE_VAAPI);
  EXPECT_EQ(Ist(1).hwaccel_device, "/dev/dri/none");
  EXPECT_EQ(Ist(1).hwaccel_output_format, AV_PIX_FMT_NV12);
  // Setup has to report success for both streams, so that decoding can go on without a device.
  for (int i = 0; i < 2; i++) EXPECT_EQ(FTask->HWDeviceSetupForDecode(Ist(i)), 0);
  // The list ends at AV_PIX_FMT_NONE, as libavcodec passes it to a get_format callback. The
  // hardware format comes first, so a choice of YUV420P shows that it was passed over.
  const AVPixelFormat offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  EXPECT_EQ(TCustomFFmpegFiles::HWAccelGetFormat(Ist(1).dec_ctx.get(), offered), AV_PIX_FMT_YUV420P);
  // The stream gives up its acceleration state before the task's device list is emptied.
  FTask->HWAccelUninit(Ist(1));
  FTask->HWDeviceFreeAll();
  EXPECT_TRUE(FTask->Fhw_devices.empty());
}

TEST_F(FilesTest, OutputStreamOptionsReachTheEncoderContext) {
  OpenAudioVideo();
  const TOpenResult r = OpenOutput(
      "-c:v mpeg2video -q:v 3 -time_base:v 1:90 -enc_time_base:v -1 -frames:v 10 -aspect 16:9 -r 30 -s 160x120 "
      "-intra_matrix 8,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,"
      "16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16,16 "
      "-rc_override 0,10,5/11,20,-50 -pix_fmt + -force_key_frames 0:00:01 -disposition:v default "
      "-c:a aac -ac 1 -apad:a whole_len=1000",
      Path("x.mkv"));
  // On success ret is the index of the new output file, hence 0 for the first one.
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  TOutputStream& video = Ost(0);
  AVCodecContext* enc = video.enc_ctx.get();
  EXPECT_TRUE(enc->flags & AV_CODEC_FLAG_QSCALE);
  // A fixed quality needs both the flag and the value in lambda units: 3 * 118 = 354.
  EXPECT_EQ(enc->global_quality, 3 * FF_QP2LAMBDA);
  EXPECT_EQ(video.st->time_base.den, 90);
  // A numerator of -1 is accepted and stored as given, unlike 1:0, which is refused as invalid.
  EXPECT_EQ(video.enc_timebase.num, -1);
  EXPECT_EQ(video.max_frames, 10);
  EXPECT_EQ(video.frame_aspect_ratio.num, 16);
  EXPECT_EQ(video.frame_rate.num, 30);
  EXPECT_EQ(enc->width, 160);
  ASSERT_NE(enc->intra_matrix, nullptr);
  EXPECT_EQ(enc->intra_matrix[0], 8);
  // The matrix is 8x8, so index 63 is its last entry; together with the differing first value it
  // shows that the list was read from end to end.
  EXPECT_EQ(enc->intra_matrix[63], 16);
  ASSERT_EQ(enc->rc_override_count, 2);
  EXPECT_EQ(enc->rc_override[0].qscale, 5);
  // The sign of the third number picks the field: 5 is stored as a qscale, while -50 becomes a
  // quality factor of 50 / 100 = 0.5.
  EXPECT_FLOAT_EQ(enc->rc_override[1].quality_factor, 0.5f);
  EXPECT_EQ(video.keep_pix_fmt, 1);
  // A bare "+" asks to keep the source's pixel format and names none, so the context has no format
  // at this point.
  EXPECT_EQ(enc->pix_fmt, AV_PIX_FMT_NONE);
  EXPECT_EQ(video.forced_keyframes, "0:00:01");
  EXPECT_EQ(video.disposition, "default");
  // The size from -s has to reach the output filter as well as the encoder, or the two would
  // disagree about the frames passed between them.
  EXPECT_EQ(video.filter->width, 160);

  TOutputStream& audio = Ost(1);
  EXPECT_EQ(audio.enc_ctx->ch_layout.nb_channels, 1);
  EXPECT_EQ(audio.apad, "whole_len=1000");
  // The limit of 10 was given with :v, so the audio stream stays unlimited.
  EXPECT_EQ(audio.max_frames, INT64_MAX);
  EXPECT_EQ(audio.filter->channel_layout, static_cast<uint64_t>(AV_CH_LAYOUT_MONO));
}

TEST_F(FilesTest, TwoPassStatisticsFiles) {
  OpenLavfi(kVideoSource);
  // Pass 1 writes the file, pass 2 reads it.
  const std::string prefix = Path("stats");
  ASSERT_EQ(OpenOutput("-c:v mpeg4 -pass 1 -passlogfile " + prefix, Path("1.mkv")).ret, 0) << FTask->FLastErrMsg;
  EXPECT_TRUE(Ost(0).enc_ctx->flags & AV_CODEC_FLAG_PASS1);
  EXPECT_EQ(DictValue(Ost(0).encoder_opts.Get(), "flags"), "+pass1");
  EXPECT_NE(Ost(0).logfile, nullptr);
  EXPECT_TRUE(Exists(prefix + "-0.log"));

  // Known text replaces whatever pass 1 left, so the next open can be checked for loading exactly
  // this content.
  WriteFile(prefix + "-0.log", "frame statistics");
  // The 0 in the log's name is not the stream's number within the task: this output is Ost(1) and
  // still reads "-0.log".
  ASSERT_EQ(OpenOutput("-c:v mpeg4 -pass 2 -passlogfile " + prefix, Path("2.mkv")).ret, 1) << FTask->FLastErrMsg;
  ASSERT_NE(Ost(1).enc_ctx->stats_in, nullptr);
  EXPECT_STREQ(Ost(1).enc_ctx->stats_in, "frame statistics");

  // A failed open uses up no index, which is why the x264 output after it gets 2 and not 3.
  const TOpenResult missing = OpenOutput("-c:v mpeg4 -pass 2 -passlogfile " + Path("none"), Path("3.mkv"));
  EXPECT_EQ(missing.raised, "Error reading log file \"" + Path("none") + "-0.log\" for pass-2 encoding");

  // x264 keeps its statistics itself; the default prefix names the file.
  ASSERT_EQ(OpenOutput("-c:v libx264 -pass 1", Path("4.mkv")).ret, 2) << FTask->FLastErrMsg;
  EXPECT_EQ(DictValue(Ost(2).encoder_opts.Get(), "stats"), "ffencoder2pass-0.log");
  EXPECT_EQ(Ost(2).logfile, nullptr);
}

// A comma separates the filters and the first "=" after a name starts its options, so this value
// gives two filters, applied in the order written.
TEST_F(FilesTest, BitstreamFiltersFormAChain) {
  OpenLavfi(kVideoSource);
  ASSERT_EQ(OpenOutput("-c:v libx264rgb -bsf:v h264_mp4toannexb,noise=amount=2", Path("x.mkv")).ret, 0)
      << FTask->FLastErrMsg;
  ASSERT_EQ(Ost(0).bsf_ctx.size(), 2u);
  EXPECT_STREQ(Ost(0).bsf_ctx[0]->filter->name, "h264_mp4toannexb");
  EXPECT_STREQ(Ost(0).bsf_ctx[1]->filter->name, "noise");
}

TEST_F(FilesTest, CodecOptionsNoStreamTookAreReported) {
  OpenLavfi(kVideoSource);
  // A decoding-only option on an output is an error; an encoder option of a
  // type the output lacks only a warning.
  EXPECT_EQ(OpenOutput("-c:v libx264rgb -skip_frame all", Path("x.mkv")).ret, AVERROR(EINVAL));
  // rfind with position 0 can match only at the start, which makes this a prefix test. The middle
  // of the message, with the option's help text from FFmpeg, is left unchecked.
  EXPECT_EQ(FTask->FLastErrMsg.Get().rfind("Codec AVOption skip_frame (", 0), 0u) << FTask->FLastErrMsg;
  EXPECT_NE(
      FTask->FLastErrMsg.Get().find("specified for output file #0 (" + Path("x.mkv") + ") is not an encoding option."),
      std::string::npos)
      << FTask->FLastErrMsg;
  // The check for unused options has to come before the file is created, so that a refused command
  // leaves nothing on disk.
  EXPECT_FALSE(Exists(Path("x.mkv")));
  EXPECT_EQ(OpenOutput("-c:v libx264rgb -ar:a 8000 -b:a 64k", Path("x.mkv")).ret, 0) << FTask->FLastErrMsg;
}
