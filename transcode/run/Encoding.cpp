// Filtered frames to their encoders, audio and subtitle encoding, and the
// drain of every encoder at the end of a run.
#include <bit>
#include <cstdio>

#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

// Empties each configured graph output into its encoder, converting times from the filter's time
// base to the encoder's on the way. It returns 0 or AVERROR(ENOMEM); encoding errors are raised
// instead.
int TCustomFFmpeg::ReapFilters(bool AFlush) {
  for (auto& ostPtr : Foutput_streams) {
    TOutputStream& ost = *ostPtr;
    // Stream copies have no filter, and a graph that is not configured yet has no sink to read.
    if (!ost.filter || !FilterGraphIsConfigured(*ost.filter->graph)) continue;
    TOutputFile& of = *Foutput_files[ost.file_index];
    AVFilterContext* sink = ost.filter->filter;
    AVCodecContext* enc = ost.enc_ctx.get();

    // Set up on the first visit after the graph is configured, before any frame is fetched, since
    // the code below already needs the encoder's time base.
    if (!ost.initialized) {
      std::string error;
      if (InitOutputStream(ost, error) < 0) FailInitOutputStream(ost, error);
    }
    if (!ost.filtered_frame && !(ost.filtered_frame = TFramePtr(ff::av_frame_alloc()))) return AVERROR(ENOMEM);
    AVFrame* frame = ost.filtered_frame.get();

    while (true) {
      // Only frames already inside the graph: the loop decides what to
      // read next.
      int ret =
          WithGraphs([&] { return ff::av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST); });
      if (ret < 0) {
        if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
          CurrentLogger()->Log(this, llWarning, "%s",
                               ErrorText("Error in av_buffersink_get_frame_flags()", ret).c_str());
        else if (AFlush && ret == AVERROR_EOF && ff::av_buffersink_get_type(sink) == AVMEDIA_TYPE_VIDEO)
          EncodeVideoFrame(of, ost, nullptr, static_cast<double>(AV_NOPTS_VALUE));
        break;
      }
      // Frames for a finished output are still fetched and dropped, so that they do not pile up in
      // the graph.
      if (ost.finished) {
        ff::av_frame_unref(frame);
        continue;
      }

      double syncIpts = static_cast<double>(AV_NOPTS_VALUE);
      if (frame->pts != AV_NOPTS_VALUE) {
        const int64_t startTime = of.start_time == AV_NOPTS_VALUE ? 0 : of.start_time;
        const AVRational filterTb = ff::av_buffersink_get_time_base(sink);
        // A few extra bits of precision for the frame-rate logic.
        AVRational tb = enc->time_base;
        // The denominator is enlarged as far as it stays below 2^30. For 1/25 log2Den is 4 and the
        // full 16 bits fit, giving 1638400; for 1/90000 it is 16, leaving 13 bits and 737280000.
        // Dividing by the same power of two afterwards gives encoder ticks with a fraction.
        const int log2Den = static_cast<int>(std::bit_width(static_cast<unsigned>(tb.den))) - 1;
        const int extraBits = std::clamp(29 - log2Den, 0, 16);
        tb.den <<= extraBits;
        syncIpts = static_cast<double>(ff::av_rescale_q(frame->pts, filterTb, tb) -
                                       ff::av_rescale_q(startTime, AV_TIME_BASE_Q, tb));
        syncIpts /= 1 << extraBits;
        // Exact midpoints would round differently on different paths.
        syncIpts += (syncIpts > 0 ? 1 : -1) * 1.0 / (1 << 17);
        // The encoder itself gets whole ticks, counted from the file's start time like syncIpts.
        frame->pts = ff::av_rescale_q(frame->pts, filterTb, enc->time_base) -
                     ff::av_rescale_q(startTime, AV_TIME_BASE_Q, enc->time_base);
      }

      switch (ff::av_buffersink_get_type(sink)) {
        case AVMEDIA_TYPE_VIDEO:
          // The ratio leaving the graph is used unless one was set for this output.
          if (!ost.frame_aspect_ratio.num) enc->sample_aspect_ratio = frame->sample_aspect_ratio;
          if (Fdebug_ts)
            CurrentLogger()->Log(this, llInfo, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d",
                                 TsText(frame->pts).c_str(), TsTimeText(frame->pts, enc->time_base).c_str(), syncIpts,
                                 enc->time_base.num, enc->time_base.den);
          EncodeVideoFrame(of, ost, frame, syncIpts);
          break;
        case AVMEDIA_TYPE_AUDIO:
          // An encoder that cannot change parameters midway would misread a frame with another
          // channel count, so the frame is dropped. The break leaves only the switch, and the
          // frame is still unreferenced below.
          if (!(enc->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
              enc->ch_layout.nb_channels != frame->ch_layout.nb_channels) {
            CurrentLogger()->Log(
                this, llError,
                "Audio filter graph output is not normalized and encoder does not support parameter changes");
            break;
          }
          EncodeAudioFrame(of, ost, frame);
          break;
        default:
          throw FFmpegException("Never occur");
      }
      ff::av_frame_unref(frame);
    }
  }
  return 0;
}

