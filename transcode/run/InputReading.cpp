// Reading the inputs: one packet per request of the loop, frame-rate
// emulation on the pause-aware clock, looping of inputs, the live device's
// "try again" answers and the preparation of packet timestamps.
#include <algorithm>
#include <cstring>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

// Handles one step of one input. It returns 0 when a packet was dealt with or a decoder still had
// output while draining, and AVERROR(EAGAIN) when the input has nothing now or has ended;
// eof_reached tells these two apart.
int TCustomFFmpeg::ProcessInput(int AFileIndex) {
  TInputFile& ifile = *Finput_files[AFileIndex];
  AVFormatContext* is = ifile.ctx.get();
  // One packet object serves all reads, so every path after a successful read must unreference it
  // before leaving.
  if (!FReadPacket) {
    FReadPacket.reset(ff::av_packet_alloc());
    if (!FReadPacket) return AVERROR(ENOMEM);
  }
  AVPacket* pkt = FReadPacket.get();

  FLastRead = ff::av_gettime_relative();
  int ret = GetInputPacket(ifile, pkt);
  if (ret == AVERROR(EAGAIN)) {
    ifile.eagain = 1;
    return ret;
  }
  // Any read failure other than "try again" starts the next pass, not just end of file. If the
  // seek or the first read after it fails, the code falls through to the end-of-input handling
  // below.
  if (ret < 0 && ifile.loop) {
    for (int i = 0; i < ifile.nb_streams; ++i) {
      TInputStream& ist = *Finput_streams[ifile.ist_index + i];
      if (!ist.decoding_needed) continue;
      // A null packet drains the decoder. A positive result means more may come, so the step ends
      // here; the next call meets the end of the file again and goes on draining.
      if (ProcessInputPacket(ist, nullptr, true) > 0) return 0;
      // A drained decoder accepts no more packets until it is flushed, so without this the next
      // pass would not decode.
      ff::avcodec_flush_buffers(ist.dec_ctx.get());
    }
    ret = SeekToStart(ifile);
    if (ret < 0)
      CurrentLogger()->Log(this, llWarning, "Seek to start failed.");
    else
      ret = GetInputPacket(ifile, pkt);
    if (ret == AVERROR(EAGAIN)) {
      ifile.eagain = 1;
      return ret;
    }
  }
  if (ret < 0) {
    // A real read error is reported, or raised with Fexit_on_error, and otherwise treated like the
    // end of the file.
    if (ret != AVERROR_EOF) {
      const std::string text = ErrorText(is->url, ret);
      if (Fexit_on_error) RaiseFatal(text);
      CurrentLogger()->Log(this, llError, "%s", text.c_str());
    }
    for (int i = 0; i < ifile.nb_streams; ++i) {
      const int index = ifile.ist_index + i;
      TInputStream& ist = *Finput_streams[index];
      // As above, the function may be entered several times while decoders drain; eof_reached is
      // set only once none of them has output left.
      if (ist.decoding_needed && ProcessInputPacket(ist, nullptr, false) > 0) return 0;
      // Outputs that do not go through a graph end with their input; the
      // packets their bitstream filters hold go first.
      for (auto& ost : Foutput_streams)
        if (ost->source_index == index && (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE))) {
          // The null packet flushes the bitstream filters, which is pointless once the muxer side
          // of this output is finished.
          if (ost->stream_copy && !(ost->finished & MUXER_FINISHED)) CopyPacket(ist, *ost, nullptr);
          FinishOutputStream(*ost);
        }
    }
    ifile.eof_reached = 1;
    return AVERROR(EAGAIN);
  }

  ResetEagain();

  if (Fdo_pkt_dump) ff::av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, Fdo_hex_dump, is->streams[pkt->stream_index]);

  // Streams that appear after the file was opened are not followed.
  if (pkt->stream_index >= ifile.nb_streams) {
    ReportNewStream(AFileIndex, pkt);
    ff::av_packet_unref(pkt);
    return 0;
  }

  TInputStream& ist = *Finput_streams[ifile.ist_index + pkt->stream_index];
  // Counted before the discard test, so discarded streams show up in the totals as well.
  // PrepareTimestamps relies on nb_packets being 1 for the first packet.
  ist.data_size += pkt->size;
  ist.nb_packets++;
  if (ist.discard) {
    ff::av_packet_unref(pkt);
    return 0;
  }

  if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
    const std::string text = Format("%s: corrupt input packet in stream %d", is->url, pkt->stream_index);
    if (Fexit_on_error) RaiseFatal(text);
    CurrentLogger()->Log(this, llWarning, "%s", text.c_str());
  }

  // Must precede the heartbeat, which places the subtitle canvases by the corrected pts.
  PrepareTimestamps(ifile, ist, pkt);
  Sub2VideoHeartbeat(ist, pkt->pts);
  try {
    ProcessInputPacket(ist, pkt, false);
  } catch (...) {
    // The packet object is reused, so it has to be emptied even when the run is being aborted by
    // an exception.
    ff::av_packet_unref(pkt);
    throw;
  }
  ff::av_packet_unref(pkt);
  return 0;
}

