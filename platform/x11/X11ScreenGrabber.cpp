#include "platform/x11/X11ScreenGrabber.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/MemoryPages.h"

namespace {

std::atomic<int> GSharedSegments{0};

// Creates a System V segment of ABytes, maps it here and has the server
// attach it. The segment is marked for removal at once: it disappears when
// the last of the two sides detaches, even if this process dies.
TPlatformResult AttachSegment(TX11Display& ADisplay, size_t ABytes, XShmSegmentInfo& AInfo) {
  AInfo.shmid = shmget(IPC_PRIVATE, ABytes, IPC_CREAT | 0600);
  if (AInfo.shmid < 0) {
    const int error = errno;
    return TPlatformResult::Failure(
        psFailed, "Cannot create a shared memory segment of " + std::to_string(ABytes) + " bytes: " + strerror(error),
        error);
  }
  AInfo.shmaddr = static_cast<char*>(shmat(AInfo.shmid, nullptr, 0));
  const int attachError = errno;
  if (AInfo.shmaddr == reinterpret_cast<char*>(-1)) {
    AInfo.shmaddr = nullptr;
    shmctl(AInfo.shmid, IPC_RMID, nullptr);
    return TPlatformResult::Failure(
        psFailed, std::string("Cannot map the shared memory segment: ") + strerror(attachError), attachError);
  }
  AInfo.readOnly = False;
  TX11ErrorTrap trap(ADisplay);
  const bool sent = XShmAttach(ADisplay.Handle(), &AInfo);
  TPlatformResult attached = trap.Check("XShmAttach");
  shmctl(AInfo.shmid, IPC_RMID, nullptr);
  if (!sent || !attached) {
    if (attached) attached = TPlatformResult::Failure(psFailed, "XShmAttach failed.");
    attached.Text += " The X server cannot share memory with this process (is the display remote?)";
    shmdt(AInfo.shmaddr);
    AInfo.shmaddr = nullptr;
    return attached;
  }
  GSharedSegments.fetch_add(1);
  return TPlatformResult::Succeeded();
}

// An XImage header over shared memory the caller owns; the pixels are not
// the header's to free.
struct TImageHeaderCloser {
  void operator()(XImage* AImage) const {
    AImage->data = nullptr;
    XDestroyImage(AImage);
  }
};
using TImageHeader = std::unique_ptr<XImage, TImageHeaderCloser>;

// Clears what lies off the screen in a frame of AHeight rows, AStride bytes
// apart, whose rows AFirstRow to ALastRow (excluded) hold the screen's
// pixels in bytes ABefore to AAfter (excluded): the rows above and below,
// and the ends of the rows in between (padding included).
void ClearOffScreen(uint8_t* AFrame, size_t AStride, size_t AHeight, size_t AFirstRow, size_t ALastRow, size_t ABefore,
                    size_t AAfter) {
  std::memset(AFrame, 0, AFirstRow * AStride);
  std::memset(AFrame + ALastRow * AStride, 0, (AHeight - ALastRow) * AStride);
  if (ABefore == 0 && AAfter == AStride) return;
  for (size_t row = AFirstRow; row < ALastRow; ++row) {
    uint8_t* line = AFrame + row * AStride;
    std::memset(line, 0, ABefore);
    std::memset(line + AAfter, 0, AStride - AAfter);
  }
}

}  // namespace

// The shared frames of one opening of a grabber: the server's segment of
// each live frame by the frame's address, and every segment the server still
// has attached (detached by the grabber's Close, on the display's thread).
struct TX11SharedSegments {
  struct TEntry {
    ShmSeg Segment;
    uint8_t* Base;
  };
  std::mutex Lock;
  std::map<const uint8_t*, TEntry> Live;
  std::vector<ShmSeg> Attached;
};

TX11SharedFrame::TX11SharedFrame(std::shared_ptr<TX11SharedSegments> ASegments, uint8_t* ASegment, uint8_t* AData,
                                 size_t ASize)
    : FSegments(std::move(ASegments)), FSegment(ASegment), FData(AData), FSize(ASize) {}

