// What parsed options do: the table, slots and lists, routing, presets,
// forwarding handlers, global values, and the per-task error text.
#include <atomic>
#include <cstring>
#include <thread>

#include "OptionTestSupport.h"

using namespace option_test;

// The fixture adds nothing of its own. GoogleTest builds a new object for each test, so FTask and
// FOpts start fresh, while several Parse calls inside one test share the same FTask.
class OptionSemantics : public OptionsTest {};

TEST_F(OptionSemantics, TableHoldsTheToolsOptionsInOrderAndIsBuiltOnce) {
  const char* names =
      "L h ? help -help version buildconf formats muxers demuxers devices codecs decoders encoders bsfs protocols "
      "filters pix_fmts layouts sample_fmts colors loglevel v report max_alloc cpuflags hide_banner f y n "
      "ignore_unknown copy_unknown c codec pre map map_channel map_metadata map_chapters t t_microsecond to "
      "to_microsecond fs ss ss_microsecond sseof seek_timestamp accurate_seek itsoffset itsoffset_microsecond "
      "itsscale timestamp metadata program dframes benchmark benchmark_all progress stdin timelimit dump hex re "
      "target vsync frame_drop_threshold async adrift_threshold copyts start_at_zero copytb shortest bitexact apad "
      "dts_delta_threshold dts_error_threshold xerror abort_on copyinkf copypriorss frames tag q qscale profile "
      "filter filter_threads filter_script reinit_filter filter_complex filter_complex_threads lavfi "
      "filter_complex_script stats attach dump_attachment stream_loop debug_ts max_error_rate discard disposition "
      "thread_queue_size find_stream_info vframes r s aspect pix_fmt bits_per_raw_sample intra vn rc_override "
      "vcodec sameq same_quant timecode pass passlogfile deinterlace psnr vstats vstats_file vstats_version vf "
      "intra_matrix inter_matrix chroma_intra_matrix top vtag qphist force_fps streamid force_key_frames ab b "
      "hwaccel hwaccel_device hwaccel_output_format hwaccels autorotate aframes aq ar ac an acodec atag vol "
      "sample_fmt channel_layout af guess_layout_max sn scodec stag fix_sub_duration canvas_size vc tvstd isync "
      "muxdelay muxpreload sdp_file time_base enc_time_base bsf absf vbsf apre vpre spre fpre "
      "max_muxing_queue_size dcodec dn qsv_device init_hw_device filter_hw_device VideoHookBitsPixel TimeStart "
      "timestart TimeLength timelength AudioInputHook AudioOutputHook VideoInputHook VideoOutputHook FrameInputHook "
      "FrameOutputHook";
  std::vector<std::string> expected, actual;
  // q marks the space after the current name. After the last name it is moved to the terminator
  // and p follows it there, which ends the loop. A literal above without its closing space would
  // fuse two names.
  for (const char *p = names, *q; *p; p = *q ? q + 1 : q) {
    q = std::strchr(p, ' ');
    if (!q) q = p + std::strlen(p);
    expected.emplace_back(p, q);
  }
  const TOptionDef* table = FTask.FOptionDef;
  for (const TOptionDef* po = table; po->name; ++po) actual.emplace_back(po->name);
  EXPECT_EQ(actual.size(), 190u);
  EXPECT_EQ(actual, expected);
  // SetUp has already built the table, so this second call must leave the pointer unchanged.
  FTask.BuildOptionTable();
  EXPECT_EQ(FTask.FOptionDef, table);
  // Rows are bound to their own task.
  TCustomFFmpegOpt other;
  other.BuildOptionTable();
  for (const TOptionDef* po = other.FOptionDef; po->name; ++po)
    if (std::string(po->name) == "y") {
      // The row has to hold the address inside the second task; a table shared between tasks would
      // write one task's -y into another.
      EXPECT_EQ(po->u.dst_ptr, &other.Ffile_overwrite);
    }
}

