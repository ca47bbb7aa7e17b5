/*
 * Puts the screen-source interface on one X connection, FDisplay, which the helpers share. Connect
 * comes first; OpenGrabs then makes the grabber behind ImageFormat, FrameBytes, NewFrame and
 * GrabInto, and WatchChanges the watch behind Changed and ChangedBounds. Before those steps, the
 * dependent calls answer with an empty value, a failure, false or the base class's result.
 */
#include "platform/x11/X11ScreenSource.h"

#include "platform/x11/X11WindowGeometry.h"

TX11ScreenSource::~TX11ScreenSource() {
  FDamage.reset();
  FCursor.reset();
  FGrabber.reset();
  FDisplay.Close();
}

TPlatformResult TX11ScreenSource::Connect() {
  TPlatformResult opened = FDisplay.Open();
  if (opened) FCursor = std::make_unique<TX11CursorReader>(FDisplay);
  return opened;
}

TPlatformResult TX11ScreenSource::WindowRect(TWindowId AWindow, bool AClient, TScreenRect& ARect) {
  return GetWindowRect(FDisplay, AWindow, AClient, ARect);
}

TPlatformResult TX11ScreenSource::ScreenRect(TScreenRect& ARect) { return GetScreenRect(FDisplay, ARect); }

TPlatformResult TX11ScreenSource::OpenGrabs(int AWidth, int AHeight) {
  // A repeated call destroys the previous grabber before the new one opens. The new one stays even
  // when Open fails, so a non-null FGrabber does not prove that grabs are ready.
  FGrabber = std::make_unique<TX11ScreenGrabber>(FDisplay);
  return FGrabber->Open(AWidth, AHeight);
}

TScreenImageFormat TX11ScreenSource::ImageFormat() const {
  if (!FGrabber) return {};
  return {FGrabber->BitsPerPixel(), FGrabber->Depth(), FGrabber->Stride(), FGrabber->IsBGR0()};
}

size_t TX11ScreenSource::FrameBytes() const { return FGrabber ? FGrabber->FrameBytes() : 0; }

std::unique_ptr<TScreenFrame> TX11ScreenSource::NewFrame(size_t APadding, TPlatformResult& AResult) {
  if (!FGrabber) {
    AResult = TPlatformResult::Failure(psFailed, "the grabs are not prepared");
    return nullptr;
  }
  return FGrabber->NewSharedFrame(APadding, AResult);
}

TPlatformResult TX11ScreenSource::GrabInto(int ALeft, int ATop, uint8_t* ADest) {
  if (!FGrabber) return TPlatformResult::Failure(psFailed, "the grabs are not prepared");
  return FGrabber->GrabInto(ALeft, ATop, ADest);
}

TPlatformResult TX11ScreenSource::ReadCursor(TCursorImage& ACursor) {
  // Connect makes the reader only on success; without one the display's own state is the answer.
  if (!FCursor) return FDisplay.Usable();
  return FCursor->Read(ACursor);
}

TPlatformResult TX11ScreenSource::WatchChanges() {
  auto watch = std::make_unique<TX11DamageWatch>(FDisplay);
  TPlatformResult started = watch->Start();
  // Kept only once started, so after a failed first start Changed still falls back to the base
  // class.
  if (started) FDamage = std::move(watch);
  return started;
}

TPlatformResult TX11ScreenSource::Changed(const TScreenRect& ARect, bool& AChanged) {
  if (!FDamage) return TScreenSource::Changed(ARect, AChanged);
  return FDamage->Changed(ARect, AChanged);
}

bool TX11ScreenSource::ChangedBounds(TScreenRect& ABounds) const {
  // On false ABounds is left untouched.
  if (!FDamage || FDamage->LastBounds().Empty()) return false;
  ABounds = FDamage->LastBounds();
  return true;
}