TX11SharedFrame::~TX11SharedFrame() {
  {
    std::lock_guard<std::mutex> guard(FSegments->Lock);
    FSegments->Live.erase(FData);
  }
  shmdt(FSegment);
}

int X11SharedSegments() { return GSharedSegments.load(); }

// An XImage whose pixels live in a System V shared segment that the server
// has attached as well.
struct TX11ShmImage {
  TX11Display* FDisplay = nullptr;
  XImage* FImage = nullptr;
  XShmSegmentInfo FInfo{};
  bool FAttached = false;

  ~TX11ShmImage() {
    if (FAttached) GSharedSegments.fetch_sub(1);
    if (FAttached && !FDisplay->Lost()) {
      XShmDetach(FDisplay->Handle(), &FInfo);
      // The server must let go of the segment before it disappears.
      XSync(FDisplay->Handle(), False);
    }
    if (FInfo.shmaddr && FInfo.shmaddr != reinterpret_cast<char*>(-1)) shmdt(FInfo.shmaddr);
    if (FImage) {
      FImage->data = nullptr;  // the segment's, not Xlib's to free
      XDestroyImage(FImage);
    }
  }

  static TPlatformResult Create(TX11Display& ADisplay, int AWidth, int AHeight, std::unique_ptr<TX11ShmImage>& AImage) {
    Display* d = ADisplay.Handle();
    auto image = std::make_unique<TX11ShmImage>();
    image->FDisplay = &ADisplay;
    image->FInfo.shmid = -1;
    image->FImage =
        XShmCreateImage(d, DefaultVisual(d, ADisplay.Screen()), static_cast<unsigned>(ADisplay.Depth()), ZPixmap,
                        nullptr, &image->FInfo, static_cast<unsigned>(AWidth), static_cast<unsigned>(AHeight));
    if (!image->FImage) return TPlatformResult::Failure(psFailed, "XShmCreateImage failed.");
    const size_t bytes = static_cast<size_t>(image->FImage->bytes_per_line) * static_cast<size_t>(AHeight);
    if (TPlatformResult attached = AttachSegment(ADisplay, bytes, image->FInfo); !attached) return attached;
    image->FImage->data = image->FInfo.shmaddr;
    image->FAttached = true;
    AImage = std::move(image);
    return TPlatformResult::Succeeded();
  }
};

TX11ScreenGrabber::TX11ScreenGrabber(TX11Display& ADisplay) : FDisplay(ADisplay) {}

TX11ScreenGrabber::~TX11ScreenGrabber() { Close(); }

void TX11ScreenGrabber::Close() {
  if (FShared) {
    // Frames still held elsewhere keep their memory; the server lets go.
    std::vector<ShmSeg> attached;
    {
      std::lock_guard<std::mutex> guard(FShared->Lock);
      attached.swap(FShared->Attached);
    }
    if (!attached.empty() && !FDisplay.Lost()) {
      for (ShmSeg segment : attached) {
        XShmSegmentInfo info{};
        info.shmseg = segment;
        XShmDetach(FDisplay.Handle(), &info);
      }
      XSync(FDisplay.Handle(), False);
    }
    GSharedSegments.fetch_sub(static_cast<int>(attached.size()));
    FShared.reset();
  }
  FClipImage.reset();
  FImage.reset();
  FWidth = FHeight = FStride = FDepth = FBitsPerPixel = 0;
  FIsBGR0 = FClipped = false;
}

const uint8_t* TX11ScreenGrabber::Pixels() const {
  return FImage ? reinterpret_cast<const uint8_t*>(FImage->FImage->data) : nullptr;
}