TEST_F(OptionSemantics, FileSlotsTakeTimesNumbersAndTheirDefaults) {
  // AV_NOPTS_VALUE marks a time that was not given, so that a start of 0 stays distinct from it.
  // INT64_MAX leaves the duration unlimited.
  EXPECT_EQ(FOpts.ss, AV_NOPTS_VALUE);
  EXPECT_EQ(FOpts.t, INT64_MAX);
  EXPECT_EQ(FOpts.map_chapters, 2147483647);
  EXPECT_FLOAT_EQ(FOpts.muxdelay, 0.7f);
  EXPECT_EQ(FOpts.accurate_seek, 1);
  ASSERT_EQ(Parse("-ss 1:02.5 -t 3 -fs 1000 -muxdelay 0.25 -shortest -map_chapters -1 -to_microsecond 7"), 0)
      << FTask.FLastErrMsg;
  // Times are stored in microseconds: 1:02.5 is 62.5 seconds, hence 62500000.
  EXPECT_EQ(FOpts.ss, 62500000);
  EXPECT_EQ(FOpts.t, 3000000);
  EXPECT_EQ(FOpts.fs, 1000);
  EXPECT_FLOAT_EQ(FOpts.muxdelay, 0.25f);
  EXPECT_EQ(FOpts.shortest, 1);
  EXPECT_EQ(FOpts.map_chapters, -1);
  // The _microsecond spelling takes the number as it stands, so 7 stays 7, while -t 3 above became
  // 3000000.
  EXPECT_EQ(FOpts.to, 7);
  // init resets everything for the next file.
  FOpts.init(FTask);
  EXPECT_EQ(FOpts.ss, AV_NOPTS_VALUE);
  EXPECT_TRUE(FileGroup().opts.empty());

  ASSERT_EQ(Parse("-TimeStart 1.5 -TimeLength 0.0000025", true), 0) << FTask.FLastErrMsg;
  EXPECT_EQ(FOpts.ss, 1500000);
  EXPECT_EQ(FOpts.t, 2);  // 2.5 microseconds round half to even
  // The values -2 and -0.5 begin with a minus and must still be read as arguments, not as option
  // names. The no prefix takes no argument and turns the default 1 of accurate_seek into 0.
  ASSERT_EQ(Parse("-sseof -2 -itsoffset -0.5 -re -noaccurate_seek -stream_loop 3", true), 0) << FTask.FLastErrMsg;
  EXPECT_EQ(FOpts.sseof, -2000000);
  EXPECT_EQ(FOpts.itsoffset, -500000);
  EXPECT_EQ(FOpts.re, 1);
  EXPECT_EQ(FOpts.accurate_seek, 0);
  EXPECT_EQ(FOpts.stream_loop, 3);
}

TEST_F(OptionSemantics, GlobalValuesAccumulateOverTheTasksFiles) {
  // -1 means undecided here. It lets a given -nostats, which stores 0, be told apart from no
  // option at all.
  EXPECT_EQ(FTask.Fprint_stats, -1);
  EXPECT_EQ(FTask.Fcopy_tb, -1);
  EXPECT_FLOAT_EQ(FTask.Fmax_error_rate, 2.0f / 3);
  ASSERT_EQ(Parse("-nostats -copyts -vol 512 -adrift_threshold 0.5 -nofind_stream_info -qsv_device /dev/dri", true), 0)
      << FTask.FLastErrMsg;
  ASSERT_EQ(
      Parse(
          "-y -vsync cfr -vstats_file v.log -sdp_file s.sdp -filter_complex \"[0:v]null[out]\" -VideoHookBitsPixel 24"),
      0)
      << FTask.FLastErrMsg;
  // These values come from the first Parse. They survive the second one because they live in
  // FTask, and Parse resets only FOpts.
  EXPECT_EQ(FTask.Fprint_stats, 0);
  EXPECT_EQ(FTask.Fcopy_ts, 1);
  EXPECT_EQ(FTask.Faudio_volume, 512);
  EXPECT_FLOAT_EQ(FTask.Faudio_drift_threshold, 0.5f);
  EXPECT_EQ(FTask.Ffind_stream_info, 0);
  EXPECT_EQ(FTask.Fqsv_device, "/dev/dri");
  EXPECT_EQ(FTask.Ffile_overwrite, 1);
  EXPECT_EQ(FTask.Fvideo_sync_method, 1);
  EXPECT_EQ(FTask.Fvstats_filename, "v.log");
  EXPECT_EQ(FTask.Fsdp_filename, "s.sdp");
  ASSERT_EQ(FTask.Ffiltergraphs.size(), 1u);
  EXPECT_EQ(FTask.Ffiltergraphs[0]->graph_desc, "[0:v]null[out]");
  EXPECT_EQ(FTask.FVideoHookBitsPixel, 24);
  // A later -vsync replaces an earlier one, by name or number.
  ASSERT_EQ(Parse("-vsync 0"), 0);
  EXPECT_EQ(FTask.Fvideo_sync_method, 0);
  // The name is matched without regard to case.
  ASSERT_EQ(Parse("-vsync DROP"), 0);
  EXPECT_EQ(FTask.Fvideo_sync_method, 255);
}