// Reads the next packet, or with rate emulation returns AVERROR(EAGAIN) while the input is ahead
// of the clock. Both branches also set last_pts once, from the first usable stream position.
int TCustomFFmpeg::GetInputPacket(TInputFile& AFile, AVPacket* APacket) {
  if (!AFile.rate_emu) {
    if (AFile.last_pts == AV_NOPTS_VALUE)
      for (int i = 0; i < AFile.nb_streams; ++i) {
        const TInputStream& ist = *Finput_streams[AFile.ist_index + i];
        if (ist.saw_first_ts && ist.dts != AV_NOPTS_VALUE) {
          AFile.last_pts = ff::av_rescale(ist.dts, 1000000, AV_TIME_BASE);
          break;
        }
      }
  } else {
    // Elapsed time leaves out the pauses, so a resumed input goes on from
    // where it stood instead of catching up in a burst.
    for (int i = 0; i < AFile.nb_streams; ++i) {
      const TInputStream& ist = *Finput_streams[AFile.ist_index + i];
      const int64_t position = ff::av_rescale(ist.dts, 1000000, AV_TIME_BASE);
      if (AFile.last_pts == AV_NOPTS_VALUE) AFile.last_pts = position;
      // One stream that is ahead holds back the whole file, since packets come interleaved. A
      // stream at 3000000 microseconds waits while the clock shows 2500000.
      if (position > PauseAwareNow(ist)) return AVERROR(EAGAIN);
    }
  }
  return ff::av_read_frame(AFile.ctx.get(), APacket);
}

// Rewinds for another pass and updates AFile.duration, the offset that PrepareTimestamps adds to
// later packets. A failed seek returns early and leaves both the duration and the loop count
// unchanged.
int TCustomFFmpeg::SeekToStart(TInputFile& AFile) {
  AVFormatContext* is = AFile.ctx.get();
  FLastRead = ff::av_gettime_relative();
  // Stream index -1 makes the seek target count in AV_TIME_BASE units, which is also the unit of
  // start_time.
  int ret = ff::av_seek_frame(is, -1, is->start_time, 0);
  if (ret < 0) return ret;

  // The length of the pass just played: with audio, the audio streams'
  // last frames decide (the last video frame's length is not defined
  // exactly); else one frame of each stream.
  bool hasAudio = false;
  for (int i = 0; i < AFile.nb_streams; ++i) {
    const TInputStream& ist = *Finput_streams[AFile.ist_index + i];
    if (ist.dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO && ist.nb_samples) hasAudio = true;
  }
  for (int i = 0; i < AFile.nb_streams; ++i) {
    const TInputStream& ist = *Finput_streams[AFile.ist_index + i];
    const AVRational tb = ist.st->time_base;
    int64_t duration;
    if (hasAudio) {
      if (ist.dec_ctx->codec_type != AVMEDIA_TYPE_AUDIO || !ist.nb_samples) continue;
      // The samples of the last frame become ticks: 1024 samples at 48000 Hz are 1920 ticks of
      // 1/90000.
      duration = ff::av_rescale_q(ist.nb_samples, AVRational{1, ist.dec_ctx->sample_rate}, tb);
    } else if (ist.framerate.num) {
      // The length of one frame is the inverse of the rate: 25 frames per second give 3600 ticks
      // of 1/90000.
      duration = ff::av_rescale_q(1, av_inv_q(ist.framerate), tb);
    } else if (ist.st->avg_frame_rate.num) {
      duration = ff::av_rescale_q(1, av_inv_q(ist.st->avg_frame_rate), tb);
    } else {
      duration = 1;
    }
    if (!AFile.duration) AFile.time_base = tb;
    // The span runs from the first to the last timestamp and lacks the last frame's length, which
    // duration already holds. With 250 frames at 25 per second, 896400 + 3600 gives 900000 ticks,
    // or 10 seconds. As max_pts includes the shift of earlier passes, the result covers all passes
    // so far.
    if (ist.max_pts > ist.min_pts) duration += ist.max_pts - ist.min_pts;
    // The longest stream decides, compared across time bases, so that no stream of the next pass
    // overlaps the previous one.
    if (!AFile.duration || ff::av_compare_ts(AFile.duration, AFile.time_base, duration, tb) < 0) {
      AFile.duration = duration;
      AFile.time_base = tb;
    }
  }
  // Only positive counts run down: 2 allows two rewinds, and a negative count loops without end.
  if (AFile.loop > 0) AFile.loop--;
  return ret;
}

