#include "platform/portal/PortalShareAhead.h"

#include <mutex>
#include <utility>

namespace {

struct TWaiting {
  std::unique_ptr<TPortalSession> Session;
  TPortalStream Stream;
  bool Cursor = false;
};

std::mutex WaitingLock;
TWaiting Waiting;

// Takes the waiting session out under the lock; the caller ends it (or
// keeps it) outside, as closing talks to the bus.
TWaiting TakeWaiting() {
  std::lock_guard<std::mutex> lock(WaitingLock);
  return std::exchange(Waiting, TWaiting{});
}

}  // namespace

TPlatformResult ShareScreenAhead(const TPortalRequest& ARequest, TPortalStream& AStream) {
  TakeWaiting();
  auto session = std::make_unique<TPortalSession>();
  const TPlatformResult result = session->Open(ARequest, AStream);
  if (!result) return result;
  TWaiting waiting{std::move(session), AStream, ARequest.Cursor};
  std::lock_guard<std::mutex> lock(WaitingLock);
  std::swap(Waiting, waiting);
  return result;
}

void DropScreenSharedAhead() { TakeWaiting(); }

std::unique_ptr<TPortalSession> TakeScreenSharedAhead(bool ACursor, TPortalStream& AStream) {
  TWaiting waiting = TakeWaiting();
  if (!waiting.Session || waiting.Cursor != ACursor || waiting.Session->ClosedByDesktop()) return nullptr;
  AStream = waiting.Stream;
  return std::move(waiting.Session);
}