TEST_F(OptionSemantics, CodecListLastMatchWinsPerStream) {
  // Three spellings append to the one list in the order given: copy without a specifier,
  // libx264rgb for v, aac for a. The first entry fits both streams, but the later, narrower ones
  // come after it and win.
  ASSERT_EQ(Parse("-c copy -codec:v libx264rgb -acodec aac"), 0) << FTask.FLastErrMsg;
  ASSERT_EQ(FOpts.c.size(), 3u);
  AVFormatContext* ctx = ff::avformat_alloc_context();
  ASSERT_NE(ctx, nullptr);
  AVStream* video = ff::avformat_new_stream(ctx, nullptr);
  AVStream* audio = ff::avformat_new_stream(ctx, nullptr);
  // A new stream has no media type yet, and the specifiers v and a are matched against this field.
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  EXPECT_EQ(FTask.PerStreamValue(FOpts.c, ctx, video)->str, "libx264rgb");
  EXPECT_EQ(FTask.PerStreamValue(FOpts.c, ctx, audio)->str, "aac");
  EXPECT_EQ(*FTask.CodecNameForType(FOpts, 'v'), "libx264rgb");
  // The entry without a specifier does not count in this lookup: "-c copy" is in the list, yet
  // type s finds nothing.
  EXPECT_EQ(FTask.CodecNameForType(FOpts, 's'), nullptr);
  EXPECT_EQ(FTask.PerStreamValue(FOpts.frames, ctx, video), nullptr);

  // Parsing accepts the specifier q as plain text. It is judged only when the list is matched
  // against a stream, so the error comes as an exception from PerStreamValue and not from Parse.
  ASSERT_EQ(Parse("-c:q copy"), 0);
  try {
    FTask.PerStreamValue(FOpts.c, ctx, video);
    ADD_FAILURE() << "a bad stream specifier must raise";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(std::string(e.what()), "check_stream_specifier: Invalid argument");
  }
  ff::avformat_free_context(ctx);
}

