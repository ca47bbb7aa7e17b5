// Decoding: opening the decoders, one packet (or the drain at the end)
// through a stream's decoder, the decoded frames on to the filter graphs,
// subtitles to their encoders, and packets to stream-copy outputs.
#include <algorithm>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

namespace {

// One send (unless APacket is null: a repeated round only receives) and
// one receive, as the decoding API wants it used here. An empty packet
// drains the decoder.
int Decode(AVCodecContext* AContext, AVFrame* AFrame, bool& AGotFrame, const AVPacket* APacket) {
  // Cleared first, so that every early return leaves the caller with no frame to read.
  AGotFrame = false;
  if (APacket) {
    // An end-of-file answer to the send is let through. While draining, each call sends the empty
    // packet again, and a decoder already in its drain answers AVERROR_EOF although it may still
    // hold frames for the receive below.
    const int ret = ff::avcodec_send_packet(AContext, APacket);
    // Frames are always received until the decoder wants more, so it never
    // refuses a packet with "try again".
    if (ret < 0 && ret != AVERROR_EOF) return ret;
  }
  const int ret = ff::avcodec_receive_frame(AContext, AFrame);
  // "Try again" from the receive becomes a plain 0 with AGotFrame false, so callers have to look
  // at both. AVERROR_EOF is negative and goes back as it is, which is how callers learn that the
  // drain is complete.
  if (ret < 0 && ret != AVERROR(EAGAIN)) return ret;
  AGotFrame = ret >= 0;
  return 0;
}

}  // namespace

// Turns a stream's index within its file into one that counts through all inputs, the numbering
// that source_index of an output uses. With ist_index 3 for the file and index 1 within it, the
// result is 4.
int TCustomFFmpeg::InputStreamIndex(const TInputStream& AStream) const {
  return Finput_files[AStream.file_index]->ist_index + AStream.st->index;
}