// Sends one frame to the audio encoder and writes out each packet that is ready. Samples the
// encoder keeps back come out in FlushEncoders.
void TCustomFFmpeg::EncodeAudioFrame(TOutputFile& AFile, TOutputStream& AStream, AVFrame* AFrame) {
  AVCodecContext* enc = AStream.enc_ctx.get();
  if (!CheckRecordingTime(AStream)) return;
  // sync_opts is where the previous frame ended, so frames without a pts follow on without a gap.
  // A negative Faudio_sync_method numbers all frames this way and ignores the graph's stamps.
  if (AFrame->pts == AV_NOPTS_VALUE || Faudio_sync_method < 0) AFrame->pts = AStream.sync_opts;
  if (AStream.first_sample_pts == AV_NOPTS_VALUE) AStream.first_sample_pts = AFrame->pts;
  // Adding samples to a pts requires an encoder time base of one sample: a frame at 2048 with 1024
  // samples puts the next at 3072.
  AStream.sync_opts = AFrame->pts + AFrame->nb_samples;
  AStream.samples_encoded += AFrame->nb_samples;
  AStream.frames_encoded++;

  if (HookOn(OnOutputAudioHook)) OutputAudioHook(AStream, AFrame);
  if (FPreviewAudio || FWavePlayer.IsOpen()) PreviewAudioFrame(enc, AFrame);

  if (Fdebug_ts)
    CurrentLogger()->Log(this, llInfo, "encoder <- type:audio frame_pts:%s frame_pts_time:%s time_base:%d/%d",
                         TsText(AFrame->pts).c_str(), TsTimeText(AFrame->pts, enc->time_base).c_str(),
                         enc->time_base.num, enc->time_base.den);
  if (ff::avcodec_send_frame(enc, AFrame) < 0) RaiseFatal("Audio encoding failed");

  if (!FEncodePacket) {
    FEncodePacket.reset(ff::av_packet_alloc());
    if (!FEncodePacket) RaiseFatal("Audio encoding failed");
  }
  AVPacket* pkt = FEncodePacket.get();
  // One frame may give no packet or several. "Try again" is the normal way out; an end of file
  // would be an error here, because the encoder has not been told to drain.
  while (true) {
    const int ret = ff::avcodec_receive_packet(enc, pkt);
    if (ret == AVERROR(EAGAIN)) break;
    if (ret < 0) RaiseFatal("Audio encoding failed");
    // The muxer's time base can differ from the encoder's, so the stamps are converted before the
    // packet is handed on.
    ff::av_packet_rescale_ts(pkt, enc->time_base, AStream.mux_timebase);
    if (Fdebug_ts)
      CurrentLogger()->Log(this, llInfo, "encoder -> type:audio pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                           TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, AStream.mux_timebase).c_str(),
                           TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, AStream.mux_timebase).c_str());
    OutputPacket(AFile, pkt, AStream, false);
  }
}