TEST_F(OptionSemantics, HandlersForwardToTheirOptions) {
  ASSERT_EQ(
      Parse("-vframes 10 -aframes 20 -dframes 30 -vf scale=2:2 -af volume=2 -vtag avc1 -atag mp4a -absf aac_adtstoasc "
            "-qscale 3 -qscale:a 4 -aq 5 -b 1M -ab 128k -b:v 2M -profile:v high -timecode 01:00:00:00"),
      0)
      << FTask.FLastErrMsg;
  // Turns each entry into "specifier=value". The string is used if there is one, otherwise i64
  // unless it is zero, otherwise i. "-vframes 10" thus reads "v=10".
  auto specs = [](const TSpecifierList& AList) {
    std::vector<std::string> r;
    for (const auto& e : AList)
      r.push_back(e.specifier + "=" + (e.str.empty() ? std::to_string(e.i64 ? e.i64 : e.i) : e.str));
    return r;
  };
  EXPECT_EQ(specs(FOpts.frames), (std::vector<std::string>{"v=10", "a=20", "d=30"}));
  EXPECT_EQ(specs(FOpts.filter), (std::vector<std::string>{"v=scale=2:2", "a=volume=2"}));
  EXPECT_EQ(specs(FOpts.tag), (std::vector<std::string>{"v=avc1", "a=mp4a"}));
  EXPECT_EQ(specs(FOpts.bsf), (std::vector<std::string>{"a=aac_adtstoasc"}));
  // -qscale without a specifier counts for video. The two audio entries, 4 and 5, both stay in the
  // list, since duplicates are resolved only at lookup, where the last match wins.
  ASSERT_EQ(FOpts.q.size(), 3u);
  EXPECT_EQ(FOpts.q[0].specifier, "v");
  EXPECT_DOUBLE_EQ(FOpts.q[0].dbl, 3);
  EXPECT_EQ(FOpts.q[1].specifier, "a");
  EXPECT_EQ(FOpts.q[2].specifier, "a");
  EXPECT_DOUBLE_EQ(FOpts.q[2].dbl, 5);
  // This is a reference to the task's live group, so these checks have to come before the next
  // Parse, which starts the group anew.
  TOptionGroup& g = FileGroup();
  EXPECT_STREQ(Dict(g.codec_opts, "b:v"), "2M");  // "-b" first stored "b:v", the full name replaced it
  EXPECT_STREQ(Dict(g.codec_opts, "b:a"), "128k");
  EXPECT_STREQ(Dict(g.codec_opts, "profile:v"), "high");
  // One -timecode is stored twice: as this codec option and as global metadata, whose specifier is
  // g.
  EXPECT_STREQ(Dict(g.codec_opts, "gop_timecode"), "01:00:00:00");
  EXPECT_EQ(specs(FOpts.metadata), (std::vector<std::string>{"g=timecode=01:00:00:00"}));

  // The trailing question mark of "0:v:0?" becomes allow_unused and is cut from the specifier. In
  // "-1:a,0:v" the minus sets disabled, 1 is the file, and the part after the comma names the sync
  // stream, file 0 with v. A name in brackets is a filter graph output. No input is open in this
  // test, so parsing must not depend on one.
  ASSERT_EQ(Parse("-map 0:v:0? -map -1:a,0:v -map [out] -map_channel 0.1.2:0.1 -map_channel -1 -streamid 2:33 "
                  "-attach cover.png -channel_layout:a stereo"),
            0)
      << FTask.FLastErrMsg;
  ASSERT_EQ(FOpts.stream_maps.size(), 3u);
  EXPECT_EQ(FOpts.stream_maps[0].file_index, 0);
  EXPECT_EQ(FOpts.stream_maps[0].specifier, "v:0");
  EXPECT_EQ(FOpts.stream_maps[0].allow_unused, 1);
  EXPECT_EQ(FOpts.stream_maps[1].disabled, 1);
  EXPECT_EQ(FOpts.stream_maps[1].file_index, 1);
  EXPECT_EQ(FOpts.stream_maps[1].sync_file_index, 0);
  EXPECT_EQ(FOpts.stream_maps[1].sync_specifier, "v");
  EXPECT_EQ(FOpts.stream_maps[2].linklabel, "out");
  ASSERT_EQ(FOpts.audio_channel_maps.size(), 2u);
  // "0.1.2:0.1" reads as file 0, stream 1, channel 2, sent to stream 1 of output file 0. A bare -1
  // stands for a muted channel and leaves file_idx at -1.
  EXPECT_EQ(FOpts.audio_channel_maps[0].channel_idx, 2);
  EXPECT_EQ(FOpts.audio_channel_maps[0].ostream_idx, 1);
  EXPECT_EQ(FOpts.audio_channel_maps[1].file_idx, -1);
  // The index 2 makes the vector grow to three elements; the places before it are filled with 0.
  EXPECT_EQ(FOpts.streamid_map, (std::vector<int>{0, 0, 33}));
  EXPECT_EQ(FOpts.attachments, (std::vector<std::string>{"cover.png"}));
  // Stereo is the mask of front left (1) and front right (2), together 3. The same option also
  // adds the channel count 2 to FOpts.ac, under the same specifier.
  EXPECT_STREQ(Dict(FileGroup().codec_opts, "channel_layout:a"), "3");
  ASSERT_EQ(FOpts.ac.size(), 1u);
  EXPECT_EQ(FOpts.ac[0].specifier, "a");
  EXPECT_EQ(FOpts.ac[0].i, 2);

  // One target name expands into the file format, the frame size and entries in both the codec and
  // the format dictionary.
  ASSERT_EQ(Parse("-target pal-vcd"), 0) << FTask.FLastErrMsg;
  EXPECT_EQ(FOpts.f, "vcd");
  EXPECT_EQ(FOpts.s.back().str, "352x288");
  EXPECT_STREQ(Dict(FileGroup().codec_opts, "b:v"), "1150000");
  EXPECT_STREQ(Dict(FileGroup().format_opts, "packetsize"), "2324");
}

