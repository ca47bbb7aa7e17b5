// Muxing: the per-stream queue that holds packets until the file's header
// is written, timestamp repairs, the interleaved write, output bitstream
// filters, and the finishing of output streams.
#include <algorithm>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

namespace {

// The top byte is widened to unsigned before the shift: as a plain int, a value of 0x80 or more
// would run into the sign bit.
uint32_t ReadLE32(const uint8_t* AData) {
  return AData[0] | (AData[1] << 8) | (AData[2] << 16) | (static_cast<uint32_t>(AData[3]) << 24);
}

uint64_t ReadLE64(const uint8_t* AData) { return ReadLE32(AData) | (static_cast<uint64_t>(ReadLE32(AData + 4)) << 32); }

// The middle one of three values, in whatever order they come: 10, 12 and 11 give max(10, min(12,
// 11)) = 11.
int64_t Median(int64_t A, int64_t B, int64_t C) { return std::max(std::min(A, B), std::min(std::max(A, B), C)); }

}  // namespace

// An unset start counts as 0, because AV_NOPTS_VALUE is the smallest int64 and must not enter the
// callers' subtraction.
int64_t TCustomFFmpeg::FirstPtsOf(const TOutputStream& AStream) {
  return AStream.first_pts == AV_NOPTS_VALUE ? 0 : AStream.first_pts;
}

