// Progress of a run: the report line, the progress file ("-progress"), the
// OnProgress event at most once per report interval, and the closing
// statistics after the last report.
#include <cmath>
#include <cstdio>

#include "foundation/Format.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"
#include "transcode/run/RunSupport.h"

namespace {

// Builds two texts side by side from the counters of the output streams: one line for the log and
// key=value lines for the progress file. PrintReport first decides whether a report is due, then
// walks the streams for frame number, quality and furthest end timestamp, derives bitrate and
// speed, and hands the results to the event, the log and the progress file. With ALast set it
// skips the interval check, closes the progress file and passes the measured size on to
// PrintFinalStats. That last call also adds to Fnb_frames_drop, so a second one would count the
// same drops again.
double Psnr(double AError) { return -10.0 * std::log10(AError); }

// Gives the index of the highest set bit: 7 gives 31 - 29 = 2, and 8 gives 31 - 28 = 3. Zero is
// handled apart because __builtin_clz is undefined for it.
int Log2(unsigned AValue) { return AValue ? 31 - __builtin_clz(AValue) : 0; }

}  // namespace

// Both times are in microseconds and must come from the same clock, since their difference is the
// elapsed time.
void TCustomFFmpeg::PrintReport(bool ALast, int64_t ATimerStart, int64_t ACurTime) {
  const bool hasEvent = static_cast<bool>(OnProgress);
  // The last report passes even with no one listening, because the closing statistics are started
  // from the end of this method.
  if (!Fprint_stats && !ALast && !Fprogress_avio && !hasEvent) return;

  if (!ALast) {
    // The first round only starts the interval.
    if (Flast_time == -1) {
      Flast_time = ACurTime;
      return;
    }
    // The interval counts from the last report actually made, so a late report pushes the next one
    // back instead of causing a burst.
    if (ACurTime - Flast_time < FReportInterval) return;
    Flast_time = ACurTime;
  }

  const float t = static_cast<float>((ACurTime - ATimerStart) / 1000000.0);
  // Size, and with it bitrate, comes from the first output file alone, while the loop below looks
  // at the streams of all output files. Without a file or an I/O context the size stays -1 and is
  // shown as N/A.
  AVFormatContext* oc = Foutput_files.empty() ? nullptr : Foutput_files[0]->ctx.get();
  int64_t totalSize = oc && oc->pb ? ff::avio_size(oc->pb) : -1;
  // A stream that is not seekable has no size: its position stands in.
  if (totalSize <= 0 && oc && oc->pb) totalSize = ff::avio_seek(oc->pb, 0, SEEK_CUR);

  std::string line;
  std::string script;
  bool videoReported = false;
  int frameNumber = -1;
  float fps = -1;
  float q = -1;
  // One above AV_NOPTS_VALUE, so this start value cannot be mistaken for a missing timestamp and
  // loses to any real one in std::max.
  int64_t pts = INT64_MIN + 1;

  for (auto& ostPtr : Foutput_streams) {
    TOutputStream& ost = *ostPtr;
    const AVCodecContext* enc = ost.enc_ctx.get();
    // The encoder's quality is in lambda units; dividing by FF_QP2LAMBDA (118) gives the
    // quantizer, so 2360 becomes 20.0. A copied stream has no quantizer and shows -1.
    q = ost.stream_copy ? -1 : ost.quality / static_cast<float>(FF_QP2LAMBDA);
    const bool video = enc && enc->codec_type == AVMEDIA_TYPE_VIDEO;

    // Frame number and fps describe the first video stream that has a frame; later video streams
    // add just their quality.
    if (videoReported && video) {
      line += Format("q=%2.1f ", q);
      script += Format("stream_%d_%d_q=%.1f\n", ost.file_index, ost.index, q);
    }
    if (!videoReported && video) {
      // A video stream without a frame yet is left out entirely.
      if (ost.frame_number < 1) continue;
      frameNumber = ost.frame_number;
      // During the first second the rate is held at 0, as a tiny divisor would give wild values.
      // After that, 50 frames in 2 seconds give 25.
      fps = t > 1 ? frameNumber / t : 0;
      // The comparison supplies the precision: one decimal below 9.95, none from there on. So 9.4
      // prints as "9.4" and 25 as " 25", both three characters wide.
      line += Format("frame=%5d fps=%3.*f q=%3.1f ", frameNumber, fps < 9.95, fps, q);
      script += Format("frame=%d\n", frameNumber);
      script += Format("fps=%.2f\n", fps);
      script += Format("stream_%d_%d_q=%.1f\n", ost.file_index, ost.index, q);
      if (ALast) line += "L";
      if (Fqp_hist) {
        const int qp = static_cast<int>(std::lrint(q));
        // Qualities outside the table, such as -1 for a copied stream, are not counted.
        if (qp >= 0 && qp < static_cast<int>(Fqp_histogram.size())) Fqp_histogram[qp]++;
        // Prints the counts on a logarithmic scale in hexadecimal: a count of 0 gives Log2(1) = 0,
        // a count of 7 gives Log2(8) = 3. The table must hold at least 32 entries.
        for (int j = 0; j < 32; ++j) line += Format("%X", Log2(static_cast<unsigned>(Fqp_histogram[j]) + 1));
      }
      if ((enc->flags & AV_CODEC_FLAG_PSNR) && (ost.pict_type != AV_PICTURE_TYPE_NONE || ALast)) {
        static const char kPlanes[3] = {'Y', 'U', 'V'};
        double errorSum = 0, scaleSum = 0;
        line += "PSNR=";
        for (int j = 0; j < 3; ++j) {
          double error, scale;
          // The last report uses the error the encoder summed over the run, so its scale is
          // multiplied by the frame count; earlier reports rate a single frame.
          if (ALast) {
            error = static_cast<double>(enc->error[j]);
            scale = enc->width * enc->height * 255.0 * 255.0 * frameNumber;
          } else {
            error = static_cast<double>(ost.error[j]);
            scale = enc->width * enc->height * 255.0 * 255.0;
          }
          // The chroma planes are taken to have a quarter of the luma samples, as in 4:2:0.
          if (j) scale /= 4;
          errorSum += error;
          scaleSum += scale;
          // The ratio is the mean squared error against the peak of 255 squared: a mean of 65.025
          // gives 0.001, which is 30 dB.
          const double p = Psnr(error / scale);
          line += Format("%c:%2.2f ", kPlanes[j], p);
          script += Format("stream_%d_%d_psnr_%c=%2.2f\n", ost.file_index, ost.index, kPlanes[j] | 32, p);
        }
        // The overall value comes from the summed errors and scales, since averaging the three
        // decibel values would give a different result.
        const double p = Psnr(errorSum / scaleSum);
        line += Format("*:%2.2f ", p);
        script += Format("stream_%d_%d_psnr_all=%2.2f\n", ost.file_index, ost.index, p);
      }
      videoReported = true;
    }
    const int64_t endPts = ff::av_stream_get_end_pts(ost.st);
    // End timestamps are brought to microseconds before comparing, because streams may have
    // different time bases; the furthest stream sets the reported time.
    if (endPts != AV_NOPTS_VALUE) pts = std::max(pts, ff::av_rescale_q(endPts, ost.st->time_base, AV_TIME_BASE_Q));
    // Added in the last report alone, otherwise the same drops would be counted at every interval.
    if (ALast) Fnb_frames_drop += ost.last_dropped;
  }
  // No stream has an end timestamp yet: nothing reached.
  if (pts == INT64_MIN + 1) pts = 0;

  // The sign is split off first so that no field comes out negative: -3723500000 gives 3723
  // seconds and 500000 microseconds, printed as -01:02:03.500.
  const int64_t absPts = pts < 0 ? -pts : pts;
  int secs = static_cast<int>(absPts / AV_TIME_BASE);
  const int us = static_cast<int>(absPts % AV_TIME_BASE);
  int mins = secs / 60;
  secs %= 60;
  const int hours = mins / 60;
  mins %= 60;
  const char* hoursSign = pts < 0 ? "-" : "";

  // Bits per millisecond equal kbits/s: 1000000 bytes over 8000000 microseconds give 8000000 /
  // 8000 = 1000. A zero time would divide by zero, so it yields -1, and any negative result is
  // shown as N/A.
  const double bitrate = pts && totalSize >= 0 ? totalSize * 8 / (pts / 1000.0) : -1;
  // Seconds of output per second of elapsed time: 60 seconds produced in 20 give 3.
  const double speed = t != 0.0f ? static_cast<double>(pts) / AV_TIME_BASE / t : -1;

  if (totalSize < 0)
    line += "size=N/A time=";
  else
    line += Format("size=%8.0fkB time=", totalSize / 1024.0);
  if (pts == AV_NOPTS_VALUE)
    line += "N/A ";
  else
    line += Format("%s%02d:%02d:%02d.%03d ", hoursSign, hours, mins, secs, us / 1000);
  if (bitrate < 0) {
    line += "bitrate=N/A";
    script += "bitrate=N/A\n";
  } else {
    line += Format("bitrate=%6.1fkbits/s", bitrate);
    script += Format("bitrate=%6.1fkbits/s\n", bitrate);
  }
  if (totalSize < 0)
    script += "total_size=N/A\n";
  else
    script += Format("total_size=%" PRId64 "\n", totalSize);
  if (pts == AV_NOPTS_VALUE) {
    script += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
  } else {
    script += Format("out_time_us=%" PRId64 "\n", pts);
    script += Format("out_time_ms=%" PRId64 "\n", pts);
    script += Format("out_time=%s%02d:%02d:%02d.%06d\n", hoursSign, hours, mins, secs, us);
  }

  if (Fnb_frames_dup || Fnb_frames_drop) {
    line += Format(" dup=%d drop=%d", static_cast<int>(Fnb_frames_dup), static_cast<int>(Fnb_frames_drop));
    // With an event the line is not logged each time: a duplicate or a
    // drop since the last event shows it once.
    if (FShowDupOrDrop && hasEvent) {
      // The line is logged as it stands here, before the speed field is appended.
      CurrentLogger()->Log(this, llInfo, "%s", line.c_str());
      FShowDupOrDrop = false;
    }
  }
  // Unlike the log line, the progress text carries both counters even when they are zero.
  script += Format("dup_frames=%d\n", static_cast<int>(Fnb_frames_dup));
  script += Format("drop_frames=%d\n", static_cast<int>(Fnb_frames_drop));

  if (speed < 0) {
    line += " speed=N/A";
    script += "speed=N/A\n";
  } else {
    line += Format(" speed=%4.3gx", speed);
    script += Format("speed=%4.3gx\n", speed);
  }

  if (hasEvent) {
    // Filled before OnProgress is called, so it belongs to the same report while the handler runs.
    // The offset stays 0 when no encoded audio stream qualifies.
    FHealth = TRunHealth{static_cast<int64_t>(Fnb_frames_drop), static_cast<int64_t>(Fnb_frames_dup), 0};
    for (auto& ost : Foutput_streams) {
      const AVCodecContext* enc = ost->enc_ctx.get();
      if (ost->stream_copy || !enc || enc->codec_type != AVMEDIA_TYPE_AUDIO || enc->sample_rate <= 0 ||
          ost->first_sample_pts == AV_NOPTS_VALUE)
        continue;
      // Compares the samples encoded with how far sync_opts has moved, in microseconds. With a
      // 1/48000 time base, a first pts of 0, sync_opts at 50400 and 48000 samples encoded, this is
      // -1050000 + 1000000 = -50000.
      FHealth.AVOffset = ff::av_rescale_q(ost->first_sample_pts - ost->sync_opts, enc->time_base, AV_TIME_BASE_Q) +
                         ff::av_rescale(static_cast<int64_t>(ost->samples_encoded), AV_TIME_BASE, enc->sample_rate);
      break;
    }
    const int roundedFps = videoReported ? static_cast<int>(std::nearbyint(fps)) : -1;
    // Without video the frame number and fps go out as -1. An unknown size is passed as 0, an
    // unknown bitrate as -1.
    OnProgress(this, -1, videoReported ? frameNumber : -1, roundedFps, q, static_cast<float>(bitrate),
               totalSize < 0 ? 0 : totalSize, pts, FOutputDuration);
  }

  // When an event is set, it replaces the periodic log line; the last line is logged either way.
  if ((Fprint_stats && !hasEvent) || ALast) CurrentLogger()->Log(this, llInfo, "%s", line.c_str());

  if (Fprogress_avio) {
    // This key ends the block, so a reader can tell where one report stops and whether another
    // will follow.
    script += Format("progress=%s\n", ALast ? "end" : "continue");
    ff::avio_write(Fprogress_avio.get(), reinterpret_cast<const unsigned char*>(script.data()),
                   static_cast<int>(std::min<size_t>(script.size(), Fprogress_avio->buffer_size)));
    // Without the flush a block could sit in the buffer until later reports fill it.
    ff::avio_flush(Fprogress_avio.get());
    if (ALast) {
      // Ownership leaves the smart pointer first, so avio_closep is the one place that closes the
      // context.
      AVIOContext* avio = Fprogress_avio.release();
      if (ff::avio_closep(&avio) < 0)
        CurrentLogger()->Log(this, llError, "Error closing progress log, loss of information possible");
    }
  }

  if (ALast) PrintFinalStats(totalSize);
}