TPlatformResult TX11ScreenGrabber::Open(int AWidth, int AHeight) {
  Close();
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  if (AWidth < 1 || AHeight < 1)
    return TPlatformResult::Failure(
        psFailed, "Invalid capture size " + std::to_string(AWidth) + "x" + std::to_string(AHeight) + ".");
  if (!XShmQueryExtension(FDisplay.Handle()))
    return TPlatformResult::Failure(psUnsupported, "The X server has no MIT-SHM extension: cannot grab the screen.");
  if (TPlatformResult screen = RefreshScreen(); !screen) return screen;
  if (TPlatformResult created = TX11ShmImage::Create(FDisplay, AWidth, AHeight, FImage); !created) return created;
  FShared = std::make_shared<TX11SharedSegments>();

  const XImage* image = FImage->FImage;
  FWidth = AWidth;
  FHeight = AHeight;
  FStride = image->bytes_per_line;
  FDepth = image->depth;
  FBitsPerPixel = image->bits_per_pixel;
  FIsBGR0 = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
            image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  return TPlatformResult::Succeeded();
}

TPlatformResult TX11ScreenGrabber::RefreshScreen() {
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  TX11ErrorTrap trap(FDisplay);
  if (!XGetGeometry(FDisplay.Handle(), FDisplay.Root(), &root, &x, &y, &width, &height, &border, &depth))
    return trap.Failure("Cannot read the size of the screen");
  FScreen = {0, 0, static_cast<int>(width), static_cast<int>(height)};
  return TPlatformResult::Succeeded();
}

TPlatformResult TX11ScreenGrabber::GrabInside(int ALeft, int ATop, bool& AInside) {
  AInside = false;
  if (!FImage) return TPlatformResult::Failure(psFailed, "The screen grabber is not open.");
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  const TScreenRect rect{ALeft, ATop, FWidth, FHeight};
  auto inside = [&] {
    return rect.Left >= 0 && rect.Top >= 0 && rect.Right() <= FScreen.Width && rect.Bottom() <= FScreen.Height;
  };
  if (inside()) {
    TX11ErrorTrap trap(FDisplay);
    if (XShmGetImage(FDisplay.Handle(), FDisplay.Root(), FImage->FImage, ALeft, ATop, AllPlanes)) {
      FClipped = false;
      AInside = true;
      return TPlatformResult::Succeeded();
    }
    // BadMatch: the rectangle no longer fits, the screen shrank.
    if (trap.ErrorCode() != BadMatch) return trap.Failure("XShmGetImage");
  }
  // Outside the known screen, or the screen changed: look again.
  if (TPlatformResult screen = RefreshScreen(); !screen) return screen;
  if (inside()) {
    TX11ErrorTrap trap(FDisplay);
    if (!XShmGetImage(FDisplay.Handle(), FDisplay.Root(), FImage->FImage, ALeft, ATop, AllPlanes))
      return trap.Failure("XShmGetImage");
    FClipped = false;
    AInside = true;
  }
  return TPlatformResult::Succeeded();
}

TPlatformResult TX11ScreenGrabber::Grab(int ALeft, int ATop) {
  bool inside = false;
  TPlatformResult grabbed = GrabInside(ALeft, ATop, inside);
  if (!grabbed || inside) return grabbed;
  return GrabClipped(ALeft, ATop, reinterpret_cast<uint8_t*>(FImage->FImage->data));
}

size_t TX11ScreenGrabber::SharedRoom() const {
  // A whole row, kept to 64 bytes so that the frame stays aligned as the
  // encoders like it.
  return (static_cast<size_t>(FStride) + 63) / 64 * 64;
}

