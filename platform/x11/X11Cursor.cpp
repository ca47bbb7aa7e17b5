/*
 * Reads the server's current cursor into a record that the caller keeps between calls. Whether
 * XFIXES is there is asked once and remembered; a read then fetches the whole image, but copies
 * its pixels only when the record does not hold them yet.
 */
#include "platform/x11/X11Cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <memory>

namespace {

struct TXFreeDeleter {
  void operator()(void* APointer) const { XFree(APointer); }
};

}  // namespace

TPlatformResult TX11CursorReader::Read(TCursorImage& ACursor) {
  if (TPlatformResult usable = FDisplay.Usable(); !usable) return usable;
  Display* d = FDisplay.Handle();
  if (FHasXFixes == 0) {
    int event = 0, error = 0, major = 0, minor = 0;
    // The client must announce its version before using the extension.
    FHasXFixes =
        XFixesQueryExtension(d, &event, &error) && XFixesQueryVersion(d, &major, &minor) && major >= 1 ? 1 : -1;
  }
  if (FHasXFixes < 0)
    return TPlatformResult::Failure(psUnsupported, "The X server has no XFIXES extension: cannot read the cursor.");

  // Set before the request, so that a null image can be reported with the server's own error.
  TX11ErrorTrap trap(FDisplay);
  std::unique_ptr<XFixesCursorImage, TXFreeDeleter> image(XFixesGetCursorImage(d));
  if (!image) return trap.Failure("XFixesGetCursorImage");

  ACursor.X = image->x;
  ACursor.Y = image->y;
  ACursor.XHot = image->xhot;
  ACursor.YHot = image->yhot;
  const size_t count = static_cast<size_t>(image->width) * image->height;
  // The size tests back up the serial: a record with a matching serial but no pixels, 0 against
  // 576 for a 24x24 cursor, is still filled.
  if (ACursor.Serial != image->cursor_serial || ACursor.Width != image->width || ACursor.Height != image->height ||
      ACursor.Pixels.size() != count) {
    ACursor.Width = image->width;
    ACursor.Height = image->height;
    ACursor.Serial = image->cursor_serial;
    // Xlib hands each 32-bit pixel in an unsigned long (64 bits here).
    ACursor.Pixels.resize(count);
    for (size_t i = 0; i < count; ++i) ACursor.Pixels[i] = static_cast<uint32_t>(image->pixels[i]);
  }
  return TPlatformResult::Succeeded();
}