TEST_F(OptionSemantics, UnknownOptionsAreRoutedOrSkipped) {
  // Scaler and resampler options are checked on a scratch context.
  ASSERT_EQ(Parse("-sws_flags lanczos -dither_method triangular"), 0) << FTask.FLastErrMsg;
  EXPECT_STREQ(Dict(FileGroup().sws_dict, "sws_flags"), "lanczos");
  // The entry "flags" was not given on the command line; it stays beside the "sws_flags" that was.
  EXPECT_STREQ(Dict(FileGroup().sws_dict, "flags"), "bicubic");
  EXPECT_STREQ(Dict(FileGroup().swr_opts, "dither_method"), "triangular");
  FTask.HaltOnInvalidOption = true;
  EXPECT_EQ(Parse("-sws_flags nosuchflag"), AVERROR(EINVAL));
  EXPECT_EQ(FTask.FLastErrMsg, "Error setting option \"sws_flags\"\r\nInvalid argument");

  // Not halting: the unknown option goes alone, its word is a stray word,
  // and everything valid around them is applied.
  FTask.HaltOnInvalidOption = false;
  ASSERT_EQ(Parse("-nosuchopt word -f mp4 -report -c:v libx264rgb -sseof -1 -r 15"), 0);
  EXPECT_EQ(FOpts.f, "mp4");
  ASSERT_EQ(FOpts.c.size(), 1u);
  ASSERT_EQ(FOpts.r.size(), 1u);
  // sseof belongs to inputs, so for an output it is dropped together with its value -1, and the -r
  // after it still counts.
  EXPECT_EQ(FOpts.sseof, AV_NOPTS_VALUE);
  // A missing last argument loses only that option.
  ASSERT_EQ(Parse("-f mp4 -c:v"), 0);
  EXPECT_EQ(FOpts.f, "mp4");
  EXPECT_TRUE(FOpts.c.empty());
}

TEST_F(OptionSemantics, PresetsApplyAfterTheGlobalGroup) {
  ASSERT_EQ(Parse("", false, "  \r\n  "), 0);
  EXPECT_TRUE(FileGroup().codec_opts.Empty());
  // The text mixes four line ends: the <CRLF> marker, \r\n, a lone \r and a lone \n. With halting
  // on the parse is refused; the same text passes below once halting is off.
  ASSERT_EQ(Parse("", false, "VCODEC=libx264rgb<CRLF>crf=20\r\n  # note\rg = 5\nacodec=aac"), AVERROR_OPTION_NOT_FOUND);
  FTask.HaltOnInvalidOption = false;
  ASSERT_EQ(Parse("-b:v 1M", false, "VCODEC=libx264rgb<CRLF>crf=20\r\n  # note\rg = 5\nacodec=aac"), 0);
  ASSERT_EQ(FOpts.c.size(), 2u);
  EXPECT_EQ(FOpts.c[0].specifier, "v");
  EXPECT_EQ(FOpts.c[0].str, "libx264rgb");
  EXPECT_EQ(FOpts.c[1].str, "aac");
  EXPECT_STREQ(Dict(FileGroup().codec_opts, "crf"), "20");
  EXPECT_STREQ(Dict(FileGroup().codec_opts, "b:v"), "1M");
  // In "g = 5" a space stands before the equals sign. The key is looked up with that space, and
  // nothing may be stored under it.
  EXPECT_EQ(Dict(FileGroup().codec_opts, "g "), nullptr);
}

