// Decoded frames into the filter graphs: reconfiguration when a stream's
// frame parameters change, frames held back until every input of a graph
// knows its format, the end of an input, and subtitles drawn onto video.
#include <cstring>

#include "foundation/logger/AVErrorLines.h"
#include "foundation/logger/Logger.h"
#include "transcode/run/CustomFFmpeg.h"

namespace {

// The mask member of the layout's union has a meaning only in native order, so other orders give
// 0. Stored and incoming layouts both pass through here, which keeps the comparison in
// InputFilterSendFrame like for like: native stereo, for instance, yields 3 on both sides.
uint64_t NativeMask(const AVChannelLayout& ALayout) {
  return ALayout.order == AV_CHANNEL_ORDER_NATIVE ? ALayout.u.mask : 0;
}

}  // namespace

// Hands one decoded frame to the filter inputs fed by this stream. With three filters, the first
// two get references made in filter_frame and the third consumes AFrame, so the caller must not
// count on AFrame's contents afterwards. A stream without filters returns 0 and leaves the frame
// as it was.
int TCustomFFmpeg::SendFrameToFilters(TInputStream& AStream, AVFrame* AFrame) {
  int ret = 0;
  const size_t count = AStream.filters.size();
  for (size_t i = 0; i < count; ++i) {
    // Every input but the last gets its own reference; the last takes the
    // decoded frame itself.
    AVFrame* frame = AFrame;
    if (i + 1 < count) {
      frame = AStream.filter_frame.get();
      ret = ff::av_frame_ref(frame, AFrame);
      if (ret < 0) break;
    }
    ret = InputFilterSendFrame(*AStream.filters[i], frame);
    // A graph that takes no more frames answers end of file. That is no failure here, and clearing
    // it lets the remaining graphs still get the frame.
    if (ret == AVERROR_EOF) ret = 0;
    if (ret < 0) {
      ff::av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n", ErrorText(ret).c_str());
      break;
    }
  }
  return ret;
}

