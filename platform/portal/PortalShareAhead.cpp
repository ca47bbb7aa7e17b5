/*
 * Keeps one started screen share in a process-wide slot until a screen source takes it or it is
 * dropped. WaitingLock guards the slot only: opening and ending a share happen outside it, on a
 * TWaiting that is not in the slot. PicturePartSharedAhead is the exception that works under the
 * lock, as it reads the share in place.
 */
#include "platform/portal/PortalShareAhead.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "platform/portal/PipeWireStream.h"

namespace {

// The stream's format follows the portal's answer within milliseconds.
constexpr int FormatTimeoutMs = 5000;

// Members are destroyed in reverse order, so the stream goes before its session even without End.
struct TWaiting {
  std::unique_ptr<TPortalSession> Session;
  std::unique_ptr<TPipeWireStream> Stream;
  TPortalStream Chosen;
  bool Cursor = false;
};

std::mutex WaitingLock;
TWaiting Waiting;

// Takes the waiting session out under the lock; the caller ends it (or
// keeps it) outside, as closing talks to the bus and to PipeWire.
TWaiting TakeWaiting() {
  std::lock_guard<std::mutex> lock(WaitingLock);
  return std::exchange(Waiting, TWaiting{});
}

void End(TWaiting& AWaiting) {
  AWaiting.Stream.reset();
  AWaiting.Session.reset();
}

}  // namespace

// Each step runs only if the one before succeeded, and the first failure is returned. The caller
// ends whatever was opened by then.
TPlatformResult OpenScreenShare(const TPortalRequest& ARequest, TPortalSession& ASession, TPipeWireStream& AStream,
                                TPortalStream& AChosen) {
  TPlatformResult result = ASession.Open(ARequest, AChosen);
  int fd = -1;
  if (result) result = ASession.OpenPipeWireRemote(fd);
  if (result) result = AStream.Connect(fd, AChosen.Node, FormatTimeoutMs);
  return result;
}

// The old share ends before the desktop is asked, so a failed attempt leaves none of it waiting.
// AStream is written only on success.
TPlatformResult ShareScreenAhead(const TPortalRequest& ARequest, TPortalStream& AStream) {
  TWaiting before = TakeWaiting();
  End(before);
  TWaiting waiting{std::make_unique<TPortalSession>(), std::make_unique<TPipeWireStream>(), {}, ARequest.Cursor};
  const TPlatformResult result = OpenScreenShare(ARequest, *waiting.Session, *waiting.Stream, waiting.Chosen);
  if (!result) {
    End(waiting);
    return result;
  }
  AStream = waiting.Chosen;
  std::lock_guard<std::mutex> lock(WaitingLock);
  // A share that another thread stored meanwhile comes out in waiting. It is destroyed after the
  // lock is released, because the lock was declared later.
  std::swap(Waiting, waiting);
  return result;
}

TPlatformResult PicturePartSharedAhead(const TScreenRect& ARect, std::vector<uint8_t>& APixels, int& AWidth,
                                       int& AHeight) {
  // Held through the copy, so no other thread can take or end the stream meanwhile.
  std::lock_guard<std::mutex> lock(WaitingLock);
  if (!Waiting.Stream) return TPlatformResult::Failure(psNotFound, "no screen is shared ahead");
  const TStreamFormat format = Waiting.Stream->Format();
  // A scaled monitor has more pixels than coordinates.
  const double scaleX = Waiting.Chosen.Width > 0 ? static_cast<double>(format.Width) / Waiting.Chosen.Width : 1;
  // A stream 1920 wide on a monitor of logical width 1280 gives 1.5 across: a Left of 11 becomes
  // 17 (16.5 rounded), a Width of 100 becomes 150.
  const double scaleY = Waiting.Chosen.Height > 0 ? static_cast<double>(format.Height) / Waiting.Chosen.Height : 1;
  AWidth = std::max(1, static_cast<int>(std::lround(ARect.Width * scaleX)));
  AHeight = std::max(1, static_cast<int>(std::lround(ARect.Height * scaleY)));
  APixels.resize(static_cast<size_t>(AWidth) * AHeight * 4);
  return Waiting.Stream->CopyRect(static_cast<int>(std::lround(ARect.Left * scaleX)),
                                  static_cast<int>(std::lround(ARect.Top * scaleY)), AWidth, AHeight, APixels.data(),
                                  AWidth * 4);
}

void DropScreenSharedAhead() {
  TWaiting waiting = TakeWaiting();
  End(waiting);
}

bool TakeScreenSharedAhead(bool ACursor, std::unique_ptr<TPortalSession>& ASession,
                           std::unique_ptr<TPipeWireStream>& AStream, TPortalStream& AChosen) {
  TWaiting waiting = TakeWaiting();
  // The null check comes first, as the later tests use the session and the stream.
  if (!waiting.Session || waiting.Cursor != ACursor || waiting.Session->ClosedByDesktop() || !waiting.Stream->Alive()) {
    End(waiting);
    return false;
  }
  ASession = std::move(waiting.Session);
  AStream = std::move(waiting.Stream);
  AChosen = waiting.Chosen;
  return true;
}
