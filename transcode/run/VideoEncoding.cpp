// Video frames to the encoder: the frame-rate logic (sync methods,
// duplicates and drops), forced key frames, encoding and the video
// statistics file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/files/RepeatedPicture.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

namespace {

enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

int MedianOf3(int A, int B, int C) { return std::max(std::min(A, B), std::min(std::max(A, B), C)); }

bool IsRepeatedPicture(const AVFrame* AFrame) {
  const AVDictionaryEntry* mark = ff::av_dict_get(AFrame->metadata, RepeatedPictureKey, nullptr, 0);
  return mark && mark->value && mark->value[0] == '1';
}

}  // namespace

int TCustomFFmpeg::VideoSyncMethodFor(const TOutputFile& AFile, const TInputStream* AInput) const {
  int method = Fvideo_sync_method;
  if (method != kVsyncAuto) return method;
  const AVOutputFormat* format = AFile.ctx->oformat;
  if (std::strcmp(format->name, "avi") == 0)
    method = kVsyncVfr;
  else
    method = (format->flags & AVFMT_VARIABLE_FPS)
                 ? ((format->flags & AVFMT_NOTIMESTAMPS) ? kVsyncPassthrough : kVsyncVfr)
                 : kVsyncCfr;
  if (AInput && method == kVsyncCfr) {
    const TInputFile& ifile = *Finput_files[AInput->file_index];
    if (ifile.ctx->nb_streams == 1 && ifile.input_ts_offset == 0) method = kVsyncVscfr;
  }
  if (method == kVsyncCfr && Fcopy_ts) method = kVsyncVscfr;
  return method;
}

bool TCustomFFmpeg::ForcedKeyFrame(TOutputStream& AStream, AVFrame* APicture) {
  const AVRational tb = AStream.enc_ctx->time_base;
  const double ptsTime = APicture->pts != AV_NOPTS_VALUE ? APicture->pts * av_q2d(tb) : NAN;
  bool forced = false;
  auto& values = AStream.forced_keyframes_expr_const_values;
  if (AStream.forced_kf_index < AStream.forced_kf_count &&
      APicture->pts >= AStream.forced_kf_pts[AStream.forced_kf_index]) {
    AStream.forced_kf_index++;
    forced = true;
  } else if (AStream.forced_keyframes_pexpr) {
    values[FKF_T] = ptsTime;
    const double res = ff::av_expr_eval(AStream.forced_keyframes_pexpr.get(), values.data(), nullptr);
    CurrentLogger()->Log(
        this, llDebug, "force_key_frame: n:%f n_forced:%f prev_forced_n:%f t:%f prev_forced_t:%f -> res:%f",
        values[FKF_N], values[FKF_N_FORCED], values[FKF_PREV_FORCED_N], values[FKF_T], values[FKF_PREV_FORCED_T], res);
    if (res) {
      forced = true;
      values[FKF_PREV_FORCED_N] = values[FKF_N];
      values[FKF_PREV_FORCED_T] = values[FKF_T];
      values[FKF_N_FORCED] += 1;
    }
    values[FKF_N] += 1;
  } else if (AStream.forced_keyframes.compare(0, 6, "source") == 0 && APicture->key_frame == 1) {
    forced = true;
  }
  if (forced) CurrentLogger()->Log(this, llDebug, "Forced keyframe at time %f", ptsTime);
  return forced;
}