// Takes over the packet's contents: on return they were dropped, moved to the queue or handed to
// the muxer. AUnqueue is true when WriteHeaderIfReady replays the queue.
void TCustomFFmpeg::WritePacket(TOutputFile& AFile, AVPacket* APacket, TOutputStream& AStream, bool AUnqueue) {
  AVFormatContext* s = AFile.ctx.get();
  AVStream* st = AStream.st;
  const AVMediaType type = st->codecpar->codec_type;

  // Encoded video counts its frames before the encoder (packets may come
  // reordered); everything else is limited here. A packet from the queue
  // was counted when it was queued.
  if (!(type == AVMEDIA_TYPE_VIDEO && AStream.encoding_needed) && !AUnqueue) {
    // With max_frames at 3, the packets that find the counter at 0, 1 and 2 pass, and the fourth
    // is dropped without an error.
    if (AStream.frame_number >= AStream.max_frames) {
      ff::av_packet_unref(APacket);
      return;
    }
    AStream.frame_number++;
  }

  if (!AFile.header_written) {
    // The queue is created on first need with room for 8 packet pointers. It does not grow by
    // itself, so a full queue is enlarged below.
    if (!AStream.muxing_queue) AStream.muxing_queue.reset(ff::av_fifo_alloc2(8, sizeof(AVPacket*), 0));
    AVFifo* queue = AStream.muxing_queue.get();
    if (!queue) RaiseFatal("Failed to malloc muxing queue.");
    if (!ff::av_fifo_can_write(queue)) {
      const size_t size = ff::av_fifo_can_read(queue);
      const size_t limit = static_cast<size_t>(std::max(AStream.max_muxing_queue_size, 0)) / sizeof(AVPacket);
      // Doubles the capacity, say from 8 to 16, but not beyond the limit. If the limit leaves no
      // gain, the run fails instead of using ever more memory.
      const size_t newSize = std::min(2 * size, limit);
      if (newSize <= size)
        RaiseFatal("Too many packets buffered for output stream %d:%d.", AStream.file_index, st->index);
      // The call takes the number of elements to add, not the new total.
      if (ff::av_fifo_grow2(queue, newSize - size) < 0) RaiseFatal("Failed to malloc muxing queue.");
    }
    // The packet may point at data it does not own. The queue outlives this call, so the data must
    // be held by a reference first.
    if (ff::av_packet_make_refcounted(APacket) < 0) RaiseFatal("av_packet_ref() failed.");
    AVPacket* held = ff::av_packet_alloc();
    if (!held) RaiseFatal("Failed to malloc muxing queue.");
    // The queue holds references, not copies of the data.
    ff::av_packet_move_ref(held, APacket);
    // What is stored is the pointer. The queue owns the packet from here until WriteHeaderIfReady
    // reads it out and wraps it.
    ff::av_fifo_write(queue, &held, 1);
    return;
  }

  // The muxer makes up the timestamps of these streams; the stream choice
  // still goes by how far the encoder has got.
  int64_t unstampedDts = AV_NOPTS_VALUE;
  if ((type == AVMEDIA_TYPE_VIDEO && Fvideo_sync_method == kVsyncDrop) ||
      (type == AVMEDIA_TYPE_AUDIO && Faudio_sync_method < 0)) {
    // The dts must be saved before the next step wipes it, and in the stream's time base, the unit
    // in which last_mux_dts is kept.
    if (APacket->dts != AV_NOPTS_VALUE)
      unstampedDts = ff::av_rescale_q(APacket->dts, AStream.mux_timebase, st->time_base);
    APacket->pts = APacket->dts = AV_NOPTS_VALUE;
  }

  if (type == AVMEDIA_TYPE_VIDEO) {
    size_t sdSize = 0;
    const uint8_t* sd = ff::av_packet_get_side_data(APacket, AV_PKT_DATA_QUALITY_STATS, &sdSize);
    // Quality is in bytes 0 to 3, the picture type in byte 4, the number of error values in byte
    // 5, and the values follow from byte 8. Each read checks the size first: error 1 takes bytes
    // 16 to 23 and so needs 24. What is missing becomes -1 or "none".
    AStream.quality = sd && sdSize >= 4 ? static_cast<int>(ReadLE32(sd)) : -1;
    AStream.pict_type = sd && sdSize >= 5 ? sd[4] : static_cast<int>(AV_PICTURE_TYPE_NONE);
    for (size_t i = 0; i < AStream.error.size(); ++i)
      AStream.error[i] =
          sd && sdSize >= 6 && i < sd[5] && sdSize >= 16 + 8 * i ? static_cast<int64_t>(ReadLE64(sd + 8 + 8 * i)) : -1;
    if (AStream.frame_rate.num && AStream.is_cfr) {
      if (APacket->duration > 0)
        CurrentLogger()->Log(this, llWarning, "Overriding packet duration by frame rate, this should not happen");
      // One frame's length in mux_timebase, so this must come before the rescaling: 25 fps with a
      // time base of 1/1000 gives 40.
      APacket->duration = ff::av_rescale_q(1, av_inv_q(AStream.frame_rate), AStream.mux_timebase);
    }
  }

  // From here on the packet's times are in the stream's own time base, as last_mux_dts is.
  ff::av_packet_rescale_ts(APacket, AStream.mux_timebase, st->time_base);

  if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
    if (APacket->dts != AV_NOPTS_VALUE && APacket->pts != AV_NOPTS_VALUE && APacket->dts > APacket->pts) {
      ff::av_log(s, AV_LOG_WARNING,
                 "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n", APacket->dts,
                 APacket->pts, AStream.file_index, st->index);
      // The guess is the middle of pts, dts and the next free dts: pts 100, dts 105 and a last dts
      // of 102 give 103 for both. Without a last dts the third value is the lowest valid one, so
      // the smaller of the two, the pts, wins.
      const int64_t next = AStream.last_mux_dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE + 1 : AStream.last_mux_dts + 1;
      APacket->pts = APacket->dts = Median(APacket->pts, APacket->dts, next);
    }
    if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE) &&
        APacket->dts != AV_NOPTS_VALUE && !(st->codecpar->codec_id == AV_CODEC_ID_VP9 && AStream.stream_copy) &&
        AStream.last_mux_dts != AV_NOPTS_VALUE) {
      // After a last dts of 500 a strict format needs at least 501, while one with
      // AVFMT_TS_NONSTRICT also accepts 500 again.
      const int64_t minimum = AStream.last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
      if (APacket->dts < minimum) {
        // Small slips of up to 2 ticks in audio or subtitles are logged at debug level; video and
        // larger gaps give a warning.
        const int level = minimum - APacket->dts > 2 || type == AVMEDIA_TYPE_VIDEO ? AV_LOG_WARNING : AV_LOG_DEBUG;
        ff::av_log(s, level, "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
                   AStream.file_index, st->index, AStream.last_mux_dts, APacket->dts);
        if (Fexit_on_error) {
          ff::av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
          const std::string text =
              Format("Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64,
                     AStream.file_index, st->index, AStream.last_mux_dts, APacket->dts);
          FLastErrMsg = text;
          throw FFmpegException(text);
        }
        ff::av_log(s, level, "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
                   minimum);
        // The comparison needs the old dts, so the pts is handled first. With a minimum of 501,
        // dts 498 and pts 499 both become 501. An unset pts is below any valid dts and stays
        // unset.
        if (APacket->pts >= APacket->dts) APacket->pts = std::max(APacket->pts, minimum);
        APacket->dts = minimum;
      }
    }
  }
  // Stored after the repairs, since the next packet's minimum is derived from it.
  AStream.last_mux_dts = unstampedDts != AV_NOPTS_VALUE ? unstampedDts : APacket->dts;
  AStream.data_size += APacket->size;
  AStream.packets_written++;
  // The muxer finds the stream by this index.
  APacket->stream_index = AStream.index;

  if (Fdebug_ts)
    CurrentLogger()->Log(this, llInfo, "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s size:%d",
                         MediaTypeString(type), TsText(APacket->pts).c_str(),
                         TsTimeText(APacket->pts, st->time_base).c_str(), TsText(APacket->dts).c_str(),
                         TsTimeText(APacket->dts, st->time_base).c_str(), APacket->size);

  // Noted just before a call that may block, as is also done before the header and the SDP file.
  FLastWrite = ff::av_gettime_relative();
  // The muxer takes over the packet's reference and leaves it blank, so the unref at the end does
  // no harm.
  const int ret = ff::av_interleaved_write_frame(s, APacket);
  if (ret < 0) {
    CurrentLogger()->Log(this, llError,
                         "%s. Please check error log message(reported by RIZurora) to find out more "
                         "detail information.",
                         ErrorText("av_interleaved_write_frame()", ret).c_str());
    // The first failure is what the run reports at its end: what was lost
    // is lost, and the run must not count as a success.
    if (FWriteError.empty())
      FWriteError =
          ErrorText(Format("Error writing a packet to output file #%d (%s)", AStream.file_index, s->url), ret);
    // The loop ends by itself; the trailer is still attempted.
    CloseAllOutputStreams(AStream, MUXER_FINISHED | ENCODER_FINISHED, ENCODER_FINISHED);
  }
  ff::av_packet_unref(APacket);
}

