#include "transcode/files/PipeIO.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundation/binding/FFEntries.h"

namespace {

constexpr int kBufferSize = 32768;
// How long one wait may go without asking the interrupt callback: a stop
// takes effect within this time.
constexpr int kWaitSliceMs = 50;

// The descriptor of "pipe:" / "pipe:N", or -1 for any other name.
int PipeDescriptor(std::string_view AName) {
  constexpr std::string_view kPrefix = "pipe:";
  if (!AName.starts_with(kPrefix)) return -1;
  const std::string_view digits = AName.substr(kPrefix.size());
  if (digits.empty()) return STDIN_FILENO;
  if (digits.size() > 9) return -1;
  int fd = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

// The path the file protocol would open for AName, or empty when another
// protocol takes it.
std::string FilePath(const std::string& AName) {
  const char* protocol = ff::avio_find_protocol_name(AName.c_str());
  if (!protocol || std::strcmp(protocol, "file") != 0) return {};
  constexpr std::string_view kPrefix = "file:";
  return std::string_view(AName).starts_with(kPrefix) ? AName.substr(kPrefix.size()) : AName;
}

bool IsFifo(const std::string& APath) {
  struct stat info;
  return !APath.empty() && stat(APath.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Descriptors whose reads may wait for a writer; a regular file redirected
// to standard input stays with the libraries, which can seek in it.
bool IsStreamDescriptor(int AFd) {
  struct stat info;
  return fstat(AFd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode));
}

}  // namespace

bool TPipeIO::Wants(const std::string& AName) {
  const int fd = PipeDescriptor(AName);
  if (fd >= 0) return IsStreamDescriptor(fd);
  return IsFifo(FilePath(AName));
}

std::unique_ptr<TPipeIO> TPipeIO::Open(const std::string& AName, const AVIOInterruptCB& AInterrupt, std::string& AError,
                                       int& ACode) {
  int fd = PipeDescriptor(AName);
  const bool owned = fd < 0;
  if (owned) {
    // Without O_NONBLOCK the open itself would wait for a writer, beyond
    // the reach of the interrupt callback; the reads poll anyway.
    fd = open(FilePath(AName).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      ACode = AVERROR(errno);
      AError = AName + ": " + std::strerror(errno);
      return nullptr;
    }
  }
  std::unique_ptr<TPipeIO> io(new TPipeIO(fd, owned, AInterrupt));
  auto* buffer = static_cast<unsigned char*>(ff::av_malloc(kBufferSize));
  if (buffer) io->FContext = ff::avio_alloc_context(buffer, kBufferSize, 0, io.get(), &Read, nullptr, nullptr);
  if (!io->FContext) {
    ff::av_free(buffer);
    ACode = AVERROR(ENOMEM);
    AError = "Cannot allocate the I/O context of " + AName;
    return nullptr;
  }
  io->FContext->seekable = 0;
  return io;
}

TPipeIO::~TPipeIO() {
  if (FContext) {
    // The buffer may have been replaced by the libraries; free the current
    // one.
    ff::av_freep(&FContext->buffer);
    ff::avio_context_free(&FContext);
  }
  if (FOwned) close(FFd);
}

int TPipeIO::Read(void* AOpaque, uint8_t* ABuffer, int ASize) {
  auto* self = static_cast<TPipeIO*>(AOpaque);
  while (true) {
    if (self->FInterrupt.callback && self->FInterrupt.callback(self->FInterrupt.opaque)) return AVERROR_EXIT;
    pollfd wait{self->FFd, POLLIN, 0};
    const int ready = poll(&wait, 1, kWaitSliceMs);
    if (ready < 0 && errno != EINTR) return AVERROR(errno);
    if (ready <= 0) continue;
    // Data, or the writer gone (POLLHUP): the read does not wait either way.
    const ssize_t n = read(self->FFd, ABuffer, static_cast<size_t>(ASize));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EAGAIN && errno != EINTR) return AVERROR(errno);
  }
}