void TCustomFFmpeg::ReportNewStream(int AFileIndex, const AVPacket* APacket) {
  TInputFile& file = *Finput_files[AFileIndex];
  // Warns once per new stream. nb_streams_warn is one past the highest index reported, so after
  // stream 3 it is 4, and packets of streams up to 3 stay silent.
  if (APacket->stream_index < file.nb_streams_warn) return;
  const AVStream* st = file.ctx->streams[APacket->stream_index];
  ff::av_log(file.ctx.get(), AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
             MediaTypeString(st->codecpar->codec_type), AFileIndex, APacket->stream_index, APacket->pos,
             TsTimeText(APacket->dts, st->time_base).c_str());
  file.nb_streams_warn = APacket->stream_index + 1;
}

// Corrects a packet's timestamps in a fixed order: wrap, file offset, scale, jump against the
// file's last timestamp, loop offset, then jump against the stream's expected dts. Each step works
// on the result of the one before. The timestamps stay in the stream's time base, while ts_offset,
// next_dts and last_ts are in AV_TIME_BASE units.
void TCustomFFmpeg::PrepareTimestamps(TInputFile& AFile, TInputStream& AStream, AVPacket* APacket) {
  AVFormatContext* is = AFile.ctx.get();
  AVStream* st = AStream.st;
  const AVMediaType type = AStream.dec_ctx->codec_type;
  const int streamIndex = AFile.ist_index + APacket->stream_index;

  if (Fdebug_ts)
    CurrentLogger()->Log(this, llInfo,
                         "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s next_pts_time:%s "
                         "pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s",
                         streamIndex, MediaTypeString(type), TsText(AStream.next_dts).c_str(),
                         TsTimeText(AStream.next_dts, AV_TIME_BASE_Q).c_str(), TsText(AStream.next_pts).c_str(),
                         TsTimeText(AStream.next_pts, AV_TIME_BASE_Q).c_str(), TsText(APacket->pts).c_str(),
                         TsTimeText(APacket->pts, st->time_base).c_str(), TsText(APacket->dts).c_str(),
                         TsTimeText(APacket->dts, st->time_base).c_str(), TsText(AFile.ts_offset).c_str(),
                         TsTimeText(AFile.ts_offset, AV_TIME_BASE_Q).c_str());

  // Timestamps of fewer than 64 bits may have wrapped before the first one.
  if (!AStream.wrap_correction_done && is->start_time != AV_NOPTS_VALUE && st->pts_wrap_bits < 64) {
    // The offset is recomputed only if it is still the plain negative start time and the stream
    // has no expected dts yet; an offset adjusted in the meantime is kept.
    if (AStream.next_dts == AV_NOPTS_VALUE && AFile.ts_offset == -is->start_time &&
        (is->iformat->flags & AVFMT_TS_DISCONT)) {
      // The start time counts only the streams that are used.
      int64_t newStartTime = INT64_MAX;
      for (unsigned i = 0; i < is->nb_streams; ++i) {
        const AVStream* other = is->streams[i];
        if (other->discard == AVDISCARD_ALL || other->start_time == AV_NOPTS_VALUE) continue;
        newStartTime = std::min(newStartTime, ff::av_rescale_q(other->start_time, other->time_base, AV_TIME_BASE_Q));
      }
      if (newStartTime > is->start_time) {
        ff::av_log(is, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n", newStartTime - is->start_time);
        AFile.ts_offset = -newStartTime;
      }
    }
    const int64_t stime = ff::av_rescale_q(is->start_time, AV_TIME_BASE_Q, st->time_base);
    const int64_t stime2 = stime + (1ULL << st->pts_wrap_bits);
    AStream.wrap_correction_done = 1;
    const int64_t half = 1LL << (st->pts_wrap_bits - 1);
    // A value more than half the range past the start is taken as one from before the wrap. With
    // 33 bits and a start of 1000, a dts of 8589934000 exceeds 1000 + 4294967296, so 8589934592 is
    // subtracted and it becomes -592.
    if (stime2 > stime && APacket->dts != AV_NOPTS_VALUE && APacket->dts > stime + half) {
      APacket->dts -= 1ULL << st->pts_wrap_bits;
      // The check stays on for the next packet as long as wrapped values arrive; the first packet
      // with neither dts nor pts wrapped ends it.
      AStream.wrap_correction_done = 0;
    }
    if (stime2 > stime && APacket->pts != AV_NOPTS_VALUE && APacket->pts > stime + half) {
      APacket->pts -= 1ULL << st->pts_wrap_bits;
      AStream.wrap_correction_done = 0;
    }
  }

  // The stream's global side data travels with its first packet.
  if (AStream.nb_packets == 1)
    for (int i = 0; i < st->nb_side_data; ++i) {
      const AVPacketSideData& sd = st->side_data[i];
      if (sd.type == AV_PKT_DATA_DISPLAYMATRIX) continue;
      // Side data that the packet already carries takes precedence over the stream's.
      if (ff::av_packet_get_side_data(APacket, sd.type, nullptr)) continue;
      uint8_t* dst = ff::av_packet_new_side_data(APacket, sd.type, sd.size);
      if (!dst) RaiseFatal("av_packet_new_side_data() failed");
      std::memcpy(dst, sd.data, sd.size);
    }

  // The offset goes in before the scale, so ts_scale stretches times that are already shifted. An
  // offset of -1400000 microseconds is -126000 ticks of 1/90000.
  if (APacket->dts != AV_NOPTS_VALUE) APacket->dts += ff::av_rescale_q(AFile.ts_offset, AV_TIME_BASE_Q, st->time_base);
  if (APacket->pts != AV_NOPTS_VALUE) APacket->pts += ff::av_rescale_q(AFile.ts_offset, AV_TIME_BASE_Q, st->time_base);
  if (APacket->pts != AV_NOPTS_VALUE) APacket->pts = static_cast<int64_t>(APacket->pts * AStream.ts_scale);
  if (APacket->dts != AV_NOPTS_VALUE) APacket->dts = static_cast<int64_t>(APacket->dts * AStream.ts_scale);

  const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  const bool audioOrVideo = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
  const int64_t deltaThreshold = static_cast<int64_t>(Fdts_delta_threshold * AV_TIME_BASE);
  const int64_t errorThreshold = static_cast<int64_t>(Fdts_error_threshold * AV_TIME_BASE);

  // PASS_MINMAX keeps AV_NOPTS_VALUE intact, so the tests below still recognise a missing dts.
  int64_t pktDts = ff::av_rescale_q_rnd(APacket->dts, st->time_base, AV_TIME_BASE_Q, rnd);
  // A stream's first packet has no expected dts of its own, so it is measured against the last
  // timestamp of any stream in the file.
  if (audioOrVideo && pktDts != AV_NOPTS_VALUE && AStream.next_dts == AV_NOPTS_VALUE && !Fcopy_ts &&
      (is->iformat->flags & AVFMT_TS_DISCONT) && AFile.last_ts != AV_NOPTS_VALUE) {
    const int64_t delta = pktDts - AFile.last_ts;
    if (delta < -deltaThreshold || delta > deltaThreshold) {
      // The offset carries the correction to later packets of every stream in the file. This
      // packet had the old offset added already, so it is corrected separately. A jump of 15
      // seconds lowers both by 15 seconds.
      AFile.ts_offset -= delta;
      CurrentLogger()->Log(this, llDebug, "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64,
                           delta, AFile.ts_offset);
      APacket->dts -= ff::av_rescale_q(delta, AV_TIME_BASE_Q, st->time_base);
      if (APacket->pts != AV_NOPTS_VALUE) APacket->pts -= ff::av_rescale_q(delta, AV_TIME_BASE_Q, st->time_base);
    }
  }

  // Later passes of a looped input continue after the earlier ones.
  const int64_t duration = ff::av_rescale_q(AFile.duration, AFile.time_base, st->time_base);
  if (APacket->pts != AV_NOPTS_VALUE) {
    APacket->pts += duration;
    // The extremes are taken after the loop offset is added, which is what makes SeekToStart's
    // span grow with each pass.
    AStream.max_pts = std::max(APacket->pts, AStream.max_pts);
    AStream.min_pts = std::min(APacket->pts, AStream.min_pts);
  }
  if (APacket->dts != AV_NOPTS_VALUE) APacket->dts += duration;

  // Converted again, because the steps above may have moved the dts.
  pktDts = ff::av_rescale_q_rnd(APacket->dts, st->time_base, AV_TIME_BASE_Q, rnd);
  if (audioOrVideo && pktDts != AV_NOPTS_VALUE && AStream.next_dts != AV_NOPTS_VALUE && !Fcopy_ts) {
    int64_t delta = pktDts - AStream.next_dts;
    // Formats that allow jumps in their timestamps get the jump removed through the offset; for
    // the others an implausible timestamp is dropped while the packet itself is kept.
    if (is->iformat->flags & AVFMT_TS_DISCONT) {
      // A packet more than a tenth of a second behind the stream's current position counts as a
      // jump too, even when the difference is within the threshold.
      if (delta < -deltaThreshold || delta > deltaThreshold ||
          pktDts + AV_TIME_BASE / 10 < std::max(AStream.pts, AStream.dts)) {
        AFile.ts_offset -= delta;
        CurrentLogger()->Log(this, llDebug,
                             "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64
                             ", new offset= %" PRId64,
                             AStream.file_index, st->index, st->id, MediaTypeString(type), delta, AFile.ts_offset);
        APacket->dts -= ff::av_rescale_q(delta, AV_TIME_BASE_Q, st->time_base);
        if (APacket->pts != AV_NOPTS_VALUE) APacket->pts -= ff::av_rescale_q(delta, AV_TIME_BASE_Q, st->time_base);
      }
    } else {
      if (delta < -errorThreshold || delta > errorThreshold) {
        CurrentLogger()->Log(this, llWarning, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping", APacket->dts,
                             AStream.next_dts, APacket->stream_index);
        APacket->dts = AV_NOPTS_VALUE;
      }
      if (APacket->pts != AV_NOPTS_VALUE) {
        const int64_t pktPts = ff::av_rescale_q(APacket->pts, st->time_base, AV_TIME_BASE_Q);
        // The pts is checked against the expected dts as well, independently of the dts, so either
        // one can be dropped alone.
        delta = pktPts - AStream.next_dts;
        if (delta < -errorThreshold || delta > errorThreshold) {
          CurrentLogger()->Log(this, llWarning, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d",
                               APacket->pts, AStream.next_dts, APacket->stream_index);
          APacket->pts = AV_NOPTS_VALUE;
        }
      }
    }
  }

  // Kept per file, not per stream: it is the reference for the first packet of streams that start
  // later.
  if (APacket->dts != AV_NOPTS_VALUE) AFile.last_ts = ff::av_rescale_q(APacket->dts, st->time_base, AV_TIME_BASE_Q);

  if (Fdebug_ts)
    CurrentLogger()->Log(this, llInfo,
                         "demuxer+ffencoder -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s "
                         "pkt_dts_time:%s off:%s off_time:%s",
                         streamIndex, MediaTypeString(type), TsText(APacket->pts).c_str(),
                         TsTimeText(APacket->pts, st->time_base).c_str(), TsText(APacket->dts).c_str(),
                         TsTimeText(APacket->dts, st->time_base).c_str(), TsText(AFile.ts_offset).c_str(),
                         TsTimeText(AFile.ts_offset, AV_TIME_BASE_Q).c_str());
}
