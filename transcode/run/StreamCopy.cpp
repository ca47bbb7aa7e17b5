// Stream copy: preparing an output stream from its input stream's
// parameters, and passing packets through without decoding.
#include <algorithm>
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"

// Passes an input stream's packets to an output stream without decoding them.
// InitOutputStreamStreamcopy must run first: it refuses settings that need decoded frames, carries
// codec parameters, timing, disposition and side data over from the input stream, and sets
// mux_timebase. CopyPacket then takes one packet at a time, drops those before the start, closes
// the stream at a recording limit, and moves timestamps into mux_timebase before handing the
// packet to OutputPacket. Setup reports failure through a negative return code, while CopyPacket
// raises a fatal error.
int TCustomFFmpeg::InitOutputStreamStreamcopy(TOutputStream& AStream, std::string& AError) {
  TOutputFile& of = *Foutput_files[AStream.file_index];
  TInputStream* ist = InputStreamOf(AStream);
  if (!ist || AStream.filter) {
    AError = "Stream copy needs an input stream and no filter graph";
    return AVERROR(EINVAL);
  }
  const AVMediaType type = AStream.st->codecpar->codec_type;
  // Hooks and previews need decoded frames.
  const char* refusal = nullptr;
  if (type == AVMEDIA_TYPE_VIDEO) {
    if (OnInputVideoHook || OnOutputVideoHook)
      refusal = "-vcodec/-c:video copy and VideoHook are incompatible (frames are not decoded)";
    else if (OnInputFrameHook || OnOutputFrameHook)
      refusal = "-vcodec/-c:video copy and FrameHook are incompatible (frames are not decoded)";
    else if (FPostHooks & (phPreview | phBitmap))
      refusal = "-vcodec/-c:video copy and Preview are incompatible (frames are not decoded)";
  } else if (type == AVMEDIA_TYPE_AUDIO) {
    // 256 is the one volume accepted here; any other would mean changing samples, which a copied
    // packet does not allow.
    if (Faudio_volume != 256)
      refusal = "-acodec/-c:audio copy and -vol are incompatible (frames are not decoded)";
    else if (OnInputAudioHook || OnOutputAudioHook)
      refusal = "-acodec/-c:audio copy and AudioHook are incompatible (frames are not decoded)";
  }
  if (refusal) {
    FLastErrMsg = refusal;
    AError = FLastErrMsg;
    return AVERROR(EINVAL);
  }

  AVCodecParameters* parDst = AStream.st->codecpar;
  // Allocated on first use and kept by the stream, so a repeated call reuses it.
  if (!AStream.ref_par) AStream.ref_par.reset(ff::avcodec_parameters_alloc());
  AVCodecParameters* parSrc = AStream.ref_par.get();
  if (!parSrc) return AVERROR(ENOMEM);
  // Saved now because avcodec_parameters_copy below overwrites all of parDst, including a tag set
  // earlier.
  uint32_t codecTag = parDst->codec_tag;

  {
    // The encoder options can be applied to a codec context but not to bare parameters, so the
    // input's parameters go through this temporary context and come back into ref_par with the
    // options included.
    TCodecContextPtr codecCtx(ff::avcodec_alloc_context3(nullptr));
    if (!codecCtx) return AVERROR(ENOMEM);
    int ret = ff::avcodec_parameters_to_context(codecCtx.get(), ist->st->codecpar);
    if (ret >= 0) ret = ff::av_opt_set_dict(codecCtx.get(), AStream.encoder_opts.Address());
    if (ret < 0) {
      CurrentLogger()->Log(this, llFatal, "Error setting up codec context options.");
      AError = "Error setting up codec context options.";
      return ret;
    }
    ret = ff::avcodec_parameters_from_context(parSrc, codecCtx.get());
    if (ret < 0) {
      CurrentLogger()->Log(this, llFatal, "Error getting reference codec parameters.");
      AError = "Error getting reference codec parameters.";
      return ret;
    }
  }

  // With no tag set, the source's tag is kept if the container has no tag table, if its table maps
  // that tag to the same codec, or if it has no tag for the codec at all. Otherwise the tag stays
  // 0 and the choice is left to the muxer.
  if (!codecTag) {
    unsigned int tagTmp;
    const AVOutputFormat* ofmt = of.ctx->oformat;
    if (!ofmt->codec_tag || ff::av_codec_get_id(ofmt->codec_tag, parSrc->codec_tag) == parSrc->codec_id ||
        !ff::av_codec_get_tag2(ofmt->codec_tag, parSrc->codec_id, &tagTmp))
      codecTag = parSrc->codec_tag;
  }
  int ret = ff::avcodec_parameters_copy(parDst, parSrc);
  if (ret < 0) {
    AError = "avcodec_parameters_copy() failed";
    return ret;
  }
  parDst->codec_tag = codecTag;

  // A numerator of 0 means no rate was set for the output.
  if (!AStream.frame_rate.num) AStream.frame_rate = ist->framerate;
  AStream.st->avg_frame_rate = AStream.frame_rate;
  // Has to come before the time base check below, which falls back on the codec time base when
  // this leaves none that is valid.
  ret = ff::avformat_transfer_internal_stream_timing_info(of.ctx->oformat, AStream.st, ist->st,
                                                          static_cast<AVTimebaseSource>(Fcopy_tb));
  if (ret < 0) return ret;
  // Adding 0/1 leaves the value as it is but reduces the fraction, so 2/50 becomes 1/25.
  if (AStream.st->time_base.num <= 0 || AStream.st->time_base.den <= 0)
    AStream.st->time_base = ff::av_add_q(ff::av_stream_get_codec_timebase(AStream.st), AVRational{0, 1});
  // Done after the time base is settled, because the duration is expressed in it: 90000 at 1/90000
  // becomes 1000 at 1/1000.
  if (AStream.st->duration <= 0 && ist->st->duration > 0)
    AStream.st->duration = ff::av_rescale_q(ist->st->duration, ist->st->time_base, AStream.st->time_base);
  AStream.st->disposition = ist->st->disposition;

  for (int i = 0; i < ist->st->nb_side_data; ++i) {
    const AVPacketSideData& sd = ist->st->side_data[i];
    // The output stream gets its own memory, since both streams free their side data themselves.
    uint8_t* dst = ff::av_stream_new_side_data(AStream.st, sd.type, sd.size);
    if (!dst) {
      AError = "av_stream_new_side_data() failed";
      return AVERROR(ENOMEM);
    }
    std::memcpy(dst, sd.data, sd.size);
  }
  // Comes after the loop so that the new matrix replaces one copied from the input. The size is
  // that of a 3x3 matrix of 32-bit values, 36 bytes.
  if (AStream.rotate_overridden) {
    uint8_t* sd = ff::av_stream_new_side_data(AStream.st, AV_PKT_DATA_DISPLAYMATRIX, sizeof(int32_t) * 9);
    if (sd) ff::av_display_rotation_set(reinterpret_cast<int32_t*>(sd), -AStream.rotate_override_value);
  }

  switch (parDst->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if ((parDst->block_align == 1 || parDst->block_align == 1152 || parDst->block_align == 576) &&
          parDst->codec_id == AV_CODEC_ID_MP3)
        parDst->block_align = 0;
      if (parDst->codec_id == AV_CODEC_ID_AC3) parDst->block_align = 0;
      break;
    case AVMEDIA_TYPE_VIDEO: {
      AVRational sar;
      // The override is a display ratio and is turned into a pixel ratio with height over width:
      // 16/9 at 720x576 gives 16/9 * 576/720 = 64/45. Without an override the input stream's ratio
      // comes first, then that of the codec parameters.
      if (AStream.frame_aspect_ratio.num) {
        sar = ff::av_mul_q(AStream.frame_aspect_ratio, AVRational{parDst->height, parDst->width});
        CurrentLogger()->Log(this, llWarning, "Overriding aspect ratio with stream copy may produce invalid files");
      } else if (ist->st->sample_aspect_ratio.num) {
        sar = ist->st->sample_aspect_ratio;
      } else {
        sar = parSrc->sample_aspect_ratio;
      }
      // Both places get the same value because libavformat refuses to set up a video stream whose
      // two ratios clearly differ.
      AStream.st->sample_aspect_ratio = parDst->sample_aspect_ratio = sar;
      AStream.st->avg_frame_rate = ist->st->avg_frame_rate;
      AStream.st->r_frame_rate = ist->st->r_frame_rate;
      break;
    }
    default:
      break;
  }
  // Using the input's own time base means CopyPacket converts packet timestamps without rounding.
  AStream.mux_timebase = ist->st->time_base;
  return 0;
}

