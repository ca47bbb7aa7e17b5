// Copies rectangles of the virtual screen (the root window) into one
// shared-memory image (MIT-SHM) that is reused for every grab. There is no
// fallback to XGetImage: it is two hundred times slower (78 ms for a
// 1920x1080 frame), so a server without MIT-SHM is a failure to open.
//
// The image: Height rows from top to bottom, Stride bytes apart, in the
// server's pixel layout for Depth and BitsPerPixel. At depth 24 with 32 bits
// per pixel the bytes are B, G, R, padding (AV_PIX_FMT_BGR0: the fourth byte
// is not alpha on X11); IsBGR0 says whether that layout holds.
//
// Frames can also be grabbed straight into shared frames of their own
// (NewSharedFrame): more segments the server has attached, so that a frame
// handed on to an encoder needs no copy out of the one reused image.
//
// Thread contract: used by one thread at a time, the one that uses the
// display. Grab blocks on one round trip to the server (two or three when the
// rectangle reaches outside the screen). The pixels stay valid until the next
// Grab or Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/PlatformResult.h"
#include "platform/ScreenSource.h"
#include "platform/x11/X11Display.h"

struct TX11ShmImage;
struct TX11SharedSegments;

// A frame's worth of memory that the X server can write into directly. It
// belongs to its holder, may be destroyed on any thread and outlive its
// grabber: the grabber's Close detaches it from the server, and its memory
// stays valid until it is destroyed. The segment has a row's worth of room
// before and after the frame, so that a rectangle cut at the screen's left
// or right edge can still be grabbed in one piece, shifted.
class TX11SharedFrame : public TScreenFrame {
public:
  ~TX11SharedFrame() override;
  TX11SharedFrame(const TX11SharedFrame&) = delete;
  TX11SharedFrame& operator=(const TX11SharedFrame&) = delete;

  uint8_t* Data() const override { return FData; }
  size_t Size() const { return FSize; }

private:
  friend class TX11ScreenGrabber;
  TX11SharedFrame(std::shared_ptr<TX11SharedSegments> ASegments, uint8_t* ASegment, uint8_t* AData, size_t ASize);

  std::shared_ptr<TX11SharedSegments> FSegments;
  uint8_t* FSegment;  // where the segment is mapped
  uint8_t* FData;
  size_t FSize;
};

// Shared segments the grabbers of this process have attached (for
// diagnostics: one per open grabber, two while it grabs across the edge).
int X11SharedSegments();

class TX11ScreenGrabber {
public:
  // ADisplay is borrowed and must outlive the grabber.
  explicit TX11ScreenGrabber(TX11Display& ADisplay);
  ~TX11ScreenGrabber();
  TX11ScreenGrabber(const TX11ScreenGrabber&) = delete;
  TX11ScreenGrabber& operator=(const TX11ScreenGrabber&) = delete;

  // Prepares grabs of AWidth x AHeight pixels: the shared segment is created
  // and attached here, once. psUnsupported without MIT-SHM; psFailed when the
  // server cannot attach the segment (a remote display) or memory is short.
  TPlatformResult Open(int AWidth, int AHeight);
  void Close();
  bool IsOpen() const { return FImage != nullptr; }

  // Copies the rectangle of the opened size whose top-left corner is at
  // (ALeft, ATop) of the virtual screen. Parts outside the screen come out
  // black (zero bytes) and LastGrabClipped says so; a rectangle wholly
  // outside is all black. The screen's size is read again when it changed.
  TPlatformResult Grab(int ALeft, int ATop);
  // The same, delivered into ADest (Height rows, Stride bytes apart) with
  // one copy, also for a rectangle that reaches outside the screen (only the
  // parts outside are cleared then). Pixels() is not this frame afterwards.
  // ADest the data of one of this grabber's shared frames: the server
  // writes into it directly, without a copy (unless the frame is wider than
  // the screen).
  TPlatformResult GrabInto(int ALeft, int ATop, uint8_t* ADest);
  // A new shared frame of FrameBytes() plus APadding bytes, attached to the
  // server; nullptr with the reason in AResult when the server or the
  // system's limits refuse another segment.
  std::unique_ptr<TX11SharedFrame> NewSharedFrame(size_t APadding, TPlatformResult& AResult);
  bool LastGrabClipped() const { return FClipped; }

  const uint8_t* Pixels() const;
  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Stride() const { return FStride; }
  int Depth() const { return FDepth; }
  int BitsPerPixel() const { return FBitsPerPixel; }
  // Stride x Height: the bytes of one frame.
  size_t FrameBytes() const { return static_cast<size_t>(FStride) * static_cast<size_t>(FHeight); }
  bool IsBGR0() const { return FIsBGR0; }

private:
  TPlatformResult RefreshScreen();
  // Grabs the rectangle into the shared image; AInside tells whether it lay
  // wholly on the screen (else nothing was grabbed).
  TPlatformResult GrabInside(int ALeft, int ATop, bool& AInside);
  // Grabs the part on the screen into AFrame, clearing the rest.
  TPlatformResult GrabClipped(int ALeft, int ATop, uint8_t* AFrame);
  // Grabs into the shared frame whose data is AFrame, in segment
  // ASegment mapped at ASegmentBase; AGrabbed false when the rectangle
  // cannot be grabbed that way (the copying path takes it then).
  TPlatformResult GrabShared(int ALeft, int ATop, uint8_t* AFrame, unsigned long ASegment, uint8_t* ASegmentBase,
                             bool& AGrabbed);
  // The room before and after a shared frame's data.
  size_t SharedRoom() const;

  TX11Display& FDisplay;
  std::unique_ptr<TX11ShmImage> FImage;
  // A second segment for the visible part of a rectangle that reaches
  // outside the screen: the server writes rows of its own width.
  std::unique_ptr<TX11ShmImage> FClipImage;
  // The shared frames made since Open, shared with the frames themselves.
  std::shared_ptr<TX11SharedSegments> FShared;
  TScreenRect FScreen;
  int FWidth = 0;
  int FHeight = 0;
  int FStride = 0;
  int FDepth = 0;
  int FBitsPerPixel = 0;
  bool FIsBGR0 = false;
  bool FClipped = false;
};