void TCustomFFmpeg::EncodeVideoFrame(TOutputFile& AFile, TOutputStream& AStream, AVFrame* AFrame, double ASyncIpts) {
  AVCodecContext* enc = AStream.enc_ctx.get();
  AVCodecParameters* muxPar = AStream.st->codecpar;
  AVFilterContext* sink = AStream.filter->filter;
  const TInputStream* ist = InputStreamOf(AStream);

  // One frame's length in encoder time-base units.
  double duration = 0;
  const AVRational sinkRate = ff::av_buffersink_get_frame_rate(sink);
  if (sinkRate.num > 0 && sinkRate.den > 0) duration = 1 / (av_q2d(sinkRate) * av_q2d(enc->time_base));
  // The library keeps the stream's first decoding time to itself; a stream
  // that has seen its first timestamp has one.
  if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && AStream.frame_rate.num)
    duration = std::min(duration, 1 / (av_q2d(AStream.frame_rate) * av_q2d(enc->time_base)));
  const bool simpleFirstGraph = Ffiltergraphs.empty() || FilterGraphIsSimple(*Ffiltergraphs[0]);
  if (AStream.filters_script.empty() && AStream.filters.empty() && simpleFirstGraph && AFrame && ist) {
    const long own = std::lrint(AFrame->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(enc->time_base));
    if (own > 0) duration = own;
  }

  // A picture that only repeats the last one is held by the time stamps
  // (variable frame rate): it costs the encoder nothing. A fragmented file
  // is cut at key frames, and the sound interleaved with the pictures
  // waits for them: while pictures are held, a key frame is due after a
  // GOP's time or a second, whichever is longer. The next picture that
  // changed comes as that key frame (a picture costs the same to encode
  // however little changed); a repeated one is encoded for it only when
  // nothing changed for half as long again.
  const bool variable = VideoSyncMethodFor(AFile, ist) == kVsyncVfr;
  bool forceKey = false, forceHeldKey = false;
  if (variable && AFrame && AStream.holds_pictures && AStream.last_key_pts != AV_NOPTS_VALUE && enc->gop_size > 0 &&
      duration > 0) {
    const double interval = std::max(enc->gop_size * duration, 1 / av_q2d(enc->time_base));
    const double since = ASyncIpts - static_cast<double>(AStream.last_key_pts);
    forceKey = since >= interval - 0.5;
    forceHeldKey = since >= interval * 1.5 - 0.5;
  }
  if (variable && AFrame && AStream.last_frame && AStream.frame_number > 0 && IsRepeatedPicture(AFrame)) {
    AStream.holds_pictures = true;
    const int64_t at = std::llrint(ASyncIpts);
    if (!forceHeldKey) {
      const TOutputFile& of = *Foutput_files[AStream.file_index];
      if (of.recording_time != INT64_MAX &&
          ff::av_compare_ts(at - FirstPtsOf(AStream), enc->time_base, of.recording_time, AV_TIME_BASE_Q) >= 0) {
        // The time limit falls in a held picture: it is shown once more at
        // its last time within the limit, and the stream ends there.
        EncodeVideoFrame(AFile, AStream, nullptr, static_cast<double>(AV_NOPTS_VALUE));
        CloseOutputStream(AStream);
        return;
      }
      if (at >= AStream.sync_opts) AStream.held_pts = at;
      EndOfStep();
      return;
    }
  }

  int64_t nbFrames, nb0Frames;
  if (!AFrame && variable && AStream.held_pts != AV_NOPTS_VALUE && AStream.held_pts >= AStream.sync_opts &&
      AStream.last_frame) {
    // The end of a held picture: shown once more at the last repeat's time,
    // so that the video lasts until the input's last picture.
    AStream.sync_opts = AStream.held_pts;
    AStream.held_pts = AV_NOPTS_VALUE;
    nb0Frames = nbFrames = 1;
  } else if (!AFrame) {
    // The end: repeat as the recent frames were repeated.
    nb0Frames = nbFrames =
        MedianOf3(AStream.last_nb0_frames[0], AStream.last_nb0_frames[1], AStream.last_nb0_frames[2]);
  } else {
    // delta0: where the frame falls against the next output timestamp.
    double delta0 = ASyncIpts - AStream.sync_opts;
    double delta = delta0 + duration;
    nb0Frames = 0;  // how often the previous frame repeats
    nbFrames = 1;

    const int method = VideoSyncMethodFor(AFile, ist);
    AStream.is_cfr = method == kVsyncCfr || method == kVsyncVscfr;

    if (delta0 < 0 && delta > 0 && method != kVsyncPassthrough && method != kVsyncDrop) {
      if (delta0 < -0.6)
        CurrentLogger()->Log(this, llVerbose, "Past duration %f too large", -delta0);
      else
        CurrentLogger()->Log(this, llDebug, "Clipping frame in rate conversion by %f", -delta0);
      ASyncIpts = static_cast<double>(AStream.sync_opts);
      duration += delta0;
      delta0 = 0;
    }

    switch (method) {
      case kVsyncVscfr:
        if (AStream.frame_number == 0 && delta0 >= 0.5) {
          CurrentLogger()->Log(this, llDebug, "Not duplicating %d initial frames",
                               static_cast<int>(std::lrint(delta0)));
          delta = duration;
          delta0 = 0;
          AStream.sync_opts = std::llrint(ASyncIpts);
        }
        [[fallthrough]];
      case kVsyncCfr:
        if (Fframe_drop_threshold && delta < Fframe_drop_threshold && AStream.frame_number) {
          nbFrames = 0;
        } else if (delta < -1.1) {
          nbFrames = 0;
        } else if (delta > 1.1) {
          nbFrames = std::lrint(delta);
          if (delta0 > 1.1) nb0Frames = std::lrint(delta0 - 0.6);
        }
        break;
      case kVsyncVfr:
        if (delta <= -0.6)
          nbFrames = 0;
        else if (delta > 0.6)
          AStream.sync_opts = std::llrint(ASyncIpts);
        break;
      case kVsyncDrop:
      case kVsyncPassthrough:
        AStream.sync_opts = std::llrint(ASyncIpts);
        break;
      default:
        throw FFmpegException("Never occur");
    }
  }

  nbFrames = std::min(nbFrames, AStream.max_frames - AStream.frame_number);
  nb0Frames = std::min(nb0Frames, nbFrames);
  AStream.last_nb0_frames[2] = AStream.last_nb0_frames[1];
  AStream.last_nb0_frames[1] = AStream.last_nb0_frames[0];
  AStream.last_nb0_frames[0] = static_cast<int>(nb0Frames);

  if (nb0Frames == 0 && AStream.last_dropped) {
    Fnb_frames_drop++;
    FShowDupOrDrop = true;
    CurrentLogger()->Log(this, llVerbose, "*** dropping frame %d from stream %d at ts %" PRId64, AStream.frame_number,
                         AStream.st->index, AStream.last_frame ? AStream.last_frame->pts : AV_NOPTS_VALUE);
  }
  const int64_t kept = (nb0Frames && AStream.last_dropped ? 1 : 0) + (nbFrames > nb0Frames ? 1 : 0);
  if (nbFrames > kept) {
    if (nbFrames > Fdts_delta_threshold * 30) {
      CurrentLogger()->Log(this, llError, "%d frame duplication too large, skipping", static_cast<int>(nbFrames - 1));
      if (!AFrame) return;
      // Only the repeats are skipped. The output clock moves on to this
      // picture, which is encoded once at its own time: left behind, it
      // would judge every later picture just as late, and a static screen
      // that sends no frames would lose the rest of the recording.
      AStream.sync_opts = std::llrint(ASyncIpts);
      nbFrames = 1;
      nb0Frames = 0;
      AStream.last_nb0_frames[0] = 0;
    } else {
      Fnb_frames_dup += nbFrames - kept;
      FShowDupOrDrop = true;
      CurrentLogger()->Log(this, llVerbose, "*** %d dup!", static_cast<int>(nbFrames - 1));
      if (Fnb_frames_dup > static_cast<uint64_t>(Fdup_warning)) {
        CurrentLogger()->Log(this, llWarning, "More than %d frames duplicated", Fdup_warning);
        Fdup_warning *= 10;
      }
    }
  }
  AStream.last_dropped = nbFrames == nb0Frames && AFrame;

  if (!FEncodePacket) {
    FEncodePacket.reset(ff::av_packet_alloc());
    if (!FEncodePacket) RaiseFatal("Video encoding failed");
  }
  AVPacket* pkt = FEncodePacket.get();

  for (int64_t i = 0; i < nbFrames; ++i) {
    // Stopping stays quick during a long run of duplicates.
    if (FBroken && i > 10) {
      CurrentLogger()->Log(this, llInfo, "break in do_video_out()");
      break;
    }
    AVFrame* picture = i < nb0Frames && AStream.last_frame ? AStream.last_frame.get() : AFrame;
    if (!picture) return;
    picture->pts = AStream.sync_opts;
    if (!CheckRecordingTime(AStream)) return;

    if ((enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) && AStream.top_field_first >= 0)
      picture->top_field_first = !!AStream.top_field_first;
    if (picture->interlaced_frame) {
      if (enc->codec->id == AV_CODEC_ID_MJPEG)
        muxPar->field_order = picture->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
      else
        muxPar->field_order = picture->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
    } else {
      muxPar->field_order = AV_FIELD_PROGRESSIVE;
    }
    picture->quality = enc->global_quality;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    if (ForcedKeyFrame(AStream, picture) || (forceKey && i == nbFrames - 1)) picture->pict_type = AV_PICTURE_TYPE_I;
    if (picture->pict_type == AV_PICTURE_TYPE_I || AStream.frame_number == 0) AStream.last_key_pts = picture->pts;

    OutputVideoHooks(AStream, picture);

    if (Fdebug_ts)
      CurrentLogger()->Log(this, llInfo, "encoder <- type:video frame_pts:%s frame_pts_time:%s time_base:%d/%d",
                           TsText(picture->pts).c_str(), TsTimeText(picture->pts, enc->time_base).c_str(),
                           enc->time_base.num, enc->time_base.den);
    AStream.frames_encoded++;
    if (ff::avcodec_send_frame(enc, picture) < 0) RaiseFatal("Video encoding failed");
    // Closed captions would otherwise repeat with every duplicate.
    ff::av_frame_remove_side_data(picture, AV_FRAME_DATA_A53_CC);

    int frameSize = 0;
    while (true) {
      const int ret = ff::avcodec_receive_packet(enc, pkt);
      if (ret == AVERROR(EAGAIN)) break;
      if (ret < 0) RaiseFatal("Video encoding failed");
      if (Fdebug_ts)
        CurrentLogger()->Log(this, llInfo,
                             "encoder -> type:video pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s",
                             TsText(pkt->pts).c_str(), TsTimeText(pkt->pts, enc->time_base).c_str(),
                             TsText(pkt->dts).c_str(), TsTimeText(pkt->dts, enc->time_base).c_str());
      if (pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY)) pkt->pts = AStream.sync_opts;
      // The encoder's own key frames count too; it hands them on late.
      if ((pkt->flags & AV_PKT_FLAG_KEY) && pkt->pts != AV_NOPTS_VALUE)
        AStream.last_key_pts = std::max(AStream.last_key_pts, pkt->pts);
      ff::av_packet_rescale_ts(pkt, enc->time_base, AStream.mux_timebase);
      frameSize = pkt->size;
      OutputPacket(AFile, pkt, AStream, false);
      if (AStream.logfile && enc->stats_out) std::fprintf(AStream.logfile.get(), "%s", enc->stats_out);
    }
    AStream.sync_opts++;
    // Frames in equal packets out for video, but reordered: the limit is
    // counted here, before the encoder.
    AStream.frame_number++;
    if (!Fvstats_filename.empty() && frameSize) DoVideoStats(AStream, frameSize);
  }

  if (!AStream.last_frame) AStream.last_frame.reset(ff::av_frame_alloc());
  if (AStream.last_frame) {
    ff::av_frame_unref(AStream.last_frame.get());
    if (AFrame)
      ff::av_frame_ref(AStream.last_frame.get(), AFrame);
    else
      AStream.last_frame.reset();
  }

  EndOfStep();
}