// Sends a packet through the stream's bitstream filters to WritePacket, or straight there if it
// has none. With AEof it flushes the filters, and APacket merely serves as the buffer for what
// they still hold.
void TCustomFFmpeg::OutputPacket(TOutputFile& AFile, AVPacket* APacket, TOutputStream& AStream, bool AEof) {
  int ret = 0;
  const size_t count = AStream.bsf_ctx.size();
  if (AEof) {
    // The end may be signalled to the filters once; a repeated flush returns here.
    if (AStream.bsf_drained) return;
    AStream.bsf_drained = true;
  }
  if (count) {
    ret = ff::av_bsf_send_packet(AStream.bsf_ctx[0].get(), AEof ? nullptr : APacket);
    if (ret >= 0) {
      bool eof = false;
      // idx is the one-based number of the filter being read. With two filters, a packet from
      // filter 1 goes into filter 2, which is read until it wants more; then filter 1 is read
      // again, and 0 ends the loop.
      size_t idx = 1;
      // Pull through the chain: what leaves one filter enters the next;
      // "try again" goes back up to the previous filter.
      while (idx) {
        ret = ff::av_bsf_receive_packet(AStream.bsf_ctx[idx - 1].get(), APacket);
        if (ret == AVERROR(EAGAIN)) {
          // Wanting more input is the normal end of a step and must not reach the error check
          // below.
          ret = 0;
          idx--;
          continue;
        } else if (ret == AVERROR_EOF) {
          eof = true;
        } else if (ret < 0) {
          break;
        }
        if (idx < count) {
          ret = ff::av_bsf_send_packet(AStream.bsf_ctx[idx].get(), eof ? nullptr : APacket);
          if (ret < 0) break;
          idx++;
          // The end has been passed on, but the next filter may still hold packets; it is read
          // until it reports its own end.
          eof = false;
        } else if (eof) {
          break;
        } else {
          WritePacket(AFile, APacket, AStream, false);
        }
      }
    }
  } else if (!AEof) {
    WritePacket(AFile, APacket, AStream, false);
  }

  // AVERROR_EOF is how a completed flush leaves the loop, so it is not an error.
  if (ret < 0 && ret != AVERROR_EOF) {
    const std::string text = Format("Error applying bitstream filters to an output packet for stream #%d:%d.",
                                    AStream.file_index, AStream.index);
    if (Fexit_on_error) RaiseFatal(text);
    CurrentLogger()->Log(this, llError, "%s", text.c_str());
  }
}

