/*
 * Lets FFmpeg read or write a registered stream as if it were a file. Open resolves the name and
 * builds an I/O context whose opaque pointer is the TMemoryIO object, and the static callbacks use
 * that pointer to reach the stream. Only one of the read and write callbacks is installed, while
 * seeking is available in both directions. The destructor flushes and frees the context while the
 * stream is still held.
 */
#include "transcode/files/MemoryIO.h"

#include <cerrno>

#include "foundation/MemoryStreamRegistry.h"
#include "foundation/binding/FFEntries.h"

namespace {
constexpr int kBufferSize = 32768;
}

std::unique_ptr<TMemoryIO> TMemoryIO::Open(const std::string& AName, bool AWrite, std::string& AError) {
  TMemoryStreamLookup found = LookupMemoryStreamName(AName);
  if (!found.Stream) {
    AError = found.Error;
    return nullptr;
  }
  std::unique_ptr<TMemoryIO> io(new TMemoryIO(std::move(found.Stream)));
  auto* buffer = static_cast<unsigned char*>(ff::av_malloc(kBufferSize));
  if (buffer)
    io->FContext = ff::avio_alloc_context(buffer, kBufferSize, AWrite ? 1 : 0, io.get(), AWrite ? nullptr : &Read,
                                          AWrite ? &Write : nullptr, &Seek);
  if (!io->FContext) {
    // Reached when either allocation failed; av_free accepts null, and a context that was never
    // made has not taken over the buffer.
    ff::av_free(buffer);
    AError = "Cannot allocate the I/O context of " + AName;
    return nullptr;
  }
  // A stream position is not a file the libraries could reopen by name.
  io->FContext->seekable = AVIO_SEEKABLE_NORMAL;
  return io;
}

TMemoryIO::~TMemoryIO() {
  if (!FContext) return;
  // Bytes still buffered go out through Write, so this must come before the buffer is freed.
  if (FContext->write_flag) ff::avio_flush(FContext);
  // The buffer may have been replaced by the libraries; free the current one.
  ff::av_freep(&FContext->buffer);
  ff::avio_context_free(&FContext);
}

int TMemoryIO::Read(void* AOpaque, uint8_t* ABuffer, int ASize) {
  const int32_t n = static_cast<TMemoryIO*>(AOpaque)->FStream->Read(ABuffer, ASize);
  // Stream errors are negated errno values, which is FFmpeg's AVERROR on
  // this platform.
  return n == 0 ? AVERROR_EOF : n;
}

int TMemoryIO::Write(void* AOpaque, uint8_t* ABuffer, int ASize) {
  return static_cast<TMemoryIO*>(AOpaque)->FStream->Write(ABuffer, ASize);
}

int64_t TMemoryIO::Seek(void* AOpaque, int64_t AOffset, int AWhence) {
  TStream& stream = *static_cast<TMemoryIO*>(AOpaque)->FStream;
  // AVSEEK_FORCE is a flag that may be combined with the origin and has to be masked off before
  // comparing. AVSEEK_SIZE asks for the length and must not move the position.
  switch (AWhence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return stream.Size();
    case SEEK_SET:
      return stream.Seek(AOffset, TSeekOrigin::Beginning);
    case SEEK_CUR:
      return stream.Seek(AOffset, TSeekOrigin::Current);
    case SEEK_END:
      return stream.Seek(AOffset, TSeekOrigin::End);
    default:
      return AVERROR(EINVAL);
  }
}