// Compares the frame with the parameters stored for this input, then holds the frame, rebuilds the
// graph or goes straight to the push. On success AFrame's reference has been passed on, either
// into the graph or into the input's queue.
int TCustomFFmpeg::InputFilterSendFrame(TInputFilter& AFilter, AVFrame* AFrame) {
  TFilterGraph& fg = *AFilter.graph;

  bool needReinit = AFilter.format != AFrame->format;
  switch (AFilter.ist->st->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      needReinit |= AFilter.sample_rate != AFrame->sample_rate || AFilter.channels != AFrame->ch_layout.nb_channels ||
                    AFilter.channel_layout != NativeMask(AFrame->ch_layout);
      break;
    case AVMEDIA_TYPE_VIDEO:
      needReinit |= AFilter.width != AFrame->width || AFilter.height != AFrame->height;
      break;
    default:
      break;
  }
  // With reinit_filters off, a graph that is already configured keeps its setup even if the frame
  // size or format changes. An unconfigured graph still needs the parameters, so the flag survives
  // there.
  if (!AFilter.ist->reinit_filters && FilterGraphIsConfigured(fg)) needReinit = false;
  // This comes after the suppression above on purpose: a different hardware frames context forces
  // a rebuild whatever reinit_filters says. The data pointers are compared because two references
  // to one context are distinct objects that share the same data.
  if (!!AFilter.hw_frames_ctx != !!AFrame->hw_frames_ctx ||
      (AFilter.hw_frames_ctx && AFilter.hw_frames_ctx->data != AFrame->hw_frames_ctx->data))
    needReinit = true;

  int ret;
  if (needReinit) {
    ret = InputFilterParametersFromFrame(AFilter, AFrame);
    if (ret < 0) return ret;
  }

  if (needReinit || !FilterGraphIsConfigured(fg)) {
    if (!FilterGraphHasAllInputFormats(fg)) {
      // Held until every input of the graph has seen its first frame.
      AVFrame* held = ff::av_frame_clone(AFrame);
      if (!held) return AVERROR(ENOMEM);
      // The caller's frame is emptied just as a push would empty it, so both paths leave it in the
      // same state.
      ff::av_frame_unref(AFrame);
      if (!AFilter.frame_queue) AFilter.frame_queue.reset(ff::av_fifo_alloc2(8, sizeof(AVFrame*), 0));
      AVFifo* queue = AFilter.frame_queue.get();
      // The queue starts with 8 slots. When it is full, the number of readable entries equals its
      // capacity, so growing by that number doubles it: 8, 16, 32.
      if (!queue || (!ff::av_fifo_can_write(queue) && ff::av_fifo_grow2(queue, ff::av_fifo_can_read(queue)) < 0)) {
        ff::av_frame_free(&held);
        return AVERROR(ENOMEM);
      }
      // The queue stores the pointer, not the frame, so from here on the clone belongs to the
      // queue.
      ff::av_fifo_write(queue, &held, 1);
      return 0;
    }

    // What the old graph still holds leaves it before it is rebuilt.
    ret = ReapFilters(true);
    if (ret < 0 && ret != AVERROR_EOF) {
      CurrentLogger()->Log(this, llError, "%s", ErrorText("Error while filtering", ret).c_str());
      return ret;
    }
    // The last error message is kept so that the comparison below can tell a message left by an
    // earlier step from one that ConfigureFilterGraph has just set.
    const std::string before = FLastErrMsg.Get();
    TAVErrorLines causes;
    ret = WithGraphs([&] { return ConfigureFilterGraph(fg); });
    if (ret < 0) {
      CurrentLogger()->Log(this, llError, "Error reinitializing filters!");
      // The run cannot go on without the graph. The report names the cause:
      // the configuration's own message when it gave one, not what the
      // decoding step would make of the code, and what the filters logged.
      const std::string cause = FLastErrMsg.Get();
      if (!cause.empty() && cause != before) RaiseFatal(causes.AfterMessage(cause));
      RaiseFatal(causes.AfterMessage(ErrorText("Error reinitializing filters", ret)));
    }
  }

  // Without the KEEP_REF flag the buffer source takes over the frame's reference and resets
  // AFrame. The PUSH flag runs the frame through the graph at once instead of waiting for a
  // request.
  ret = WithGraphs([&] { return ff::av_buffersrc_add_frame_flags(AFilter.filter, AFrame, AV_BUFFERSRC_FLAG_PUSH); });
  if (ret < 0) {
    // End of file goes back unlogged because SendFrameToFilters turns it into success.
    if (ret != AVERROR_EOF) CurrentLogger()->Log(this, llError, "%s", ErrorText("Error while filtering", ret).c_str());
    return ret;
  }
  return 0;
}

// Ends one graph input. A configured input is closed at APts, given in the stream's time base; an
// unconfigured one has nothing to close and only needs a known format.
int TCustomFFmpeg::InputFilterSendEof(TInputFilter& AFilter, int64_t APts) {
  AFilter.eof = 1;
  if (AFilter.filter)
    return WithGraphs([&] { return ff::av_buffersrc_close(AFilter.filter, APts, AV_BUFFERSRC_FLAG_PUSH); });

  // The graph was never configured: the stream's parameters stand in for
  // the frames that never came.
  if (AFilter.format < 0) InputFilterParametersFromCodecpar(AFilter, AFilter.ist->st->codecpar);
  // A negative format means unknown. Only audio and video inputs fail for it; an input of another
  // type may end without one.
  if (AFilter.format < 0 && (AFilter.type_ == AVMEDIA_TYPE_AUDIO || AFilter.type_ == AVMEDIA_TYPE_VIDEO)) {
    CurrentLogger()->Log(this, llError, "Cannot determine format of input stream %d:%d after EOF",
                         AFilter.ist->file_index, AFilter.ist->st->index);
    return AVERROR_INVALIDDATA;
  }
  return 0;
}