// Opens a decoder only when decoding_needed is set; a stream that is only copied just gets its
// expected timestamps reset. Most failures come back as a negative code with the text in AError,
// but an experimental decoder or an unknown option goes straight to RaiseFatal.
int TCustomFFmpeg::OpenDecoder(TInputStream& AStream, std::string& AError) {
  if (AStream.decoding_needed) {
    const AVCodec* codec = AStream.dec;
    if (!codec) {
      AError = Format("Decoder (codec %s) not found for input stream #%d:%d",
                      ff::avcodec_get_name(AStream.dec_ctx->codec_id), AStream.file_index, AStream.st->index);
      return AVERROR(EINVAL);
    }
    AVCodecContext* ctx = AStream.dec_ctx.get();
    // The library hands its callbacks only the codec context, so opaque is the way back from there
    // to the stream.
    ctx->opaque = &AStream;
    // The hardware callbacks only for a stream that asks for acceleration:
    // the library's own allocator keeps frame threading available.
    if (AStream.hwaccel_id) {
      ctx->get_format = &TCustomFFmpegFiles::HWAccelGetFormat;
      ctx->get_buffer2 = &TCustomFFmpegFiles::HWAccelGetBuffer;
    }
    // This default is added only if the option is not set yet, so a value given by the user stays
    // in force.
    if (ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE && (AStream.decoding_needed & DECODING_FOR_OST)) {
      AStream.decoder_opts.Set("compute_edt", "1", AV_DICT_DONT_OVERWRITE);
      if (AStream.decoding_needed & DECODING_FOR_FILTER)
        CurrentLogger()->Log(this, llWarning,
                             "Warning using DVB subtitles for filtering and output at the same time is not fully "
                             "supported, also see -compute_edt [0|1]");
    }
    // Subtitle retiming and skipped audio samples need the packets' time
    // base.
    ctx->pkt_timebase = AStream.st->time_base;
    // "auto" only fills a gap, while the setting for attached pictures further down replaces even
    // a value the user gave.
    if (!AStream.decoder_opts.Value("threads")) AStream.decoder_opts.Set("threads", "auto");
    // Attached pictures are sparse: frame threading would hold them back
    // until the end.
    if (AStream.st->disposition & AV_DISPOSITION_ATTACHED_PIC) AStream.decoder_opts.Set("threads", "1");

    // This has to come before avcodec_open2, because the library expects a hardware device to be
    // set on the context before the decoder is opened.
    int ret = HWDeviceSetupForDecode(AStream);
    if (ret < 0) {
      AError = ErrorText(
          Format("Device setup failed for decoder on input stream #%d:%d ", AStream.file_index, AStream.st->index),
          ret);
      return ret;
    }
    // avcodec_open2 takes the options it recognises out of the dictionary. Whatever remains
    // afterwards was known to nobody, which is what the check after the opening relies on.
    ret = ff::avcodec_open2(ctx, codec, AStream.decoder_opts.Address());
    if (ret < 0) {
      if (ret == AVERROR_EXPERIMENTAL)
        RaiseFatal(
            "The decoder '%s' is experimental but experimental codecs are not enabled, add '-strict %d' if you want "
            "to use it.",
            codec->name, FF_COMPLIANCE_EXPERIMENTAL);
      AError = ErrorText(
          Format("Error while opening decoder for input stream #%d:%d ", AStream.file_index, AStream.st->index), ret);
      return ret;
    }
    // The stream joins the list only once its decoder is open, so a failed opening leaves no entry
    // behind.
    FDecoderList.Add(&AStream);
    if (const AVDictionaryEntry* unused =
            ff::av_dict_get(AStream.decoder_opts.Get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
      RaiseFatal("Option %s not found.", unused->key);
  }
  // Without a value here, the first ProcessInputPacket call starts both predictions from the
  // stream's own dts and pts.
  AStream.next_pts = AV_NOPTS_VALUE;
  AStream.next_dts = AV_NOPTS_VALUE;
  return 0;
}

// Decides whether an output takes data from this input now: it must be fed by this very stream,
// must not be finished, and the input must have reached the file's start time. The last test reads
// AInput.pts, so ProcessInputPacket has to update that before it asks.
bool TCustomFFmpeg::CheckOutputConstraints(const TInputStream& AInput, const TOutputStream& AOutput) const {
  if (AOutput.source_index != InputStreamIndex(AInput)) return false;
  if (AOutput.finished) return false;
  const TOutputFile& of = *Foutput_files[AOutput.file_index];
  return of.start_time == AV_NOPTS_VALUE || AInput.pts >= of.start_time;
}

// Takes one packet through decoding, stream copy or both. A null APacket means the input has
// ended; the caller repeats such calls while the result is true, since each one brings out at most
// one frame. False means that the decoder has reached its end. All stream timestamps kept here are
// in AV_TIME_BASE units, microseconds.
int TCustomFFmpeg::ProcessInputPacket(TInputStream& AStream, const AVPacket* APacket, bool ANoEof) {
  AVCodecContext* dec = AStream.dec_ctx.get();
  if (!AStream.saw_first_ts) {
    // Decoding starts ahead of display by the reorder delay, hence the negative start. With
    // has_b_frames 2 at 25 frames per second it is -2 * 1000000 / 25 = -80000, or 80 ms before
    // zero.
    AStream.dts = AStream.st->avg_frame_rate.num
                      ? static_cast<int64_t>(-dec->has_b_frames * AV_TIME_BASE / av_q2d(AStream.st->avg_frame_rate))
                      : 0;
    AStream.pts = 0;
    if (APacket && APacket->pts != AV_NOPTS_VALUE && !AStream.decoding_needed) {
      AStream.dts += ff::av_rescale_q(APacket->pts, AStream.st->time_base, AV_TIME_BASE_Q);
      AStream.pts = AStream.dts;
    }
    AStream.saw_first_ts = 1;
  }
  // The predictions are missing at the start and whenever a video round below could not work out a
  // duration; the last known values then take their place.
  if (AStream.next_dts == AV_NOPTS_VALUE) AStream.next_dts = AStream.dts;
  if (AStream.next_pts == AV_NOPTS_VALUE) AStream.next_pts = AStream.pts;

  // Without a packet the decoder gets an empty one: the drain.
  TPacketPtr drain;
  // The cast is needed because DecodeVideo puts another dts into the packet for the time of the
  // send. It restores the old one before returning, so the stream copies at the end see the packet
  // as it was read.
  AVPacket* avpkt = const_cast<AVPacket*>(APacket);
  if (!APacket) {
    drain.reset(ff::av_packet_alloc());
    if (!drain) RaiseFatal("av_packet_alloc() failed");
    avpkt = drain.get();
  }

  // A dts from the container overrides the prediction, which stops estimates from drifting. For
  // video that is being decoded, pts is left alone: with reordered frames the decoding time is not
  // the display time, and DecodeVideo sets pts from the frame itself.
  if (APacket && APacket->dts != AV_NOPTS_VALUE) {
    AStream.next_dts = AStream.dts = ff::av_rescale_q(APacket->dts, AStream.st->time_base, AV_TIME_BASE_Q);
    if (dec->codec_type != AVMEDIA_TYPE_VIDEO || !AStream.decoding_needed) AStream.next_pts = AStream.pts = AStream.dts;
  }

  bool repeating = false;
  bool eofReached = false;
  // The first round sends the packet and receives once; further rounds only receive, until no
  // frame comes out. One packet may therefore yield several frames, each starting from the
  // timestamps the previous round predicted.
  while (AStream.decoding_needed) {
    int64_t durationDts = 0;
    int64_t durationPts = 0;
    bool gotOutput = false;
    bool decodeFailed = false;
    int ret = 0;
    AStream.pts = AStream.next_pts;
    AStream.dts = AStream.next_dts;

    switch (dec->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        ret = DecodeAudio(AStream, repeating ? nullptr : avpkt, gotOutput, decodeFailed);
        break;
      case AVMEDIA_TYPE_VIDEO:
        ret = DecodeVideo(AStream, repeating ? nullptr : avpkt, gotOutput, durationPts, !APacket, decodeFailed);
        // The closing round of a packet, which receives nothing, must not move the decoding time;
        // otherwise each packet would count twice.
        if (!repeating || !APacket || gotOutput) {
          if (APacket && APacket->duration) {
            durationDts = ff::av_rescale_q(APacket->duration, AStream.st->time_base, AV_TIME_BASE_Q);
          } else if (dec->framerate.num != 0 && dec->framerate.den != 0) {
            const AVCodecParserContext* parser = ff::av_stream_get_parser(AStream.st);
            // A parser can report that a picture lasts longer than one field or frame, and ticks
            // carries that into the duration. At 25 frames per second with ticks_per_frame 2 and
            // repeat_pict 1, ticks is 2 and the duration 1000000 * 1 * 2 / 25 / 2 = 40000.
            const int ticks = parser ? parser->repeat_pict + 1 : dec->ticks_per_frame;
            durationDts = static_cast<int64_t>(AV_TIME_BASE) * dec->framerate.den * ticks / dec->framerate.num /
                          dec->ticks_per_frame;
          }
          // With no usable duration the prediction is dropped rather than left standing still. The
          // next round then sees AV_NOPTS_VALUE in dts, which DecodeVideo checks for before
          // rescaling.
          if (AStream.dts != AV_NOPTS_VALUE && durationDts)
            AStream.next_dts += durationDts;
          else
            AStream.next_dts = AV_NOPTS_VALUE;
        }
        // DecodeVideo has already moved next_pts to the time of the frame just shown if that was
        // known, so adding the duration gives the time of the following one. The frame's own
        // duration goes before the estimate.
        if (gotOutput) {
          if (durationPts > 0)
            AStream.next_pts += ff::av_rescale_q(durationPts, AStream.st->time_base, AV_TIME_BASE_Q);
          else
            AStream.next_pts += durationDts;
        }
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        // A subtitle packet is decoded in one go, so the second round has nothing to receive and
        // leaves through the test for missing output.
        if (repeating) break;
        ret = TranscodeSubtitles(AStream, avpkt, gotOutput, decodeFailed);
        // One call with the empty packet is the whole drain for subtitles; the end is reported
        // here because the subtitle decoding call does not return it.
        if (!APacket && ret >= 0) ret = AVERROR_EOF;
        break;
      default:
        return -1;
    }

    if (ret == AVERROR_EOF) {
      eofReached = true;
      break;
    }
    if (ret < 0) {
      // decodeFailed tells a damaged packet from trouble further on. The first is logged and the
      // run goes on, unless Fexit_on_error is set; an error from the filters or a hardware
      // download ends the run in any case.
      if (decodeFailed) {
        CurrentLogger()->Log(this, llError, "Error while decoding stream #%d:%d: %s", AStream.file_index,
                             AStream.st->index, ErrorText(ret).c_str());
      } else {
        CurrentLogger()->Log(this, llFatal, "Error while processing the decoded data for stream #%d:%d",
                             AStream.file_index, AStream.st->index);
      }
      if (!decodeFailed || Fexit_on_error)
        RaiseFatal("Error while decoding stream #%d:%d: %s", AStream.file_index, AStream.st->index,
                   ErrorText(ret).c_str());
      // A drain fails once for each frame the decoder still holds, at most
      // one per thread and its reorder delay; failing more often in a row,
      // it will never report its end.
      if (!APacket && ++AStream.drain_failures > std::max(dec->thread_count, 1) + dec->has_b_frames + 16) {
        EndFailedDrain(AStream, ret);
        eofReached = true;
      }
      break;
    }
    if (!gotOutput) {
      // "Try again" after the drain packet would be the same answer for
      // ever: the decoder has nothing more to give.
      if (!APacket && dec->codec_type != AVMEDIA_TYPE_SUBTITLE) {
        EndFailedDrain(AStream, AVERROR(EAGAIN));
        eofReached = true;
      }
      break;
    }
    AStream.got_output = 1;
    AStream.drain_failures = 0;
    // While draining, one frame per call: frames sent together could be
    // lost when one of them makes a graph reconfigure.
    if (!APacket) break;
    repeating = true;
  }

  // After the drain the graph inputs end, except when the input loops.
  if (!APacket && AStream.decoding_needed && eofReached && !ANoEof) {
    const int ret = SendFilterEof(AStream);
    if (ret < 0) {
      CurrentLogger()->Log(this, llFatal, "Error marking filters as finished");
      RaiseFatal("%s", ErrorText("Error marking filters as finished", ret).c_str());
    }
  }

  // Stream copy: the expected next timestamps come from the packets.
  if (!AStream.decoding_needed && APacket) {
    AStream.dts = AStream.next_dts;
    switch (dec->codec_type) {
      case AVMEDIA_TYPE_AUDIO:
        // Compressed audio packets hold frame_size samples. For 1024 samples at 48000 Hz the step
        // is 1000000 * 1024 / 48000 = 21333.
        if (dec->sample_rate)
          AStream.next_dts += static_cast<int64_t>(AV_TIME_BASE) * dec->frame_size / dec->sample_rate;
        else
          AStream.next_dts += ff::av_rescale_q(APacket->duration, AStream.st->time_base, AV_TIME_BASE_Q);
        break;
      case AVMEDIA_TYPE_VIDEO:
        if (AStream.framerate.num) {
          // Going through whole frame numbers keeps rounding errors from adding up. At 25 frames
          // per second a next_dts of 40000 is frame 1, and frame 2 gives 80000.
          const int64_t next = ff::av_rescale_q(AStream.next_dts, AV_TIME_BASE_Q, av_inv_q(AStream.framerate));
          AStream.next_dts = ff::av_rescale_q(next + 1, av_inv_q(AStream.framerate), AV_TIME_BASE_Q);
        } else if (APacket->duration) {
          AStream.next_dts += ff::av_rescale_q(APacket->duration, AStream.st->time_base, AV_TIME_BASE_Q);
        } else if (dec->framerate.num != 0) {
          const AVCodecParserContext* parser = ff::av_stream_get_parser(AStream.st);
          const int ticks = parser ? parser->repeat_pict + 1 : dec->ticks_per_frame;
          AStream.next_dts += static_cast<int64_t>(AV_TIME_BASE) * dec->framerate.den * ticks / dec->framerate.num /
                              dec->ticks_per_frame;
        }
        break;
      default:
        break;
    }
    AStream.pts = AStream.dts;
    AStream.next_pts = AStream.next_dts;
  }

  // Packets go to the copying outputs whether or not the stream is decoded as well. At the end of
  // the input there is no packet, so nothing is copied.
  if (APacket)
    for (auto& ost : Foutput_streams) {
      if (!CheckOutputConstraints(AStream, *ost) || ost->encoding_needed) continue;
      CopyPacket(AStream, *ost, APacket);
    }
  return !eofReached;
}

// Only logs the warning; the callers set eofReached themselves, and that is what ends the stream.
void TCustomFFmpeg::EndFailedDrain(TInputStream& AStream, int AResult) {
  CurrentLogger()->Log(this, llWarning, "Decoder of stream #%d:%d did not end its drain (%s); taken as ended",
                       AStream.file_index, AStream.st->index, ErrorText(AResult).c_str());
}

// Keeps the decoding statistics: index 0 counts successes and index 1 failures, while a call that
// merely wants more data counts as neither. A null AStream stands for subtitles, which have no
// decoded_frame to inspect. For audio and video it must run before that frame is unreferenced.
void TCustomFFmpeg::CheckDecodeResult(TInputStream* AStream, bool AGotOutput, int AResult) {
  if (AGotOutput || AResult < 0) Fdecode_error_stat[AResult < 0]++;
  if (AResult < 0 && Fexit_on_error)
    RaiseFatal("decode %s error", !AStream                                             ? "subtitle"
                                  : AStream->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO ? "audio"
                                                                                       : "video");
  if (AGotOutput && AStream) {
    const AVFrame* frame = AStream->decoded_frame.get();
    if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
      const std::string text = Format("%s: corrupt decoded frame in stream %d",
                                      Finput_files[AStream->file_index]->ctx->url, AStream->st->index);
      if (Fexit_on_error) RaiseFatal(text);
      CurrentLogger()->Log(this, llWarning, "%s", text.c_str());
    }
  }
}

// Receives one audio frame, gives it a pts counted in samples and sends it to the filters.
// ADecodeFailed is set only for errors of the decoder call, so a failure in the filters reaches
// ProcessInputPacket as a fatal one.
int TCustomFFmpeg::DecodeAudio(TInputStream& AStream, AVPacket* APacket, bool& AGotOutput, bool& ADecodeFailed) {
  AVCodecContext* avctx = AStream.dec_ctx.get();
  if (!AStream.decoded_frame && !(AStream.decoded_frame = TFramePtr(ff::av_frame_alloc()))) return AVERROR(ENOMEM);
  if (!AStream.filter_frame && !(AStream.filter_frame = TFramePtr(ff::av_frame_alloc()))) return AVERROR(ENOMEM);
  AVFrame* frame = AStream.decoded_frame.get();

  int ret = Decode(avctx, frame, AGotOutput, APacket);
  if (ret < 0) ADecodeFailed = true;
  // The rate is a divisor in the step and in the time bases below, so zero must not get past this
  // point.
  if (ret >= 0 && avctx->sample_rate <= 0) {
    ff::av_log(avctx, AV_LOG_ERROR, "Sample rate %d invalid\n", avctx->sample_rate);
    ret = AVERROR_INVALIDDATA;
  }
  if (ret != AVERROR_EOF) CheckDecodeResult(&AStream, AGotOutput, ret);
  if (!AGotOutput || ret < 0) return ret;

  // A frame without samples would stall the timestamps below for ever.
  if (frame->nb_samples <= 0) RaiseFatal("the decoder \"%s\" return bad result.", avctx->codec->name);

  AStream.samples_decoded += frame->nb_samples;
  AStream.frames_decoded++;
  // For inputs without timestamps, or several frames in one packet.
  const int64_t step = static_cast<int64_t>(AV_TIME_BASE) * frame->nb_samples / avctx->sample_rate;
  AStream.next_pts += step;
  AStream.next_dts += step;

  if (HookOn(OnInputAudioHook)) InputAudioHook(AStream, frame);

  // The frame's own pts comes first, then the packet's, then the predicted dts. Repeated rounds
  // have no packet, so later frames of a packet without usable stamps rely on the prediction,
  // which is in AV_TIME_BASE units and not in the stream's time base.
  AVRational frameTb;
  if (frame->pts != AV_NOPTS_VALUE) {
    frameTb = AStream.st->time_base;
  } else if (APacket && APacket->pts != AV_NOPTS_VALUE) {
    frame->pts = APacket->pts;
    frameTb = AStream.st->time_base;
  } else {
    frame->pts = AStream.dts;
    frameTb = AV_TIME_BASE_Q;
  }
  // Coarse container stamps would leave small gaps between frames. With 1024-sample frames at
  // 48000 Hz stamped 0, 21 and 43 ms, plain rescaling gives 0, 1008 and 2064; the running count in
  // filter_in_rescale_delta_last makes it 0, 1024 and 2048.
  if (frame->pts != AV_NOPTS_VALUE)
    frame->pts = ff::av_rescale_delta(frameTb, frame->pts, AVRational{1, avctx->sample_rate}, frame->nb_samples,
                                      &AStream.filter_in_rescale_delta_last, AVRational{1, avctx->sample_rate});
  AStream.nb_samples = frame->nb_samples;
  const int err = SendFrameToFilters(AStream, frame);
  ff::av_frame_unref(AStream.filter_frame.get());
  ff::av_frame_unref(frame);
  return err < 0 ? err : ret;
}

// Receives one video frame, settles its timestamp and sends it to the filters. ADurationPts is in
// the stream's time base, and the caller uses it to predict the next pts.
int TCustomFFmpeg::DecodeVideo(TInputStream& AStream, AVPacket* APacket, bool& AGotOutput, int64_t& ADurationPts,
                               bool AEof, bool& ADecodeFailed) {
  AGotOutput = false;
  // Some decoders see empty packets before the end: skipped, not a drain.
  if (!AEof && APacket && APacket->size == 0) return 0;

  AVCodecContext* avctx = AStream.dec_ctx.get();
  if (!AStream.decoded_frame && !(AStream.decoded_frame = TFramePtr(ff::av_frame_alloc()))) return AVERROR(ENOMEM);
  if (!AStream.filter_frame && !(AStream.filter_frame = TFramePtr(ff::av_frame_alloc()))) return AVERROR(ENOMEM);
  AVFrame* frame = AStream.decoded_frame.get();

  int64_t dts = AV_NOPTS_VALUE;
  if (AStream.dts != AV_NOPTS_VALUE) dts = ff::av_rescale_q(AStream.dts, AV_TIME_BASE_Q, AStream.st->time_base);
  // The decoding API takes no timestamp on the drain packet, so the
  // expected ones wait here for the frames that come out.
  if (AEof) AStream.dts_buffer.push_back(dts);

  int ret;
  if (APacket) {
    // The decoder sees the expected decoding time; the packet itself goes
    // on unchanged to stream copies.
    const int64_t packetDts = APacket->dts;
    APacket->dts = dts;
    ret = Decode(avctx, frame, AGotOutput, APacket);
    APacket->dts = packetDts;
  } else {
    ret = Decode(avctx, frame, AGotOutput, nullptr);
  }
  if (ret < 0) ADecodeFailed = true;

  // The decoder may find a longer reorder delay than the container announced. Only for H.264 is
  // the larger value written back to the stream parameters; for other codecs it is just logged.
  if (AStream.st->codecpar->video_delay < avctx->has_b_frames) {
    if (avctx->codec_id == AV_CODEC_ID_H264)
      AStream.st->codecpar->video_delay = avctx->has_b_frames;
    else
      ff::av_log(avctx, AV_LOG_WARNING, "video_delay is larger in decoder than demuxer %d > %d.\n", avctx->has_b_frames,
                 AStream.st->codecpar->video_delay);
  }

  if (ret != AVERROR_EOF) CheckDecodeResult(&AStream, AGotOutput, ret);

  if (AGotOutput && ret >= 0 &&
      (avctx->width != frame->width || avctx->height != frame->height || avctx->pix_fmt != frame->format))
    CurrentLogger()->Log(this, llDebug, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d", frame->width,
                         frame->height, frame->format, avctx->width, avctx->height, avctx->pix_fmt);

  if (!AGotOutput || ret < 0) return ret;

  // A negative value leaves the field order as the decoder found it.
  if (AStream.top_field_first >= 0) frame->top_field_first = AStream.top_field_first;
  AStream.frames_decoded++;

  int err = 0;
  // Frames still in the hardware's format are fetched into ordinary memory first. The format is
  // noted only afterwards, so it is the one the filters will see.
  if (AStream.hwaccel_retrieve_data && frame->format == AStream.hwaccel_pix_fmt) {
    err = AStream.hwaccel_retrieve_data(avctx, frame);
    if (err < 0) {
      ff::av_frame_unref(AStream.filter_frame.get());
      ff::av_frame_unref(frame);
      return err;
    }
  }
  AStream.hwaccel_retrieved_pix_fmt = static_cast<AVPixelFormat>(frame->format);

  int64_t bestEffort = frame->best_effort_timestamp;
  ADurationPts = frame->pkt_duration;
  // With a forced frame rate the decoder's timestamps are ignored and the frames simply counted.
  if (AStream.framerate.num) bestEffort = AStream.cfr_next_pts++;
  // Each drain call adds one expected time to dts_buffer, and a frame without a stamp takes the
  // oldest.
  if (AEof && bestEffort == AV_NOPTS_VALUE && !AStream.dts_buffer.empty()) {
    bestEffort = AStream.dts_buffer.front();
    AStream.dts_buffer.erase(AStream.dts_buffer.begin());
  }
  // With a time base of 1/90000 a stamp of 3600 becomes 40000 here; a duration of 3600 then lets
  // the caller predict 80000 for the next frame.
  if (bestEffort != AV_NOPTS_VALUE) {
    frame->pts = bestEffort;
    const int64_t ts = ff::av_rescale_q(bestEffort, AStream.st->time_base, AV_TIME_BASE_Q);
    if (ts != AV_NOPTS_VALUE) AStream.next_pts = AStream.pts = ts;
  }

  if (Fdebug_ts)
    CurrentLogger()->Log(this, llInfo,
                         "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s best_effort_ts:%" PRId64
                         " best_effort_ts_time:%s keyframe:%d frame_type:%d time_base:%d/%d",
                         AStream.st->index, TsText(frame->pts).c_str(),
                         TsTimeText(frame->pts, AStream.st->time_base).c_str(), bestEffort,
                         TsTimeText(bestEffort, AStream.st->time_base).c_str(), frame->key_frame, frame->pict_type,
                         AStream.st->time_base.num, AStream.st->time_base.den);

  AStream.frame_number++;
  InputVideoHooks(AStream, frame);

  // An aspect ratio given by the container wins over the one in the frame.
  if (AStream.st->sample_aspect_ratio.num) frame->sample_aspect_ratio = AStream.st->sample_aspect_ratio;

  err = SendFrameToFilters(AStream, frame);
  ff::av_frame_unref(AStream.filter_frame.get());
  ff::av_frame_unref(frame);
  return err < 0 ? err : ret;
}

// Decodes one subtitle, passes it to the graph if the stream has filters, and encodes it for each
// matching output. APacket must not be null: an empty packet stands for the drain.
int TCustomFFmpeg::TranscodeSubtitles(TInputStream& AStream, AVPacket* APacket, bool& AGotOutput, bool& ADecodeFailed) {
  AVSubtitle subtitle{};
  int gotSub = 0;
  int ret = ff::avcodec_decode_subtitle2(AStream.dec_ctx.get(), &subtitle, &gotSub, APacket);
  AGotOutput = gotSub != 0;
  CheckDecodeResult(nullptr, AGotOutput, ret);

  // ADecodeFailed is also set when there is merely no subtitle, but the caller reads it only
  // together with a negative result.
  if (ret < 0 || !AGotOutput) {
    ADecodeFailed = true;
    if (!APacket->size) Sub2VideoFlush(AStream);
    return ret;
  }

  bool freeSub = true;
  if (AStream.fix_sub_duration) {
    // Each subtitle goes on one step late, ending where the next begins.
    int end = 1;
    if (AStream.prev_sub.got_output) {
      // The gap is turned from microseconds into milliseconds, the unit of end_display_time. If
      // the held subtitle starts at 1000000 and the new one at 3500000, end is 2500, and a display
      // time of 4000 is cut to that.
      end = static_cast<int>(ff::av_rescale(subtitle.pts - AStream.prev_sub.subtitle.pts, 1000, AV_TIME_BASE));
      if (end < static_cast<int>(AStream.prev_sub.subtitle.end_display_time)) {
        ff::av_log(AStream.dec_ctx.get(), AV_LOG_DEBUG, "Subtitle duration reduced from %u to %d%s\n",
                   AStream.prev_sub.subtitle.end_display_time, end, end <= 0 ? ", dropping it" : "");
        AStream.prev_sub.subtitle.end_display_time = end;
      }
    }
    // After the swaps the local variables hold the previous subtitle with its result, and prev_sub
    // keeps the new one. The first subtitle of a stream is thus only stored, and the call reports
    // no output.
    int got = AGotOutput;
    std::swap(got, AStream.prev_sub.got_output);
    AGotOutput = got != 0;
    std::swap(ret, AStream.prev_sub.ret);
    std::swap(subtitle, AStream.prev_sub.subtitle);
    if (end <= 0) {
      ff::avsubtitle_free(&subtitle);
      return ret;
    }
  }
  if (!AGotOutput) return ret;

  if (AStream.sub2video.frame) {
    Sub2VideoUpdate(AStream, &subtitle);
  } else if (!AStream.filters.empty()) {
    // The graph is not configured yet: the subtitle waits for it.
    TSub2Video& s2v = AStream.sub2video;
    if (!s2v.sub_queue) s2v.sub_queue.reset(ff::av_fifo_alloc2(8, sizeof(AVSubtitle), 0));
    if (!s2v.sub_queue) RaiseFatal("Failed to malloc sub_queue");
    // A full queue doubles: 8 waiting entries make it grow by 8 to 16.
    if (!ff::av_fifo_can_write(s2v.sub_queue.get()) &&
        ff::av_fifo_grow2(s2v.sub_queue.get(), ff::av_fifo_can_read(s2v.sub_queue.get())) < 0)
      RaiseFatal("Failed to malloc sub_queue");
    ff::av_fifo_write(s2v.sub_queue.get(), &subtitle, 1);
    // The queue holds a byte copy that points to the same rectangles, so they now belong to the
    // queue and must not be freed here. Encoding below may still read them.
    freeSub = false;
  }

  try {
    // A subtitle without rectangles only clears the picture: it matters to the graph above but is
    // not encoded.
    if (subtitle.num_rects) {
      AStream.frames_decoded++;
      for (auto& ost : Foutput_streams) {
        if (!CheckOutputConstraints(AStream, *ost) || !ost->encoding_needed || !ost->enc ||
            ost->enc->type != AVMEDIA_TYPE_SUBTITLE)
          continue;
        EncodeSubtitle(*Foutput_files[ost->file_index], *ost, &subtitle);
      }
    }
  } catch (...) {
    // AVSubtitle is a plain C structure without a destructor, so an exception from an encoder
    // would otherwise leak its rectangles.
    if (freeSub) ff::avsubtitle_free(&subtitle);
    throw;
  }
  if (freeSub) ff::avsubtitle_free(&subtitle);
  return ret;
}
