// Release of what the stream records own beyond their RAII members.
#include "transcode/files/StreamRecords.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Deletes the local file behind AUrl when it exists with 0 bytes.
void RemoveEmptyLocalFile(const char* AUrl) {
  if (!AUrl || !*AUrl) return;
  const char* protocol = ff::avio_find_protocol_name(AUrl);
  if (!protocol || std::strcmp(protocol, "file") != 0) return;
  const char* path = std::strncmp(AUrl, "file:", 5) == 0 ? AUrl + 5 : AUrl;
  struct stat info;
  if (stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0) unlink(path);
}

}  // namespace

void CloseOutputFormatContext(AVFormatContext* AContext) {
  if (!AContext) return;
  // A memory stream's context belongs to its TMemoryIO, freed after this.
  if (AContext->flags & AVFMT_FLAG_CUSTOM_IO) {
    if (AContext->pb) ff::avio_flush(AContext->pb);
  } else if (AContext->oformat && !(AContext->oformat->flags & AVFMT_NOFILE) && AContext->pb) {
    ff::avio_closep(&AContext->pb);
    // Only a file this context opened (pb was set) is looked at, so an
    // empty file of the user's that was never touched stays.
    RemoveEmptyLocalFile(AContext->url);
  }
  ff::avformat_free_context(AContext);
}

TSub2Video::~TSub2Video() {
  if (!sub_queue) return;
  AVSubtitle sub;
  while (ff::av_fifo_read(sub_queue.get(), &sub, 1) >= 0) ff::avsubtitle_free(&sub);
}

TInputStream::~TInputStream() {
  if (prev_sub.subtitle.num_rects || prev_sub.subtitle.rects) ff::avsubtitle_free(&prev_sub.subtitle);
}

TOutputStream::~TOutputStream() {
  if (muxing_queue) {
    AVPacket* packet;
    while (ff::av_fifo_read(muxing_queue.get(), &packet, 1) >= 0) ff::av_packet_free(&packet);
  }
  if (enc_ctx) ff::av_freep(&enc_ctx->stats_in);
}