int TCustomFFmpeg::SendFilterEof(TInputStream& AStream) {
  const auto rnd = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
  // AStream.pts counts microseconds and the filters expect stream ticks: 2000000 becomes 180000
  // with a time base of 1/90000. PASS_MINMAX lets AV_NOPTS_VALUE through unscaled.
  const int64_t pts = ff::av_rescale_q_rnd(AStream.pts, AV_TIME_BASE_Q, AStream.st->time_base, rnd);
  for (TInputFilter* ifilter : AStream.filters) {
    const int ret = InputFilterSendEof(*ifilter, pts);
    if (ret < 0) return ret;
  }
  return 0;
}

// Fills the fields that InputFilterSendFrame compares with a frame, plus the aspect ratio. The
// hardware frames context is left alone, as codec parameters carry none.
void TCustomFFmpeg::InputFilterParametersFromCodecpar(TInputFilter& AFilter, const AVCodecParameters* APar) {
  AFilter.format = APar->format;
  AFilter.sample_rate = APar->sample_rate;
  AFilter.channels = APar->ch_layout.nb_channels;
  AFilter.channel_layout = NativeMask(APar->ch_layout);
  AFilter.width = APar->width;
  AFilter.height = APar->height;
  AFilter.sample_aspect_ratio = APar->sample_aspect_ratio;
}

// --- Subtitles drawn onto video ---

int TCustomFFmpeg::Sub2VideoGetBlankFrame(TInputStream& AStream) {
  AVFrame* frame = AStream.sub2video.frame.get();
  // Dropping the old buffer and allocating a new one matters because a graph may still hold a
  // reference to the previous canvas, which must not change under it.
  ff::av_frame_unref(frame);
  frame->width = AStream.dec_ctx->width ? AStream.dec_ctx->width : AStream.sub2video.w;
  frame->height = AStream.dec_ctx->height ? AStream.dec_ctx->height : AStream.sub2video.h;
  frame->format = AV_PIX_FMT_RGB32;
  const int ret = ff::av_frame_get_buffer(frame, 0);
  if (ret < 0) return ret;
  // Zero in all four bytes is fully transparent black, so the video shows wherever no subtitle is
  // drawn. The line size is used rather than width * 4 since rows may be padded.
  std::memset(frame->data[0], 0, static_cast<size_t>(frame->height) * frame->linesize[0]);
  return 0;
}

