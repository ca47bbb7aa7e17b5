#include "platform/portal/PortalScreenSource.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>

#include "platform/portal/PipeWireStream.h"
#include "platform/portal/PortalSession.h"
#include "platform/portal/PortalShareAhead.h"

namespace {

// A first picture comes as soon as the compositor draws.
constexpr int FirstPictureTimeoutMs = 2000;

class THeapFrame : public TScreenFrame {
public:
  explicit THeapFrame(size_t ASize) : FData(static_cast<uint8_t*>(std::aligned_alloc(64, (ASize + 63) / 64 * 64))) {
    if (!FData) throw std::bad_alloc();
  }
  ~THeapFrame() override { std::free(FData); }
  THeapFrame(const THeapFrame&) = delete;
  THeapFrame& operator=(const THeapFrame&) = delete;
  uint8_t* Data() const override { return FData; }

private:
  uint8_t* FData;
};

}  // namespace

TPortalScreenSource::TPortalScreenSource(const TScreenRequest& ARequest)
    : FRequest(ARequest), FSession(std::make_unique<TPortalSession>()), FStream(std::make_unique<TPipeWireStream>()) {}

TPortalScreenSource::~TPortalScreenSource() {
  FStream.reset();
  FSession.reset();
}

TPlatformResult TPortalScreenSource::Connect() {
  TPortalRequest request;
  request.Cursor = FRequest.Cursor;
  request.RestoreToken = FRequest.RestoreToken;
  TPortalStream chosen;
  // A monitor the program had the desktop share for this recording is not
  // asked for again, and its stream runs already.
  if (!TakeScreenSharedAhead(FRequest.Cursor, FSession, FStream, chosen))
    if (const TPlatformResult result = OpenScreenShare(request, *FSession, *FStream, chosen); !result) return result;
  FRestoreToken = chosen.RestoreToken;
  const TStreamFormat format = FStream->Format();
  // Without the portal's logical size, coordinates are the stream's pixels.
  FLogicalWidth = chosen.Width > 0 ? chosen.Width : format.Width;
  FLogicalHeight = chosen.Height > 0 ? chosen.Height : format.Height;
  FScaleX = static_cast<double>(format.Width) / FLogicalWidth;
  FScaleY = static_cast<double>(format.Height) / FLogicalHeight;
  // Not an error when it does not come: the grabs give black until it does.
  FStream->WaitForPicture(FirstPictureTimeoutMs);
  return TPlatformResult::Succeeded();
}

TPlatformResult TPortalScreenSource::WindowRect(TWindowId AWindow, bool, TScreenRect& ARect) {
  if (AWindow != 0)
    return TPlatformResult::Failure(psUnsupported,
                                    "a single window cannot be recorded on this desktop; record the screen or an "
                                    "area of it");
  return ScreenRect(ARect);
}

TPlatformResult TPortalScreenSource::ScreenRect(TScreenRect& ARect) {
  if (FLogicalWidth <= 0) return TPlatformResult::Failure(psFailed, "the screen is not shared yet");
  ARect = {0, 0, FLogicalWidth, FLogicalHeight};
  return TPlatformResult::Succeeded();
}

TPlatformResult TPortalScreenSource::OpenGrabs(int AWidth, int AHeight) {
  if (FLogicalWidth <= 0) return TPlatformResult::Failure(psFailed, "the screen is not shared yet");
  FFrameWidth = std::max(1, static_cast<int>(std::lround(AWidth * FScaleX)));
  FFrameHeight = std::max(1, static_cast<int>(std::lround(AHeight * FScaleY)));
  return TPlatformResult::Succeeded();
}

TScreenImageFormat TPortalScreenSource::ImageFormat() const {
  if (FFrameWidth <= 0) return {};
  return {32, 24, FFrameWidth * 4, true, FFrameWidth, FFrameHeight};
}

size_t TPortalScreenSource::FrameBytes() const { return static_cast<size_t>(FFrameWidth) * 4 * FFrameHeight; }

std::unique_ptr<TScreenFrame> TPortalScreenSource::NewFrame(size_t APadding, TPlatformResult& AResult) {
  try {
    return std::make_unique<THeapFrame>(FrameBytes() + APadding);
  } catch (const std::bad_alloc&) {
    AResult = TPlatformResult::Failure(psFailed, "out of memory for a frame");
    return nullptr;
  }
}

TPlatformResult TPortalScreenSource::GrabInto(int ALeft, int ATop, uint8_t* ADest) {
  if (FFrameWidth <= 0) return TPlatformResult::Failure(psFailed, "the grabs are not prepared");
  if (FSession->ClosedByDesktop()) return TPlatformResult::Failure(psClosed, "the desktop stopped sharing the screen");
  return FStream->CopyRect(static_cast<int>(std::lround(ALeft * FScaleX)),
                           static_cast<int>(std::lround(ATop * FScaleY)), FFrameWidth, FFrameHeight, ADest,
                           FFrameWidth * 4);
}

TPlatformResult TPortalScreenSource::WatchChanges() {
  if (FLogicalWidth <= 0) return TPlatformResult::Failure(psFailed, "the screen is not shared yet");
  // What came before is of no interest: the first slot grabs in any case.
  (void)FStream->PictureChanged({0, 0, INT_MAX, INT_MAX});
  FWatching = true;
  return TPlatformResult::Succeeded();
}

TPlatformResult TPortalScreenSource::Changed(const TScreenRect& ARect, bool& AChanged) {
  AChanged = true;
  if (!FWatching) return TPlatformResult::Failure(psFailed, "the changes are not watched");
  // In the stream's pixels, with the rounding of the grab and a pixel more
  // each side for a scaled monitor's filtering.
  const int margin = FScaleX != 1 || FScaleY != 1 ? 1 : 0;
  const int left = static_cast<int>(std::lround(ARect.Left * FScaleX)) - margin;
  const int top = static_cast<int>(std::lround(ARect.Top * FScaleY)) - margin;
  const int width = static_cast<int>(std::lround(ARect.Width * FScaleX)) + 2 * margin;
  const int height = static_cast<int>(std::lround(ARect.Height * FScaleY)) + 2 * margin;
  AChanged = FStream->PictureChanged({left, top, width, height});
  return TPlatformResult::Succeeded();
}

TPlatformResult TPortalScreenSource::ReadCursor(TCursorImage&) {
  // The desktop embeds the cursor itself (or leaves it out, as asked).
  return TPlatformResult::Succeeded();
}