TEST_F(OptionSemantics, LogLevelAppliesBeforeTheRestAndReachesTheLogger) {
  TRIZurora* log = CurrentLogger();
  const TLogLevel old_level = log->LogLevel();
  const int old_flags = log->LogFlags();
  // Starting from 1 shows both changes: repeat clears bit 1 and level sets bit 2, which leaves 2.
  // The later "-repeat" sets bit 1 again, giving 3, and does not touch the level.
  log->SetLogFlags(1);
  ASSERT_EQ(Parse("-loglevel repeat+level+verbose"), 0) << FTask.FLastErrMsg;
  EXPECT_EQ(log->LogLevel(), llVerbose);
  EXPECT_EQ(log->LogFlags(), 2);
  ASSERT_EQ(Parse("-v -repeat"), 0);
  EXPECT_EQ(log->LogFlags(), 3);
  EXPECT_EQ(log->LogLevel(), llVerbose);
  // A number between two levels takes the higher one: -7 lies between quiet (-8) and panic (0) and
  // gives panic. Values beyond either end are held at quiet or trace, as -9 and 60 show.
  for (const auto& [text, level] : {std::pair{"-8", llQuiet}, std::pair{"-9", llQuiet}, std::pair{"24", llWarning},
                                    std::pair{"60", llTrace}, std::pair{"-7", llPanic}, std::pair{"quiet", llQuiet}}) {
    ASSERT_EQ(Parse(std::string("-v ") + text), 0) << text;
    EXPECT_EQ(log->LogLevel(), level) << text;
  }
  // The early pass applies the level even when the split fails later.
  FTask.HaltOnInvalidOption = true;
  EXPECT_EQ(Parse("-nosuch 1 -loglevel error"), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(log->LogLevel(), llError);
  // The logger outlives the test, so its level and flags are put back for the tests that follow.
  log->SetLogLevel(old_level);
  log->SetLogFlags(old_flags);
}

TEST(ErrorTextTest, FFmpegCodesAndErrnoValuesHaveTheirTexts) {
  // This test has no fixture, so it loads the libraries itself.
  ASSERT_TRUE(FFLoader().Load(EncoderLibraries));
  EXPECT_EQ(ErrorText(AVERROR_EOF), "End of file");
  EXPECT_EQ(ErrorText(AVERROR_OPTION_NOT_FOUND), "Option not found");
  EXPECT_EQ(ErrorText(AVERROR_EXIT), "Immediate exit requested");
  EXPECT_EQ(ErrorText(AVERROR(ENOENT)), "No such file or directory");
  EXPECT_EQ(ErrorText(AVERROR(ETIMEDOUT)), "Connection timed out");
  EXPECT_EQ(ErrorText("in.mp4", AVERROR(EACCES)), "in.mp4: Permission denied");
  // 0x12345678 is 305419896 in decimal. The code is neither an FFmpeg tag nor an errno value, so
  // the text falls back to the number.
  EXPECT_EQ(ErrorText(-0x12345678), "Error number -305419896 occurred");
}

TEST_F(OptionSemantics, TasksParsingOnTwoThreadsKeepTheirOwnMessages) {
  auto run = [](const std::string& AArgs, const std::string& AExpected, std::atomic<int>& AWrong) {
    TCustomFFmpegOpt task;
    task.BuildOptionTable();
    TFileOptions opts;
    // The many rounds give the two threads time to overlap. The result of ParseOptions is not
    // needed, because the stored message is what must match.
    for (int i = 0; i < 200; ++i) {
      opts.init(task);
      task.ParseOptions(opts, AArgs, kOutputDirection, "out.mp4", "output file", "");
      if (task.FLastErrMsg != AExpected) ++AWrong;
      opts.uninit(task);
    }
  };
  std::atomic<int> wrong{0};
  // The two threads expect different texts, so a message that leaks from one task to the other is
  // counted. std::ref is needed because std::thread copies its arguments and an atomic cannot be
  // copied.
  std::thread a(run, "-nosuch_a 1", "Unrecognized option \"nosuch_a\".\r\nOption not found", std::ref(wrong));
  std::thread b(run, "-y word_b", "Failed to parse options on \"word_b\"\r\nInvalid argument", std::ref(wrong));
  a.join();
  b.join();
  EXPECT_EQ(wrong, 0);
}