std::unique_ptr<TX11SharedFrame> TX11ScreenGrabber::NewSharedFrame(size_t APadding, TPlatformResult& AResult) {
  if (!FImage || !FShared) {
    AResult = TPlatformResult::Failure(psFailed, "The screen grabber is not open.");
    return nullptr;
  }
  if (AResult = FDisplay.Usable(); !AResult) return nullptr;
  const size_t room = SharedRoom();
  XShmSegmentInfo info{};
  if (AResult = AttachSegment(FDisplay, room + FrameBytes() + std::max(room, APadding), info); !AResult) return nullptr;
  auto* base = reinterpret_cast<uint8_t*>(info.shmaddr);
  uint8_t* data = base + room;
  // Frames are grabbed into it from now on: its pages are made at once.
  MakePages(data, FrameBytes() + APadding);
  {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    FShared->Attached.push_back(info.shmseg);
    FShared->Live[data] = {info.shmseg, base};
  }
  return std::unique_ptr<TX11SharedFrame>(new TX11SharedFrame(FShared, base, data, FrameBytes() + APadding));
}

TPlatformResult TX11ScreenGrabber::GrabShared(int ALeft, int ATop, uint8_t* AFrame, unsigned long ASegment,
                                              uint8_t* ASegmentBase, bool& AGrabbed) {
  AGrabbed = false;
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  // As for the one image: a rectangle not wholly on the known screen makes
  // the grabber look at the screen's size again.
  if (ALeft < 0 || ATop < 0 || ALeft + FWidth > FScreen.Width || ATop + FHeight > FScreen.Height) {
    if (TPlatformResult screen = RefreshScreen(); !screen) return screen;
  }
  if (FWidth > FScreen.Width || FBitsPerPixel % 8 != 0) return TPlatformResult::Succeeded();
  const int top = std::max(ATop, 0), bottom = std::min(ATop + FHeight, FScreen.Height);
  if (bottom <= top || ALeft >= FScreen.Width || ALeft + FWidth <= 0) return TPlatformResult::Succeeded();
  // A rectangle cut at the left or right edge is grabbed as the rectangle
  // of the frame's width that lies on the screen, shifted by as many pixels
  // into the room around the frame; what does not belong to the frame is
  // cleared afterwards.
  const int grabLeft = std::clamp(ALeft, 0, FScreen.Width - FWidth);
  const ptrdiff_t pixelBytes = FBitsPerPixel / 8;
  const ptrdiff_t shiftBytes = static_cast<ptrdiff_t>(ALeft - grabLeft) * pixelBytes;
  if (static_cast<size_t>(shiftBytes < 0 ? -shiftBytes : shiftBytes) > SharedRoom())
    return TPlatformResult::Succeeded();

  Display* d = FDisplay.Handle();
  const size_t stride = static_cast<size_t>(FStride);
  const size_t firstRow = static_cast<size_t>(top - ATop), lastRow = static_cast<size_t>(bottom - ATop);
  // The server writes at the header's offset into the segment.
  XShmSegmentInfo info{};
  info.shmseg = ASegment;
  info.shmaddr = reinterpret_cast<char*>(ASegmentBase);
  info.readOnly = False;
  TImageHeader part(XShmCreateImage(d, DefaultVisual(d, FDisplay.Screen()), static_cast<unsigned>(FDepth), ZPixmap,
                                    reinterpret_cast<char*>(AFrame + firstRow * stride) - shiftBytes, &info,
                                    static_cast<unsigned>(FWidth), static_cast<unsigned>(bottom - top)));
  if (!part) return TPlatformResult::Failure(psFailed, "XShmCreateImage failed.");
  if (part->bytes_per_line != FStride) return TPlatformResult::Succeeded();
  TX11ErrorTrap trap(FDisplay);
  if (!XShmGetImage(d, FDisplay.Root(), part.get(), grabLeft, top, AllPlanes)) {
    // BadMatch: the screen shrank since it was read; the copying path
    // reads it again.
    if (trap.ErrorCode() == BadMatch) return RefreshScreen();
    return trap.Failure("XShmGetImage");
  }
  ClearOffScreen(AFrame, stride, static_cast<size_t>(FHeight), firstRow, lastRow,
                 static_cast<size_t>(std::max(0, -ALeft)) * static_cast<size_t>(pixelBytes),
                 static_cast<size_t>(std::min(FWidth, FScreen.Width - ALeft)) * static_cast<size_t>(pixelBytes));
  FClipped = firstRow != 0 || lastRow != static_cast<size_t>(FHeight) || ALeft != grabLeft;
  AGrabbed = true;
  return TPlatformResult::Succeeded();
}

