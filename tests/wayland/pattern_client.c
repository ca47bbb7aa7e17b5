/*
 * tamblor-wl-pattern: a full-screen Wayland client with known content, so that
 * tests can check the frames a screen recorder takes from a Wayland desktop.
 *
 * It asks the compositor for full screen and draws at the size it is given
 * (1280x720 on scripts/wayland-desktop-start's desktop). Colours are 0xRRGGBB;
 * the buffers are XRGB8888, which a PipeWire screen cast delivers as BGRx.
 *
 * Frame n is shown from n / FPS seconds after the first frame on (the first
 * frame is frame 0). A frame the client falls behind on (no free buffer, a
 * busy machine) is skipped rather than shown late, so the picture on the
 * screen is always the one due at that moment, give or take a frame.
 *
 * --mode pattern (the default):
 *   - four quadrants: top left red FF0000, top right green 00FF00, bottom left
 *     blue 0000FF, bottom right white FFFFFF (the left and top halves take the
 *     odd pixel of an odd size);
 *   - a black square of SIZE px (--size, default 64) whose top edge is at
 *     (H - SIZE) / 2 and whose left edge is at (n * STEP) mod (W - SIZE + 1)
 *     (--step, default 8 px a frame);
 *   - the frame number n in the top left corner: 16 cells of 32x32 px in a
 *     row from x = 0, y = 0, bit 15 first (leftmost), white for 1, black for 0
 *     (n modulo 65536);
 *   - after the first frame, each frame tells the compositor that only the
 *     counter and the square's band (the rows of the square, the whole
 *     width) changed, as an application redrawing a part of its window does.
 * --mode flash:
 *   the whole surface in one colour that changes every frame, the colour
 *   n mod 8 of: black 000000, white FFFFFF, red FF0000, green 00FF00,
 *   blue 0000FF, yellow FFFF00, cyan 00FFFF, magenta FF00FF (every pixel
 *   changes every frame: for benchmarks).
 *
 * --fps F          frames a second, 1 to 240 (default 60)
 * --static-after S stop changing after S seconds: the last frame shown
 *                  before then stays on the screen
 * --duration S     exit after S seconds (default: run until SIGTERM/SIGINT)
 *
 * Prints "ready WxH" once the first frame is on the screen, "resized WxH"
 * when the compositor gave it another size later, and at exit
 * "frames SHOWN last N skipped K". Exit status 0, 1 when the compositor is
 * missing something or goes away, 2 on bad usage.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

enum { kBufferCount = 3, kCounterBits = 16, kCounterCell = 32 };

typedef struct {
  struct wl_buffer* Buffer;
  uint32_t* Pixels;
  size_t Bytes;
  bool Busy;  // attached and not yet released by the compositor
} TBuffer;

typedef struct {
  bool Flash;
  double Fps;
  double StaticAfter;  // seconds, < 0: never
  double Duration;     // seconds, < 0: until stopped
  int Step;
  int Size;
} TOptions;

typedef struct {
  struct wl_display* Display;
  struct wl_compositor* Compositor;
  struct wl_shm* Shm;
  struct xdg_wm_base* WmBase;
  struct wl_surface* Surface;
  struct xdg_surface* XdgSurface;
  struct xdg_toplevel* Toplevel;
  int Width, Height;              // asked for by the last configure
  int BufferWidth, BufferHeight;  // of the buffers in Buffers
  bool Configured;
  bool Closed;
  TBuffer Buffers[kBufferCount];
  uint32_t* Background;  // the quadrants, copied under each pattern frame
  bool DamageAll;        // the next frame is new everywhere (new buffers)
} TClient;

static volatile sig_atomic_t stopRequested = 0;

static void OnSignal(int ASignal) {
  (void)ASignal;
  stopRequested = 1;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void OnBufferRelease(void* AData, struct wl_buffer* ABuffer) {
  (void)ABuffer;
  ((TBuffer*)AData)->Busy = false;
}
static const struct wl_buffer_listener kBufferListener = {OnBufferRelease};

static void OnPing(void* AData, struct xdg_wm_base* AWmBase, uint32_t ASerial) {
  (void)AData;
  xdg_wm_base_pong(AWmBase, ASerial);
}
static const struct xdg_wm_base_listener kWmBaseListener = {OnPing};

static void OnSurfaceConfigure(void* AData, struct xdg_surface* AXdgSurface, uint32_t ASerial) {
  xdg_surface_ack_configure(AXdgSurface, ASerial);
  ((TClient*)AData)->Configured = true;
}
static const struct xdg_surface_listener kXdgSurfaceListener = {OnSurfaceConfigure};

static void OnToplevelConfigure(void* AData, struct xdg_toplevel* AToplevel, int32_t AWidth, int32_t AHeight,
                                struct wl_array* AStates) {
  (void)AToplevel;
  (void)AStates;
  TClient* client = AData;
  // 0 leaves the size to the client; a compositor that gives no size gets the
  // test desktop's.
  client->Width = AWidth > 0 ? AWidth : 1280;
  client->Height = AHeight > 0 ? AHeight : 720;
}
static void OnToplevelClose(void* AData, struct xdg_toplevel* AToplevel) {
  (void)AToplevel;
  ((TClient*)AData)->Closed = true;
}
static const struct xdg_toplevel_listener kToplevelListener = {.configure = OnToplevelConfigure,
                                                               .close = OnToplevelClose};

static void OnGlobal(void* AData, struct wl_registry* ARegistry, uint32_t AName, const char* AInterface,
                     uint32_t AVersion) {
  TClient* client = AData;
  if (strcmp(AInterface, wl_compositor_interface.name) == 0 && AVersion >= 4) {
    client->Compositor = wl_registry_bind(ARegistry, AName, &wl_compositor_interface, 4);
  } else if (strcmp(AInterface, wl_shm_interface.name) == 0) {
    client->Shm = wl_registry_bind(ARegistry, AName, &wl_shm_interface, 1);
  } else if (strcmp(AInterface, xdg_wm_base_interface.name) == 0) {
    client->WmBase = wl_registry_bind(ARegistry, AName, &xdg_wm_base_interface, 1);
    xdg_wm_base_add_listener(client->WmBase, &kWmBaseListener, client);
  }
}
static void OnGlobalRemove(void* AData, struct wl_registry* ARegistry, uint32_t AName) {
  (void)AData;
  (void)ARegistry;
  (void)AName;
}
static const struct wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

static void FreeBuffers(TClient* AClient) {
  for (int i = 0; i < kBufferCount; ++i) {
    TBuffer* b = &AClient->Buffers[i];
    if (b->Buffer) wl_buffer_destroy(b->Buffer);
    if (b->Pixels) munmap(b->Pixels, b->Bytes);
    *b = (TBuffer){0};
  }
  free(AClient->Background);
  AClient->Background = NULL;
}

static void FillRect(uint32_t* APixels, int AWidth, int AHeight, int AX, int AY, int AW, int AH, uint32_t AColour) {
  for (int row = AY < 0 ? 0 : AY; row < AY + AH && row < AHeight; ++row) {
    for (int col = AX < 0 ? 0 : AX; col < AX + AW && col < AWidth; ++col) APixels[(size_t)row * AWidth + col] = AColour;
  }
}

// Makes the buffers for the configured size; buffers still held by the
// compositor are destroyed all the same (wl_buffer_destroy is allowed then).
static bool MakeBuffers(TClient* AClient) {
  FreeBuffers(AClient);
  const int width = AClient->Width, height = AClient->Height;
  const size_t bytes = (size_t)width * height * 4;
  for (int i = 0; i < kBufferCount; ++i) {
    int fd = memfd_create("tamblor-wl-pattern", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0) {
      perror("tamblor-wl-pattern: shared memory");
      if (fd >= 0) close(fd);
      return false;
    }
    void* pixels = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) {
      perror("tamblor-wl-pattern: mmap");
      close(fd);
      return false;
    }
    struct wl_shm_pool* pool = wl_shm_create_pool(AClient->Shm, fd, (int32_t)bytes);
    TBuffer* b = &AClient->Buffers[i];
    b->Buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    b->Pixels = pixels;
    b->Bytes = bytes;
    wl_buffer_add_listener(b->Buffer, &kBufferListener, b);
  }
  AClient->Background = malloc(bytes);
  if (!AClient->Background) return false;
  const int left = (width + 1) / 2, top = (height + 1) / 2;
  FillRect(AClient->Background, width, height, 0, 0, left, top, 0xFF0000);
  FillRect(AClient->Background, width, height, left, 0, width - left, top, 0x00FF00);
  FillRect(AClient->Background, width, height, 0, top, left, height - top, 0x0000FF);
  FillRect(AClient->Background, width, height, left, top, width - left, height - top, 0xFFFFFF);
  AClient->BufferWidth = width;
  AClient->BufferHeight = height;
  AClient->DamageAll = true;
  return true;
}

static void Draw(const TClient* AClient, const TOptions* AOptions, uint32_t* APixels, long AFrame) {
  static const uint32_t kFlashColours[8] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00,
                                            0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF};
  const int width = AClient->BufferWidth, height = AClient->BufferHeight;
  if (AOptions->Flash) {
    FillRect(APixels, width, height, 0, 0, width, height, kFlashColours[AFrame % 8]);
    return;
  }
  memcpy(APixels, AClient->Background, (size_t)width * height * 4);
  const int size = AOptions->Size;
  const long span = width - size + 1 > 1 ? width - size + 1 : 1;
  const int x = (int)((AFrame * AOptions->Step) % span);
  FillRect(APixels, width, height, x, (height - size) / 2, size, size, 0x000000);
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const bool one = (AFrame >> (kCounterBits - 1 - bit)) & 1;
    FillRect(APixels, width, height, bit * kCounterCell, 0, kCounterCell, kCounterCell, one ? 0xFFFFFF : 0x000000);
  }
}

// Shows frame AFrame if a buffer is free; false when it had to be skipped.
static bool Show(TClient* AClient, const TOptions* AOptions, long AFrame) {
  for (int i = 0; i < kBufferCount; ++i) {
    TBuffer* b = &AClient->Buffers[i];
    if (b->Busy) continue;
    Draw(AClient, AOptions, b->Pixels, AFrame);
    wl_surface_attach(AClient->Surface, b->Buffer, 0, 0);
    if (AOptions->Flash || AClient->DamageAll) {
      wl_surface_damage_buffer(AClient->Surface, 0, 0, AClient->BufferWidth, AClient->BufferHeight);
    } else {
      // What a pattern frame changes: the counter and the square's band.
      wl_surface_damage_buffer(AClient->Surface, 0, 0, kCounterBits * kCounterCell, kCounterCell);
      wl_surface_damage_buffer(AClient->Surface, 0, (AClient->BufferHeight - AOptions->Size) / 2,
                               AClient->BufferWidth, AOptions->Size);
    }
    AClient->DamageAll = false;
    wl_surface_commit(AClient->Surface);
    b->Busy = true;
    return true;
  }
  return false;
}

static bool ParseSeconds(const char* AText, double* ASeconds) {
  char* end = NULL;
  errno = 0;
  const double value = strtod(AText, &end);
  if (errno || end == AText || *end || !isfinite(value) || value < 0) return false;
  *ASeconds = value;
  return true;
}

static bool ParseInt(const char* AText, int ALow, int AHigh, int* ANumber) {
  char* end = NULL;
  errno = 0;
  const long value = strtol(AText, &end, 10);
  if (errno || end == AText || *end || value < ALow || value > AHigh) return false;
  *ANumber = (int)value;
  return true;
}

static int Usage(const char* AProblem) {
  if (AProblem) fprintf(stderr, "tamblor-wl-pattern: %s\n", AProblem);
  fprintf(stderr,
          "usage: tamblor-wl-pattern [--mode pattern|flash] [--fps F] [--static-after S] [--duration S]\n"
          "                          [--step PX] [--size PX]\n");
  return 2;
}

int main(int argc, char** argv) {
  TOptions options = {.Flash = false, .Fps = 60, .StaticAfter = -1, .Duration = -1, .Step = 8, .Size = 64};
  static const struct option kLongOptions[] = {{"mode", required_argument, NULL, 'm'},
                                               {"fps", required_argument, NULL, 'f'},
                                               {"static-after", required_argument, NULL, 'a'},
                                               {"duration", required_argument, NULL, 'd'},
                                               {"step", required_argument, NULL, 's'},
                                               {"size", required_argument, NULL, 'z'},
                                               {"help", no_argument, NULL, 'h'},
                                               {NULL, 0, NULL, 0}};
  int fps = 60, c;
  while ((c = getopt_long(argc, argv, "", kLongOptions, NULL)) != -1) {
    switch (c) {
      case 'm':
        if (strcmp(optarg, "pattern") == 0) {
          options.Flash = false;
        } else if (strcmp(optarg, "flash") == 0) {
          options.Flash = true;
        } else {
          return Usage("--mode takes pattern or flash");
        }
        break;
      case 'f':
        if (!ParseInt(optarg, 1, 240, &fps)) return Usage("--fps takes a whole number from 1 to 240");
        options.Fps = fps;
        break;
      case 'a':
        if (!ParseSeconds(optarg, &options.StaticAfter)) return Usage("--static-after takes seconds (>= 0)");
        break;
      case 'd':
        if (!ParseSeconds(optarg, &options.Duration)) return Usage("--duration takes seconds (>= 0)");
        break;
      case 's':
        if (!ParseInt(optarg, 0, 4096, &options.Step)) return Usage("--step takes pixels from 0 to 4096");
        break;
      case 'z':
        if (!ParseInt(optarg, 1, 4096, &options.Size)) return Usage("--size takes pixels from 1 to 4096");
        break;
      case 'h':
        Usage(NULL);
        return 0;
      default:
        return Usage(NULL);
    }
  }
  if (optind < argc) return Usage("unexpected argument");

  struct sigaction action = {0};
  action.sa_handler = OnSignal;  // no SA_RESTART: poll returns at once
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  TClient client = {0};
  client.Display = wl_display_connect(NULL);
  if (!client.Display) {
    fprintf(stderr, "tamblor-wl-pattern: cannot connect to the Wayland display (WAYLAND_DISPLAY=%s)\n",
            getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(client.Display);
  wl_registry_add_listener(registry, &kRegistryListener, &client);
  wl_display_roundtrip(client.Display);
  if (!client.Compositor || !client.Shm || !client.WmBase) {
    fprintf(stderr, "tamblor-wl-pattern: the compositor lacks wl_compositor 4, wl_shm or xdg_wm_base\n");
    return 1;
  }

  client.Surface = wl_compositor_create_surface(client.Compositor);
  client.XdgSurface = xdg_wm_base_get_xdg_surface(client.WmBase, client.Surface);
  xdg_surface_add_listener(client.XdgSurface, &kXdgSurfaceListener, &client);
  client.Toplevel = xdg_surface_get_toplevel(client.XdgSurface);
  xdg_toplevel_add_listener(client.Toplevel, &kToplevelListener, &client);
  xdg_toplevel_set_app_id(client.Toplevel, "tamblor-wl-pattern");
  xdg_toplevel_set_title(client.Toplevel, "tamblor-wl-pattern");
  xdg_toplevel_set_fullscreen(client.Toplevel, NULL);
  wl_surface_commit(client.Surface);
  while (!client.Configured && !client.Closed) {
    if (wl_display_dispatch(client.Display) < 0) {
      fprintf(stderr, "tamblor-wl-pattern: lost the compositor\n");
      return 1;
    }
  }

  const double frameTime = 1.0 / options.Fps;
  double start = 0;
  long shown = 0, skipped = 0, last = -1;
  bool frozen = false;
  int status = 0;
  while (!stopRequested && !client.Closed) {
    const double now = Now();
    if (last < 0) start = now;
    const double elapsed = now - start;
    if (options.Duration >= 0 && elapsed >= options.Duration) break;
    if (options.StaticAfter >= 0 && elapsed >= options.StaticAfter && last >= 0) frozen = true;

    const long frame = (long)floor(elapsed / frameTime);
    if (!frozen && frame > last && (client.Width != client.BufferWidth || client.Height != client.BufferHeight)) {
      if (!MakeBuffers(&client)) {
        status = 1;
        break;
      }
      if (last >= 0) {
        printf("resized %dx%d\n", client.BufferWidth, client.BufferHeight);
        fflush(stdout);
      }
    }
    if (!frozen && frame > last) {
      if (Show(&client, &options, frame)) {
        if (last >= 0) skipped += frame - last - 1;
        if (last < 0) {
          wl_display_roundtrip(client.Display);  // the first frame has reached the compositor
          printf("ready %dx%d\n", client.BufferWidth, client.BufferHeight);
          fflush(stdout);
        }
        last = frame;
        ++shown;
      }
    }

    if (wl_display_flush(client.Display) < 0 && errno != EAGAIN) {
      status = 1;
      break;
    }
    // Sleep until the next frame is due (or the end), waking for events.
    double wake = frozen ? INFINITY : start + (double)(last + 1) * frameTime;
    if (options.Duration >= 0 && start + options.Duration < wake) wake = start + options.Duration;
    if (!frozen && options.StaticAfter >= 0 && start + options.StaticAfter < wake) {
      wake = start + options.StaticAfter;
    }
    const double wait = wake - Now();
    const int timeoutMs = isinf(wait) ? -1 : wait <= 0 ? 0 : (int)ceil(wait * 1000);
    struct pollfd fd = {wl_display_get_fd(client.Display), POLLIN, 0};
    if (poll(&fd, 1, timeoutMs) > 0) {
      if (wl_display_dispatch(client.Display) < 0) {
        fprintf(stderr, "tamblor-wl-pattern: lost the compositor\n");
        status = 1;
        break;
      }
    } else if (wl_display_dispatch_pending(client.Display) < 0) {
      status = 1;
      break;
    }
  }
  printf("frames %ld last %ld skipped %ld\n", shown, last, skipped);

  FreeBuffers(&client);
  xdg_toplevel_destroy(client.Toplevel);
  xdg_surface_destroy(client.XdgSurface);
  wl_surface_destroy(client.Surface);
  xdg_wm_base_destroy(client.WmBase);
  wl_shm_destroy(client.Shm);
  wl_compositor_destroy(client.Compositor);
  wl_registry_destroy(registry);
  wl_display_disconnect(client.Display);
  return status;
}