// ATotalSize may be zero or negative when the size is unknown; this affects just the overhead
// figure.
void TCustomFFmpeg::PrintFinalStats(int64_t ATotalSize) {
  uint64_t videoSize = 0, audioSize = 0, extraSize = 0, otherSize = 0, subtitleSize = 0;
  uint64_t dataSize = 0;
  for (auto& ostPtr : Foutput_streams) {
    const TOutputStream& ost = *ostPtr;
    const AVCodecParameters* par = ost.st->codecpar;
    switch (par->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        videoSize += ost.data_size;
        break;
      case AVMEDIA_TYPE_AUDIO:
        audioSize += ost.data_size;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        subtitleSize += ost.data_size;
        break;
      default:
        otherSize += ost.data_size;
        break;
    }
    extraSize += par->extradata_size;
    dataSize += ost.data_size;
  }

  std::string overhead = "unknown";
  // A nonzero dataSize avoids dividing by zero, and the last condition keeps the unsigned
  // subtraction from wrapping. With 1000000 bytes of data in a file of 1050000, the overhead is
  // 5%.
  if (dataSize && ATotalSize > 0 && static_cast<uint64_t>(ATotalSize) >= dataSize)
    overhead = Format("%f%%", 100.0 * (ATotalSize - dataSize) / dataSize);

  TRIZurora* log = CurrentLogger();
  log->Log(this, llInfo,
           "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB muxing "
           "overhead: %s",
           videoSize / 1024.0, audioSize / 1024.0, subtitleSize / 1024.0, otherSize / 1024.0, extraSize / 1024.0,
           overhead.c_str());

  for (size_t i = 0; i < Finput_files.size(); ++i) {
    const TInputFile& f = *Finput_files[i];
    uint64_t totalPackets = 0, totalSize = 0;
    log->Log(this, llVerbose, "Input file #%d (%s):", static_cast<int>(i), f.ctx->url);
    for (int j = 0; j < f.nb_streams; ++j) {
      // The streams of one file lie next to each other in the flat list, starting at ist_index;
      // the output files below use ost_index the same way.
      const TInputStream& ist = *Finput_streams[f.ist_index + j];
      const AVMediaType type = ist.dec_ctx->codec_type;
      totalSize += ist.data_size;
      totalPackets += ist.nb_packets;
      std::string text = Format("  Input stream #%d:%d (%s): %" PRIu64 " packets read (%" PRIu64 " bytes); ",
                                static_cast<int>(i), j, MediaTypeString(type), ist.nb_packets, ist.data_size);
      if (ist.decoding_needed) {
        text += Format("%" PRIu64 " frames decoded", ist.frames_decoded);
        if (type == AVMEDIA_TYPE_AUDIO) text += Format(" (%" PRIu64 " samples)", ist.samples_decoded);
        text += "; ";
      }
      log->Log(this, llVerbose, "%s", text.c_str());
    }
    log->Log(this, llVerbose, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed", totalPackets, totalSize);
  }

  for (size_t i = 0; i < Foutput_files.size(); ++i) {
    const TOutputFile& of = *Foutput_files[i];
    uint64_t totalPackets = 0, totalSize = 0;
    log->Log(this, llVerbose, "Output file #%d (%s):", static_cast<int>(i), of.ctx->url);
    for (unsigned j = 0; j < of.ctx->nb_streams; ++j) {
      const TOutputStream& ost = *Foutput_streams[of.ost_index + j];
      const AVMediaType type = ost.st->codecpar->codec_type;
      totalSize += ost.data_size;
      totalPackets += ost.packets_written;
      std::string text =
          Format("  Output stream #%d:%d (%s): ", static_cast<int>(i), static_cast<int>(j), MediaTypeString(type));
      if (ost.encoding_needed) {
        text += Format("%" PRIu64 " frames encoded", ost.frames_encoded);
        if (type == AVMEDIA_TYPE_AUDIO) text += Format(" (%" PRIu64 " samples)", ost.samples_encoded);
        text += "; ";
      }
      text += Format("%" PRIu64 " packets muxed (%" PRIu64 " bytes); ", ost.packets_written, ost.data_size);
      log->Log(this, llVerbose, "%s", text.c_str());
    }
    log->Log(this, llVerbose, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed", totalPackets, totalSize);
  }

  // The sums are unsigned, so the total is zero only if nothing was written for any stream and no
  // stream has global headers.
  if (videoSize + dataSize + audioSize + subtitleSize + extraSize == 0) {
    // Starts false when there are no output streams, so the hint about the parameters is given in
    // that case too.
    bool onlyDataOrAttachments = !Foutput_streams.empty();
    for (auto& ost : Foutput_streams) {
      const AVMediaType type = ost->st->codecpar->codec_type;
      if (type != AVMEDIA_TYPE_DATA && type != AVMEDIA_TYPE_ATTACHMENT) onlyDataOrAttachments = false;
    }
    log->Log(this, llWarning, "Output file is empty, nothing was encoded%s",
             onlyDataOrAttachments ? "" : " (check -ss / -t / -frames parameters if used)");
  }
  log->Log(this, llInfo, "%" PRIu64 " frames successfully decoded, %" PRIu64 " decoding errors", Fdecode_error_stat[0],
           Fdecode_error_stat[1]);
}