void TCustomFFmpeg::DoVideoStats(TOutputStream& AStream, int AFrameSize) {
  if (!Fvstats_file) {
    Fvstats_file.reset(std::fopen(Fvstats_filename.c_str(), "w"));
    if (!Fvstats_file) RaiseFatal("fopen() failed: %s", Fvstats_filename.c_str());
  }
  FILE* file = Fvstats_file.get();
  const AVCodecContext* enc = AStream.enc_ctx.get();
  if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
  const int frameNumber = static_cast<int>(AStream.st->nb_frames);
  const float q = AStream.quality / static_cast<float>(FF_QP2LAMBDA);
  if (Fvstats_version <= 1)
    std::fprintf(file, "frame= %5d q= %2.1f ", frameNumber, q);
  else
    std::fprintf(file, "out= %2d st= %2d frame= %5d q= %2.1f ", AStream.file_index, AStream.index, frameNumber, q);
  if (AStream.error[0] >= 0 && (enc->flags & AV_CODEC_FLAG_PSNR))
    std::fprintf(file, "PSNR= %6.2f ",
                 -10.0 * std::log10(AStream.error[0] / (enc->width * enc->height * 255.0 * 255.0)));
  std::fprintf(file, "f_size= %6d ", AFrameSize);
  double ti1 = ff::av_stream_get_end_pts(AStream.st) * av_q2d(AStream.st->time_base);
  if (ti1 < 0.01) ti1 = 0.01;
  const double bitrate = (AFrameSize * 8) / av_q2d(enc->time_base) / 1000.0;
  const double avgBitrate = static_cast<double>(AStream.data_size * 8) / ti1 / 1000.0;
  std::fprintf(file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
               static_cast<double>(AStream.data_size) / 1024, ti1, bitrate, avgBitrate);
  std::fprintf(file, "type= %c\n", ff::av_get_picture_type_char(static_cast<AVPictureType>(AStream.pict_type)));
}