// A null APacket stands for the end of the input.
void TCustomFFmpeg::CopyPacket(TInputStream& AInput, TOutputStream& AOutput, const AVPacket* APacket) {
  TOutputFile& of = *Foutput_files[AOutput.file_index];
  const TInputFile& ifile = *Finput_files[AInput.file_index];
  int64_t startTime = of.start_time == AV_NOPTS_VALUE ? 0 : of.start_time;
  // Computed before startTime is reused further down, so the shift applied to the timestamps stays
  // that of the output file. A start of 2 seconds at 1/90000 gives 180000.
  const int64_t ostTbStartTime = ff::av_rescale_q(startTime, AV_TIME_BASE_Q, AOutput.mux_timebase);

  TPacketPtr opkt(ff::av_packet_alloc());
  if (!opkt) RaiseFatal("av_buffer_ref() failed");
  if (!APacket) {
    // The input ended: only the bitstream filters are drained.
    OutputPacket(of, opkt.get(), AOutput, true);
    return;
  }

  // Until a first packet has gone out, packets that are not key frames are dropped, as a decoder
  // could not start from them.
  if (!AOutput.frame_number && !(APacket->flags & AV_PKT_FLAG_KEY) && !AOutput.copy_initial_nonkeyframes) return;
  // Checked only while nothing has been written. With Fcopy_ts the input keeps its own timestamps,
  // so the later of the output start and the shifted input start counts.
  if (!AOutput.frame_number && !AOutput.copy_prior_start) {
    int64_t compStart = startTime;
    if (Fcopy_ts && ifile.start_time != AV_NOPTS_VALUE)
      compStart = std::max(startTime, ifile.start_time + ifile.ts_offset);
    // A packet without a pts is judged by AInput.pts, which is in microseconds; otherwise the
    // limit is converted to the packet's time base.
    if (APacket->pts == AV_NOPTS_VALUE
            ? AInput.pts < compStart
            : APacket->pts < ff::av_rescale_q(compStart, AV_TIME_BASE_Q, AInput.st->time_base))
      return;
  }
  // INT64_MAX means no limit and is tested first, which also keeps it out of the addition. A start
  // of 2 seconds and a length of 10 close the stream at 12000000.
  if (of.recording_time != INT64_MAX && AInput.pts >= of.recording_time + startTime) {
    CloseOutputStream(AOutput);
    return;
  }
  if (ifile.recording_time != INT64_MAX) {
    // From here on startTime refers to the input file, whose recording limit is separate from the
    // output's.
    startTime = ifile.ctx->start_time;
    if (ifile.start_time != AV_NOPTS_VALUE && Fcopy_ts) startTime += ifile.start_time;
    if (AInput.pts >= ifile.recording_time + startTime) {
      CloseOutputStream(AOutput);
      return;
    }
  }

  // The encoder context is read for copied streams too, so it must exist here even though nothing
  // is encoded.
  if (AOutput.enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) AOutput.sync_opts++;

  // Data and side data are shared with the input packet.
  if (ff::av_packet_ref(opkt.get(), APacket) < 0) RaiseFatal("av_buffer_ref() failed");
  if (APacket->pts != AV_NOPTS_VALUE)
    opkt->pts = ff::av_rescale_q(APacket->pts, AInput.st->time_base, AOutput.mux_timebase) - ostTbStartTime;
  else
    opkt->pts = AV_NOPTS_VALUE;
  // AInput.dts stands in for a missing dts and is in microseconds, hence the different source time
  // base.
  if (APacket->dts == AV_NOPTS_VALUE)
    opkt->dts = ff::av_rescale_q(AInput.dts, AV_TIME_BASE_Q, AOutput.mux_timebase);
  else
    opkt->dts = ff::av_rescale_q(APacket->dts, AInput.st->time_base, AOutput.mux_timebase);
  opkt->dts -= ostTbStartTime;

  // Audio is converted through a count of samples so that rounding does not build up: 1024 samples
  // at 48000 Hz last 21.33 ms, which a 1/1000 time base cannot hold exactly. The running position
  // is kept in filter_in_rescale_delta_last between packets. The result serves as both pts and dts
  // and replaces the values set above.
  if (AOutput.st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && APacket->dts != AV_NOPTS_VALUE) {
    int duration = ff::av_get_audio_frame_duration(AInput.dec_ctx.get(), APacket->size);
    // When the duration cannot be told from the packet size, the decoder's frame size is used.
    if (!duration) duration = AInput.dec_ctx->frame_size;
    opkt->dts = opkt->pts =
        ff::av_rescale_delta(AInput.st->time_base, APacket->dts, AVRational{1, AInput.dec_ctx->sample_rate}, duration,
                             &AInput.filter_in_rescale_delta_last, AOutput.mux_timebase) -
        ostTbStartTime;
  }
  // A duration is a length, not a position, so the start time is not subtracted.
  opkt->duration = ff::av_rescale_q(APacket->duration, AInput.st->time_base, AOutput.mux_timebase);
  OutputPacket(of, opkt.get(), AOutput, false);
}