// Sends the current canvas to the stream's filters at APts. KEEP_REF leaves the reference with
// sub2video, because the same canvas goes to several filters and may be sent again by a later
// heartbeat.
void TCustomFFmpeg::Sub2VideoPushRef(TInputStream& AStream, int64_t APts) {
  AVFrame* frame = AStream.sub2video.frame.get();
  AStream.sub2video.last_pts = frame->pts = APts;
  for (TInputFilter* ifilter : AStream.filters) {
    const int ret = WithGraphs([&] {
      return ff::av_buffersrc_add_frame_flags(ifilter->filter, frame,
                                              AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
    });
    if (ret != AVERROR_EOF && ret < 0)
      ff::av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", ErrorText(ret).c_str());
  }
}

// Draws ASub on a fresh canvas and pushes it. A null ASub means "clear": a blank canvas starts
// where the last subtitle ended and has no end of its own.
void TCustomFFmpeg::Sub2VideoUpdate(TInputStream& AStream, AVSubtitle* ASub) {
  AVFrame* frame = AStream.sub2video.frame.get();
  if (!frame) return;
  int64_t pts, endPts;
  unsigned numRects;
  if (ASub) {
    // Display times are milliseconds and pts is in microseconds, hence the factor 1000. A pts of
    // 10000000 with a start of 500 gives 10500000, or tick 10500 at 1/1000.
    pts = ff::av_rescale_q(ASub->pts + ASub->start_display_time * 1000LL, AV_TIME_BASE_Q, AStream.st->time_base);
    endPts = ff::av_rescale_q(ASub->pts + ASub->end_display_time * 1000LL, AV_TIME_BASE_Q, AStream.st->time_base);
    numRects = ASub->num_rects;
  } else {
    pts = AStream.sub2video.end_pts;
    // INT64_MAX marks that nothing is left to clear; Sub2VideoHeartbeat and Sub2VideoFlush test
    // for it.
    endPts = INT64_MAX;
    numRects = 0;
  }
  if (Sub2VideoGetBlankFrame(AStream) < 0) {
    ff::av_log(AStream.dec_ctx.get(), AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
    return;
  }
  uint8_t* dst = frame->data[0];
  const int dstLinesize = frame->linesize[0];
  for (unsigned i = 0; i < numRects; ++i) {
    const AVSubtitleRect* r = ASub->rects[i];
    if (r->type != SUBTITLE_BITMAP) {
      CurrentLogger()->Log(this, llWarning, "sub2video: non-bitmap subtitle");
      continue;
    }
    // Rectangles that leave the canvas are skipped whole, not clipped, since the copy below does
    // no bounds checks. On a canvas 720 wide, x 700 with w 100 reaches 800 and is dropped.
    if (r->x < 0 || r->x + r->w > frame->width || r->y < 0 || r->y + r->h > frame->height) {
      CurrentLogger()->Log(this, llWarning, "sub2video: rectangle (%d %d %d %d) overflowing %d %d", r->x, r->y, r->w,
                           r->h, frame->width, frame->height);
      continue;
    }
    // Palette indexes to packed 32-bit pixels.
    const auto* palette = reinterpret_cast<const uint32_t*>(r->data[1]);
    // Four bytes per pixel: with a line size of 2880, x 10 and y 2 start at byte 5800.
    uint8_t* row = dst + r->y * dstLinesize + r->x * 4;
    const uint8_t* src = r->data[0];
    for (int y = 0; y < r->h; ++y) {
      auto* out = reinterpret_cast<uint32_t*>(row);
      for (int x = 0; x < r->w; ++x) out[x] = palette[src[x]];
      row += dstLinesize;
      src += r->linesize[0];
    }
  }
  Sub2VideoPushRef(AStream, pts);
  AStream.sub2video.end_pts = endPts;
}

void TCustomFFmpeg::Sub2VideoHeartbeat(TInputStream& AStream, int64_t APts) {
  // A packet read from a file refreshes every subtitle canvas of the same
  // file: a filter such as an overlay would otherwise wait for a subtitle
  // frame while decoded video piles up.
  const TInputFile& file = *Finput_files[AStream.file_index];
  for (int i = 0; i < file.nb_streams; ++i) {
    TInputStream& other = *Finput_streams[file.ist_index + i];
    if (!other.sub2video.frame) continue;
    // Subtitles are usually muxed ahead of the other streams.
    const int64_t pts2 = ff::av_rescale_q(APts, AStream.st->time_base, other.st->time_base) - 1;
    // Timestamps sent to the filters have to grow, so a heartbeat at or before the last canvas is
    // ignored.
    if (pts2 <= other.sub2video.last_pts) continue;
    // A blank canvas is drawn when the current subtitle has run out, or when no canvas exists yet
    // and there would be nothing to repeat.
    if (pts2 >= other.sub2video.end_pts || (!other.sub2video.frame->data[0] && other.sub2video.end_pts < INT64_MAX))
      Sub2VideoUpdate(other, nullptr);
    unsigned requests = 0;
    for (TInputFilter* ifilter : other.filters)
      if (ifilter->filter) requests += ff::av_buffersrc_get_nb_failed_requests(ifilter->filter);
    // The canvas is repeated only if some graph asked for a frame and found none, which avoids
    // flooding the filters with one copy per packet.
    if (requests) Sub2VideoPushRef(other, pts2);
  }
}

// Clears a subtitle still on show, then sends a null frame, which tells each configured buffer
// source that its input has ended. The order matters, as nothing can follow the null frame.
void TCustomFFmpeg::Sub2VideoFlush(TInputStream& AStream) {
  if (AStream.sub2video.end_pts < INT64_MAX) Sub2VideoUpdate(AStream, nullptr);
  for (TInputFilter* ifilter : AStream.filters) {
    if (!ifilter->filter) continue;
    const int ret = WithGraphs([&] { return ff::av_buffersrc_add_frame(ifilter->filter, nullptr); });
    if (ret != AVERROR_EOF && ret < 0) ff::av_log(nullptr, AV_LOG_WARNING, "Flush the frame error.\n");
  }
}