// Encodes one subtitle for one output, changing ASub's times in place. For DVB the loop runs
// twice, the second time with no rectangles, which makes the packet that clears the screen.
void TCustomFFmpeg::EncodeSubtitle(TOutputFile& AFile, TOutputStream& AStream, AVSubtitle* ASub) {
  constexpr int kSubtitleOutMaxSize = 1024 * 1024;
  if (ASub->pts == AV_NOPTS_VALUE) {
    if (Fexit_on_error) RaiseFatal("Subtitle packets must have a pts");
    CurrentLogger()->Log(this, llError, "Subtitle packets must have a pts");
    return;
  }
  AVCodecContext* enc = AStream.enc_ctx.get();
  // One buffer is allocated at first use and kept for later subtitles, whichever stream they
  // belong to.
  if (!Fsubtitle_out) {
    Fsubtitle_out.reset(static_cast<uint8_t*>(ff::av_malloc(kSubtitleOutMaxSize)));
    if (!Fsubtitle_out) RaiseFatal("Failed to allocate subtitle_out");
  }
  // DVB subtitles take one packet to draw and one to clear.
  const int nb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
  // Shifted by the start time, so that -ss and -t apply.
  int64_t pts = ASub->pts;
  if (AFile.start_time != AV_NOPTS_VALUE) pts -= AFile.start_time;

  TPacketPtr pkt(ff::av_packet_alloc());
  if (!pkt) RaiseFatal("Subtitle encoding failed");
  for (int i = 0; i < nb; ++i) {
    // The count is put back after the clearing pass, before any error is raised, because
    // avsubtitle_free uses it to find the rectangles.
    const unsigned savedRects = ASub->num_rects;
    AStream.sync_opts = ff::av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
    if (!CheckRecordingTime(AStream)) return;
    // The encoders want the display to start at the packet's time.
    ASub->pts = pts + ff::av_rescale_q(ASub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
    ASub->end_display_time -= ASub->start_display_time;
    ASub->start_display_time = 0;
    if (i == 1) ASub->num_rects = 0;
    AStream.frames_encoded++;
    const int size = ff::avcodec_encode_subtitle(enc, Fsubtitle_out.get(), kSubtitleOutMaxSize, ASub);
    if (i == 1) ASub->num_rects = savedRects;
    if (size < 0) RaiseFatal("Subtitle encoding failed");

    ff::av_packet_unref(pkt.get());
    // The packet only borrows the shared buffer and holds no reference to it, so its data is valid
    // only until the next subtitle is encoded.
    pkt->data = Fsubtitle_out.get();
    pkt->size = size;
    pkt->pts = ff::av_rescale_q(ASub->pts, AV_TIME_BASE_Q, AStream.mux_timebase);
    pkt->duration = ff::av_rescale_q(ASub->end_display_time, AVRational{1, 1000}, AStream.mux_timebase);
    // The clearing packet is moved to the end of the display. For a subtitle at 1 s lasting 2000
    // ms, in a time base of 1/90000, drawing is at 90000 and clearing at 90000 + 180000 = 270000.
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      pkt->pts += ff::av_rescale_q(i == 0 ? ASub->start_display_time : ASub->end_display_time, AVRational{1, 1000},
                                   AStream.mux_timebase);
    pkt->dts = pkt->pts;
    OutputPacket(AFile, pkt.get(), AStream, false);
  }
}

// Drains the encoders one stream after another. No more frames can be encoded by a drained
// encoder, so this belongs after the last ReapFilters call.
void TCustomFFmpeg::FlushEncoders() {
  for (auto& ostPtr : Foutput_streams) {
    TOutputStream& ost = *ostPtr;
    if (!ost.encoding_needed) continue;
    AVCodecContext* enc = ost.enc_ctx.get();
    TOutputFile& of = *Foutput_files[ost.file_index];

    // A stream that never saw a frame still gets its encoder, so that the
    // file can be finished.
    if (!ost.initialized) {
      CurrentLogger()->Log(this, llWarning, "Finishing stream %d:%d without any data written to it.", ost.file_index,
                           ost.st->index);
      TFilterGraph* fg = ost.filter ? ost.filter->graph : nullptr;
      if (fg && !FilterGraphIsConfigured(*fg)) {
        // No frame ever told the graph its input format, so the stream parameters stand in for it.
        // If an input still has no format, the graph cannot be built and the output is passed
        // over.
        for (auto& ifilter : fg->inputs)
          if (ifilter->format < 0) InputFilterParametersFromCodecpar(*ifilter, ifilter->ist->st->codecpar);
        if (!FilterGraphHasAllInputFormats(*fg)) continue;
        TAVErrorLines causes;
        if (WithGraphs([&] { return ConfigureFilterGraph(*fg); }) < 0)
          RaiseFatal(causes.AfterMessage("Error configuring filter graph"));
        FinishOutputStream(ost);
      }
      std::string error;
      if (InitOutputStream(ost, error) < 0) FailInitOutputStream(ost, error);
    }

    // A picture held by its time stamps up to a stop is shown once more at
    // its last repeat's time, so that the video lasts as long as the
    // recording (at the input's end the graph's end does it).
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO && !ost.finished && ost.held_pts != AV_NOPTS_VALUE &&
        ost.held_pts >= ost.sync_opts && ost.last_frame)
      EncodeVideoFrame(of, ost, nullptr, static_cast<double>(AV_NOPTS_VALUE));

    // Audio encoders with a frame size of 0 or 1, such as PCM, keep no samples back and need no
    // drain.
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO && enc->frame_size <= 1) continue;
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO && enc->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const char* desc = enc->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";

    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt) RaiseFatal("%s encoding failed: %s", desc, ErrorText(AVERROR(ENOMEM)).c_str());
    while (true) {
      int ret;
      // Packets already waiting are taken first. The null frame that starts the drain is sent only
      // when the encoder asks for input; after that it answers with packets or the end of file.
      while ((ret = ff::avcodec_receive_packet(enc, pkt.get())) == AVERROR(EAGAIN)) {
        ret = ff::avcodec_send_frame(enc, nullptr);
        if (ret < 0) RaiseFatal("%s encoding failed: %s", desc, ErrorText(ret).c_str());
      }
      if (ret < 0 && ret != AVERROR_EOF) RaiseFatal("%s encoding failed: %s", desc, ErrorText(ret).c_str());
      // Written before the test for the end, so that statistics the encoder leaves in its last
      // round are kept too.
      if (ost.logfile && enc->stats_out) std::fprintf(ost.logfile.get(), "%s", enc->stats_out);
      if (ret == AVERROR_EOF) {
        // The packet is empty here; the last argument tells OutputPacket that this stream has
        // ended.
        OutputPacket(of, pkt.get(), ost, true);
        break;
      }
      // When the muxer takes no more, packets are thrown away, but the loop goes on until the
      // encoder reports its end.
      if (ost.finished & MUXER_FINISHED) {
        ff::av_packet_unref(pkt.get());
        continue;
      }
      ff::av_packet_rescale_ts(pkt.get(), enc->time_base, ost.mux_timebase);
      // Noted before the packet is handed on, so the statistics do not depend on what OutputPacket
      // leaves in it.
      const int size = pkt->size;
      OutputPacket(of, pkt.get(), ost, false);
      if (enc->codec_type == AVMEDIA_TYPE_VIDEO && !Fvstats_filename.empty()) DoVideoStats(ost, size);
    }
  }
}
