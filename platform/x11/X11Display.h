// A connection to the X server, and the trap that turns X errors into
// results.
//
// Xlib's default handlers end the process: on the first protocol error (a
// key grabbed by another program, a window that was just destroyed) and
// when the server goes away. The first TX11Display installs process-wide
// handlers instead. A protocol error goes to the innermost TX11ErrorTrap of
// its connection on the thread that reads the reply; errors nobody trapped
// are counted and ignored. The loss of a connection that TX11Display opened
// marks it Lost() and every later call on it reports psClosed; the loss of
// any other connection (a toolkit's) goes to the handler that was installed
// before. A toolkit that installs its handlers afterwards replaces these.
//
// Thread contract: a connection is used by one thread at a time (it may be
// opened on one thread and handed to another). Lost() may be read from any
// thread. Xlib leaves a lost connection locked by the thread that met the
// loss; the platform's calls unlock it again on that thread right after the
// failing request, so that another thread can still close it. The headers of platform/ include no Xlib header, so the
// capture device and the Qt application never see Xlib's macros.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/PlatformResult.h"

struct _XDisplay;
typedef struct _XDisplay Display;  // as Xlib declares it

// An X11 window (or other resource) id: Xlib's XID.
using TX11Id = unsigned long;

class TX11Display {
public:
  TX11Display() = default;
  // Borrows a connection opened elsewhere (the toolkit's); it is never closed
  // here and its connection-loss handling is left to its owner.
  explicit TX11Display(Display* ABorrowed);
  ~TX11Display();
  TX11Display(const TX11Display&) = delete;
  TX11Display& operator=(const TX11Display&) = delete;

  // Connects to ADisplayName, or to $DISPLAY when it is empty. A lost
  // connection no longer ends the process: it sets Lost() instead.
  TPlatformResult Open(const std::string& ADisplayName = std::string());
  // Closes an owned connection (the server frees what it created).
  void Close();

  bool IsOpen() const { return FDisplay != nullptr; }
  Display* Handle() const { return FDisplay; }
  // The default screen's root window: the whole virtual screen.
  TX11Id Root() const;
  int Screen() const;
  // The default visual's depth.
  int Depth() const;
  // The connection broke (the server went away); nothing more reaches it.
  bool Lost() const { return FLost.load(); }
  // For waiting on events with poll() or a socket notifier.
  int ConnectionFd() const;
  // The pixel value of the colour 0xRRGGBB in the default visual.
  unsigned long PixelOf(uint32_t ARGB) const;

  // Sends what is buffered; Sync also waits until the server handled it.
  void Flush();
  void Sync();

  // Result for a call on a connection that is not open or was lost; Ok when usable.
  TPlatformResult Usable() const;

  // On the thread that met the connection's loss: releases the lock Xlib
  // keeps for it (no-op elsewhere, and when nothing was lost). The
  // platform's operations call it after their requests.
  void ReleaseAfterLoss();

private:
  static void OnConnectionLost(Display* ADisplay, void* AUserData);

  Display* FDisplay = nullptr;
  bool FOwned = false;
  std::atomic<bool> FLost{false};
  // Set (after FLossThread) while Xlib's lock taken at the loss is held.
  std::atomic<bool> FLockedAfterLoss{false};
  std::thread::id FLossThread;
};

// Catches the X errors of one connection while it exists. Traps nest; an
// error goes to the innermost trap of its connection on the current thread.
class TX11ErrorTrap {
public:
  explicit TX11ErrorTrap(TX11Display& ADisplay);
  ~TX11ErrorTrap();
  TX11ErrorTrap(const TX11ErrorTrap&) = delete;
  TX11ErrorTrap& operator=(const TX11ErrorTrap&) = delete;

  // Waits until the server handled every request sent so far, then reports
  // the first error caught, as "AWhat: <X error text>". BadAccess gives
  // psBusy, BadWindow and BadDrawable psNotFound, a lost connection psClosed.
  TPlatformResult Check(const std::string& AWhat);
  // The same without waiting: for requests whose reply was already read.
  TPlatformResult Result(const std::string& AWhat) const;
  // For a call that reported failure: the error caught, or a plain
  // "AWhat." failure when the server sent none.
  TPlatformResult Failure(const std::string& AWhat) const;
  // The X error code of the first error caught (0 = none yet).
  int ErrorCode() const { return FErrorCode; }
  // Forgets the error caught so far.
  void Clear() { FErrorCode = 0; }

private:
  friend struct TX11ErrorDispatch;

  TX11Display& FDisplay;
  TX11ErrorTrap* FPrevious = nullptr;
  int FErrorCode = 0;
  int FRequestCode = 0;
  int FMinorCode = 0;
};

// Connections opened by TX11Display and not closed yet (for diagnostics:
// what the process holds of the X server).
int X11OpenConnections();

// X errors that arrived while no trap of their connection was set (counted,
// otherwise ignored).
uint64_t X11UntrappedErrors();