TPlatformResult TX11ScreenGrabber::GrabInto(int ALeft, int ATop, uint8_t* ADest) {
  TX11SharedSegments::TEntry shared{0, nullptr};
  if (FShared) {
    std::lock_guard<std::mutex> guard(FShared->Lock);
    if (auto found = FShared->Live.find(ADest); found != FShared->Live.end()) shared = found->second;
  }
  if (shared.Base) {
    bool grabbed = false;
    TPlatformResult result = GrabShared(ALeft, ATop, ADest, shared.Segment, shared.Base, grabbed);
    if (!result || grabbed) return result;
  }
  bool inside = false;
  TPlatformResult grabbed = GrabInside(ALeft, ATop, inside);
  if (!grabbed) return grabbed;
  if (!inside) return GrabClipped(ALeft, ATop, ADest);
  std::memcpy(ADest, FImage->FImage->data, FrameBytes());
  return grabbed;
}

TPlatformResult TX11ScreenGrabber::GrabClipped(int ALeft, int ATop, uint8_t* AFrame) {
  if (FBitsPerPixel % 8 != 0)
    return TPlatformResult::Failure(psUnsupported, "Cannot grab a rectangle outside the screen at " +
                                                       std::to_string(FBitsPerPixel) + " bits per pixel.");
  FClipped = true;
  const int left = std::max(ALeft, 0), top = std::max(ATop, 0);
  const int right = std::min(ALeft + FWidth, FScreen.Width), bottom = std::min(ATop + FHeight, FScreen.Height);
  if (right <= left || bottom <= top) {
    std::memset(AFrame, 0, FrameBytes());
    return TPlatformResult::Succeeded();
  }

  if (!FClipImage) {
    if (TPlatformResult created = TX11ShmImage::Create(FDisplay, FWidth, FHeight, FClipImage); !created) return created;
  }
  Display* d = FDisplay.Handle();
  // A header for the visible part over the second segment; only the header
  // is made per grab (no round trip), the segment stays attached.
  XImage* part = XShmCreateImage(d, DefaultVisual(d, FDisplay.Screen()), static_cast<unsigned>(FDepth), ZPixmap,
                                 FClipImage->FInfo.shmaddr, &FClipImage->FInfo, static_cast<unsigned>(right - left),
                                 static_cast<unsigned>(bottom - top));
  if (!part) return TPlatformResult::Failure(psFailed, "XShmCreateImage failed.");
  TX11ErrorTrap trap(FDisplay);
  const bool grabbed = XShmGetImage(d, FDisplay.Root(), part, left, top, AllPlanes);
  TPlatformResult result = grabbed ? TPlatformResult::Succeeded() : trap.Failure("XShmGetImage");
  if (grabbed) {
    // Each byte of the frame is written once: the visible part is copied,
    // only what lies outside the screen is cleared.
    const size_t stride = static_cast<size_t>(FStride);
    const size_t pixelBytes = static_cast<size_t>(FBitsPerPixel / 8);
    const size_t before = static_cast<size_t>(left - ALeft) * pixelBytes;
    const size_t visible = static_cast<size_t>(right - left) * pixelBytes;
    const size_t firstRow = static_cast<size_t>(top - ATop), lastRow = static_cast<size_t>(bottom - ATop);
    for (size_t row = firstRow; row < lastRow; ++row)
      std::memcpy(AFrame + row * stride + before,
                  part->data + (row - firstRow) * static_cast<size_t>(part->bytes_per_line), visible);
    ClearOffScreen(AFrame, stride, static_cast<size_t>(FHeight), firstRow, lastRow, before, before + visible);
  }
  part->data = nullptr;
  XDestroyImage(part);
  return result;
}
