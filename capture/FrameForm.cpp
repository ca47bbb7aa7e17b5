#include "capture/FrameForm.h"

#include <algorithm>
#include <atomic>

#include "capture/CaptureContext.h"
#include "capture/ScreenGrabber.h"
#include "platform/x11/X11WindowGeometry.h"

namespace {

// Which colour the next flash shows. Process-wide and never reset: the
// first capture of the process flashes blue first.
std::atomic<int> GFrameColorIndex{1};

}  // namespace

std::unique_ptr<TFrameForm> TFrameForm::Create(Tgdi_capture* ACapture, TPlatformResult& AResult) {
  std::unique_ptr<TFrameForm> form(new TFrameForm(ACapture));
  // Placed at the offset first; the window's own place, if a window is
  // captured, is looked up on the ring's connection before it is shown.
  const TScreenRect start{ClampCoordinate(ACapture->x_off), ClampCoordinate(ACapture->y_off), ACapture->width,
                          ACapture->height};
  AResult = form->FRing.Create(start, form->FBorder, frame_colors[0]);
  if (AResult) {
    TScreenRect rect;
    if (form->CapturedRect(rect)) AResult = form->FRing.SetInner(rect);
  }
  if (AResult) AResult = form->FRing.Show();
  if (!AResult) return nullptr;
  form->FThread = std::make_unique<TFlashThread>(form.get());
  return form;
}

TFrameForm::~TFrameForm() {
  FThread.reset();
  FRing.Destroy();
}

bool TFrameForm::CapturedRect(TScreenRect& ARect) {
  int left = 0, top = 0;
  const char* call = nullptr;
  TX11WindowLocator locator(FRing.Connection());
  if (!capture_origin(Fgdi_capture, locator, left, top, call)) return false;
  ARect = {left, top, Fgdi_capture->width, Fgdi_capture->height};
  return true;
}

void TFrameForm::AdjustPosition(bool ARaise) {
  TScreenRect rect;
  if (CapturedRect(rect) && !(rect == FRing.Inner())) {
    FRing.SetInner(rect);
    ARaise = true;
  }
  if (ARaise) FRing.Raise();
}

bool TFrameForm::FollowsAWindow() const { return Fgdi_capture->window_handle != 0; }

void TFrameForm::Flash() {
  if (Fgdi_capture->Started) {
    const int index = GFrameColorIndex.fetch_xor(1);
    FRing.SetColour(frame_colors[index]);
  }
  FRing.Raise();
}
