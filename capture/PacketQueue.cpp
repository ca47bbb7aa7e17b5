/*
 * Passes packets from the producers to the reader through a deque, with curbufsize following the
 * bytes queued. append_packet adds a packet's size and take_packet subtracts it, both under the
 * lock, and DropFrame weighs that sum against the limit to thin out video frames as the queue
 * fills.
 */
#include "capture/PacketQueue.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <new>

#include "capture/CaptureContext.h"

bool append_packet(Tgdi_capture* ctx, TPacketPtr APacket) {
  std::lock_guard<std::mutex> guard(ctx->mutex);
  if (ctx->Stoped) return false;
  // Read before the move, which leaves APacket empty.
  const int size = APacket->size;
  try {
    ctx->pktl.push_back(std::move(APacket));
  } catch (const std::bad_alloc&) {
    return false;  // the packet is freed; the caller's next allocation fails the same way
  }
  ctx->curbufsize += size;
  ctx->event.Set();
  return true;
}

int take_packet(Tgdi_capture* ctx, AVPacket* APacket) {
  for (;;) {
    TPacketPtr taken;
    int stopped = 0;
    {
      std::lock_guard<std::mutex> guard(ctx->mutex);
      if (!ctx->pktl.empty()) {
        taken = std::move(ctx->pktl.front());
        ctx->pktl.pop_front();
        ctx->curbufsize -= taken->size;
      } else if (ctx->Stoped) {
        // Stored errors are negative and so is AVERROR_EOF, so 0 can mean that the device still
        // runs.
        stopped = ctx->error < 0 ? ctx->error.load() : AVERROR_EOF;
      }
      ctx->event.Reset();
    }
    if (taken) {
      ff::av_packet_move_ref(APacket, taken.get());
      return APacket->size;
    }
    if (stopped) return stopped;
    if (ctx->s->flags & AVFMT_FLAG_NONBLOCK) {
      capture_log(ctx, AV_LOG_DEBUG, "non-block, need read again\n");
      return AVERROR(EAGAIN);
    }
    if (!ctx->event.WaitFor(std::chrono::milliseconds(1000))) {
      capture_log(ctx, AV_LOG_DEBUG, "wait timeout, need read again\n");
      return AVERROR(EAGAIN);
    }
  }
}

void free_packets(Tgdi_capture* ctx) {
  std::deque<TPacketPtr> packets;
  {
    std::lock_guard<std::mutex> guard(ctx->mutex);
    // The swap keeps the lock short: the packets are freed when the local deque goes out of scope,
    // after the guard has released it.
    packets.swap(ctx->pktl);
    ctx->curbufsize = 0;
  }
}

bool DropFrame(int64_t ABufferedBytes, int64_t ALimit, uint32_t& AFrameNum, int64_t& AFullness) {
  // A limit of 0 (rtbufsize 0) leaves no room at all rather than dividing
  // by zero.
  AFullness = ABufferedBytes * 100 / std::max<int64_t>(ALimit, 1);
  // Counts kept frames too, so the thresholds rotate. At 80 % full, numbers 0 and 1 (modulo 4) are
  // dropped, 2 and 3 kept.
  ++AFrameNum;
  return AFullness >= drop_thresholds[AFrameNum % 4];
}

bool buffer_too_full(Tgdi_capture* ctx) {
  int64_t fullness = 0;
  if (!DropFrame(ctx->curbufsize, ctx->s->max_picture_buffer, ctx->video_frame_num, fullness)) return false;
  capture_log(ctx, AV_LOG_ERROR, "real-time buffer %d%% full! frame dropped!\n",
              static_cast<int>(std::min<int64_t>(fullness, INT_MAX)));
  return true;
}