// Returns false, and closes the stream, once its length reaches the file's limit. At a time base
// of 1/25, 250 ticks after the first pts are exactly 10 s and already end a 10 s recording.
// INT64_MAX stands for no limit.
bool TCustomFFmpeg::CheckRecordingTime(TOutputStream& AStream) {
  const TOutputFile& of = *Foutput_files[AStream.file_index];
  if (of.recording_time != INT64_MAX &&
      ff::av_compare_ts(AStream.sync_opts - FirstPtsOf(AStream), AStream.enc_ctx->time_base, of.recording_time,
                        AV_TIME_BASE_Q) >= 0) {
    CloseOutputStream(AStream);
    return false;
  }
  return true;
}

// Ends the encoder side alone. With "shortest" the file's recording time shrinks to this stream's
// length, so that its other streams stop at the same point through CheckRecordingTime: 75 ticks of
// 1/25 give 3000000 microseconds.
void TCustomFFmpeg::CloseOutputStream(TOutputStream& AStream) {
  TOutputFile& of = *Foutput_files[AStream.file_index];
  AStream.finished |= ENCODER_FINISHED;
  if (of.shortest) {
    const int64_t end =
        ff::av_rescale_q(AStream.sync_opts - FirstPtsOf(AStream), AStream.enc_ctx->time_base, AV_TIME_BASE_Q);
    of.recording_time = std::min(of.recording_time, end);
  }
}

// Ends both sides at once, and with "shortest" those of the file's other streams too. These lie
// one after another in Foutput_streams from ost_index on.
void TCustomFFmpeg::FinishOutputStream(TOutputStream& AStream) {
  TOutputFile& of = *Foutput_files[AStream.file_index];
  AStream.finished = ENCODER_FINISHED | MUXER_FINISHED;
  if (of.shortest)
    for (unsigned i = 0; i < of.ctx->nb_streams; ++i)
      Foutput_streams[of.ost_index + i]->finished = ENCODER_FINISHED | MUXER_FINISHED;
}

// Reaches the streams of all output files, not just those of AStream's file. Flags are added, so a
// stream that is already finished stays so.
void TCustomFFmpeg::CloseAllOutputStreams(TOutputStream& AStream, int AThisStream, int AOthers) {
  for (auto& ost : Foutput_streams) ost->finished |= ost.get() == &AStream ? AThisStream : AOthers;
}
