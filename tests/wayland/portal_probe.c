/*
 * tamblor-wl-portal-probe: records the screen of the Wayland desktop through
 * the xdg-desktop-portal ScreenCast interface and a PipeWire stream for a few
 * seconds and says what came, so that scripts/wayland/smoke can prove the
 * whole path a Wayland screen source takes.
 *
 * Portal: CreateSession, SelectSources (one monitor, cursor hidden), Start,
 * OpenPipeWireRemote; each request waits for its Response signal. Then a
 * pw_stream on the portal's file descriptor, connected to the node that Start
 * returned, asks for BGRx/BGRA and maps the buffers.
 *
 * With --pattern it checks every frame against tamblor-wl-pattern's picture
 * (drawn with its default step and size): the colours at the middle of the
 * four quadrants, the square where the frame's counter puts it, and the
 * counter, which must never go back (a frame may come twice: the desktop
 * repaints at 60 Hz whatever the client's rate).
 *
 *   tamblor-wl-portal-probe [--seconds S] [--pattern]
 *
 * Prints one "portal: ..." line, one "stream: ..." line and, with --pattern,
 * one "pattern: ..." line. Exit status 0 when frames came (and matched), 1
 * otherwise, 2 on bad usage. Runs as the desktop's user (scripts/wayland-run).
 */
#define _GNU_SOURCE
#include <dbus/dbus.h>
#include <errno.h>
#include <math.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/pod/builder.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// tamblor-wl-pattern's counter and its square at the default --step and --size.
enum { kCounterBits = 16, kCounterCell = 32, kSquareStep = 8, kSquareSize = 64 };

typedef struct {
  DBusConnection* Bus;
  char SenderToken[128];  // the unique name as in request paths: ":1.42" -> "1_42"
  int Requests;
} TPortal;

typedef struct {
  struct pw_main_loop* Loop;
  struct pw_stream* Stream;
  struct spa_hook Listener;
  struct spa_video_info_raw Format;
  bool HasFormat;
  bool CheckPattern;
  long Frames;
  long Empty;     // buffers without a picture (corrupted or size 0)
  long Mismatch;  // frames whose quadrants or square were wrong
  long Repeated;  // frames with the previous frame's counter
  long Backward;  // frames whose counter went back
  long FirstCounter, LastCounter;
  double FirstTime, LastTime;
} TCapture;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void AppendEntry(DBusMessageIter* ADict, const char* AKey, int AType, const void* AValue) {
  const char signature[2] = {(char)AType, 0};
  DBusMessageIter entry, variant;
  dbus_message_iter_open_container(ADict, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
  dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &AKey);
  dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, signature, &variant);
  dbus_message_iter_append_basic(&variant, AType, AValue);
  dbus_message_iter_close_container(&entry, &variant);
  dbus_message_iter_close_container(ADict, &entry);
}

// Calls a ScreenCast request method: ASession first unless NULL (then the
// options name the new session), an empty parent window if AWithParent, and
// options with a fresh handle_token, plus one monitor with the cursor hidden
// if ASelectMonitor. Waits for the request's Response and returns it (the
// caller unrefs it), or NULL with a message. The handle_token makes the
// request's path known before the call, so the Response cannot come unseen.
static DBusMessage* Request(TPortal* APortal, const char* AMethod, const char* ASession, bool AWithParent,
                            bool ASelectMonitor) {
  char token[32], path[256];
  snprintf(token, sizeof token, "tamblor%d", ++APortal->Requests);
  snprintf(path, sizeof path, "/org/freedesktop/portal/desktop/request/%s/%s", APortal->SenderToken, token);
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                   "org.freedesktop.portal.ScreenCast", AMethod);
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call, &args);
  if (ASession) dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &ASession);
  if (AWithParent) {
    const char* parent = "";
    dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &parent);
  }
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  const char* tokenText = token;
  AppendEntry(&dict, "handle_token", DBUS_TYPE_STRING, &tokenText);
  if (!ASession) {
    const char* sessionToken = "tamblorsession";
    AppendEntry(&dict, "session_handle_token", DBUS_TYPE_STRING, &sessionToken);
  }
  if (ASelectMonitor) {
    const dbus_uint32_t monitor = 1, hidden = 1;
    const dbus_bool_t multiple = FALSE;
    AppendEntry(&dict, "types", DBUS_TYPE_UINT32, &monitor);
    AppendEntry(&dict, "multiple", DBUS_TYPE_BOOLEAN, &multiple);
    AppendEntry(&dict, "cursor_mode", DBUS_TYPE_UINT32, &hidden);
  }
  dbus_message_iter_close_container(&args, &dict);

  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(APortal->Bus, call, 10000, &error);
  dbus_message_unref(call);
  if (!reply) {
    fprintf(stderr, "portal-probe: %s failed: %s\n", AMethod, error.message);
    dbus_error_free(&error);
    return NULL;
  }
  dbus_message_unref(reply);

  const double deadline = Now() + 10;
  while (Now() < deadline) {
    dbus_connection_read_write(APortal->Bus, 100);
    DBusMessage* message;
    while ((message = dbus_connection_pop_message(APortal->Bus))) {
      if (dbus_message_is_signal(message, "org.freedesktop.portal.Request", "Response") &&
          strcmp(dbus_message_get_path(message), path) == 0) {
        return message;
      }
      dbus_message_unref(message);
    }
  }
  fprintf(stderr, "portal-probe: no response to %s\n", AMethod);
  return NULL;
}

// Reads a Response: returns its code and enters its results in AResults.
static dbus_uint32_t ResponseCode(DBusMessage* AResponse, DBusMessageIter* AResults) {
  DBusMessageIter args;
  dbus_uint32_t code = 99;
  if (dbus_message_iter_init(AResponse, &args) && dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_UINT32) {
    dbus_message_iter_get_basic(&args, &code);
    dbus_message_iter_next(&args);
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) dbus_message_iter_recurse(&args, AResults);
  }
  return code;
}

// Finds AKey in a results dictionary and enters its variant.
static bool FindResult(DBusMessageIter AResults, const char* AKey, DBusMessageIter* AValue) {
  while (dbus_message_iter_get_arg_type(&AResults) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry;
    const char* key;
    dbus_message_iter_recurse(&AResults, &entry);
    dbus_message_iter_get_basic(&entry, &key);
    if (strcmp(key, AKey) == 0) {
      dbus_message_iter_next(&entry);
      dbus_message_iter_recurse(&entry, AValue);
      return true;
    }
    dbus_message_iter_next(&AResults);
  }
  return false;
}

static bool Near(const uint8_t* APixel, uint32_t ARgb) {
  const int b = ARgb & 0xFF, g = (ARgb >> 8) & 0xFF, r = (ARgb >> 16) & 0xFF;
  return abs(APixel[0] - b) <= 8 && abs(APixel[1] - g) <= 8 && abs(APixel[2] - r) <= 8;
}

static void CheckPattern(TCapture* ACapture, const uint8_t* APixels, int AStride) {
  const int width = (int)ACapture->Format.size.width, height = (int)ACapture->Format.size.height;
  const int left = (width + 1) / 2, top = (height + 1) / 2;
  // Middle of each quadrant, a quarter of a quadrant above it (clear of the
  // square, which crosses the screen at mid-height).
  const struct {
    int X, Y;
    uint32_t Rgb;
  } probes[4] = {{left / 2, top / 2, 0xFF0000},
                 {left + (width - left) / 2, top / 2, 0x00FF00},
                 {left / 2, top + (height - top) * 3 / 4, 0x0000FF},
                 {left + (width - left) / 2, top + (height - top) * 3 / 4, 0xFFFFFF}};
  bool match = true;
  for (int i = 0; i < 4; ++i) {
    if (!Near(APixels + (size_t)probes[i].Y * AStride + (size_t)probes[i].X * 4, probes[i].Rgb)) match = false;
  }
  long counter = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const uint8_t* cell = APixels + (size_t)(kCounterCell / 2) * AStride + (size_t)(bit * kCounterCell + 16) * 4;
    counter = counter * 2 + (cell[1] > 127 ? 1 : 0);
  }
  // The square of the same frame: a frame put together from two of the
  // client's frames has it elsewhere.
  const long span = width - kSquareSize + 1;
  const int squareX = (int)((counter * kSquareStep) % span) + kSquareSize / 2;
  const int squareY = (height - kSquareSize) / 2 + kSquareSize / 2;
  if (!Near(APixels + (size_t)squareY * AStride + (size_t)squareX * 4, 0x000000)) match = false;
  if (!match) ++ACapture->Mismatch;
  if (ACapture->Frames > 0 && counter == ACapture->LastCounter) ++ACapture->Repeated;
  if (ACapture->Frames > 0 && counter < ACapture->LastCounter) ++ACapture->Backward;
  if (ACapture->Frames == 0) ACapture->FirstCounter = counter;
  ACapture->LastCounter = counter;
}

static void OnParamChanged(void* AData, uint32_t AId, const struct spa_pod* AParam) {
  TCapture* capture = AData;
  if (!AParam || AId != SPA_PARAM_Format) return;
  uint32_t mediaType, mediaSubtype;
  if (spa_format_parse(AParam, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
      mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  if (spa_format_video_raw_parse(AParam, &capture->Format) >= 0) capture->HasFormat = true;
}

static void OnProcess(void* AData) {
  TCapture* capture = AData;
  struct pw_buffer* buffer = pw_stream_dequeue_buffer(capture->Stream);
  if (!buffer) return;
  struct spa_data* data = &buffer->buffer->datas[0];
  if (!data->data || !data->chunk || data->chunk->size == 0 || (data->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
    ++capture->Empty;
  } else {
    const double now = Now();
    if (capture->CheckPattern && capture->HasFormat) {
      const int stride = data->chunk->stride > 0 ? data->chunk->stride : (int)capture->Format.size.width * 4;
      CheckPattern(capture, (const uint8_t*)data->data + data->chunk->offset, stride);
    }
    if (capture->Frames == 0) capture->FirstTime = now;
    capture->LastTime = now;
    ++capture->Frames;
  }
  pw_stream_queue_buffer(capture->Stream, buffer);
}

static const struct pw_stream_events kStreamEvents = {PW_VERSION_STREAM_EVENTS, .param_changed = OnParamChanged,
                                                      .process = OnProcess};

static void OnTimeout(void* AData, uint64_t AExpirations) {
  (void)AExpirations;
  pw_main_loop_quit(((TCapture*)AData)->Loop);
}

int main(int argc, char** argv) {
  double seconds = 5;
  bool checkPattern = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--pattern") == 0) {
      checkPattern = true;
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end;
      seconds = strtod(argv[++i], &end);
      if (*end || !(seconds > 0 && seconds < 3600)) {
        fprintf(stderr, "portal-probe: --seconds takes a number of seconds above 0\n");
        return 2;
      }
    } else {
      fprintf(stderr, "usage: tamblor-wl-portal-probe [--seconds S] [--pattern]\n");
      return 2;
    }
  }

  DBusError error;
  dbus_error_init(&error);
  TPortal portal = {0};
  portal.Bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!portal.Bus) {
    fprintf(stderr, "portal-probe: no session bus: %s\n", error.message);
    return 1;
  }
  const char* unique = dbus_bus_get_unique_name(portal.Bus);
  size_t n = 0;
  for (const char* c = unique + 1; *c && n + 1 < sizeof portal.SenderToken; ++c) {
    portal.SenderToken[n++] = *c == '.' ? '_' : *c;
  }
  dbus_bus_add_match(portal.Bus, "type='signal',interface='org.freedesktop.portal.Request',member='Response'", &error);
  if (dbus_error_is_set(&error)) {
    fprintf(stderr, "portal-probe: cannot watch responses: %s\n", error.message);
    return 1;
  }

  const double portalStart = Now();
  DBusMessageIter results, value;
  DBusMessage* response = Request(&portal, "CreateSession", NULL, false, false);
  if (!response) return 1;
  dbus_uint32_t code = ResponseCode(response, &results);
  const char* sessionText = NULL;
  if (code != 0 || !FindResult(results, "session_handle", &value)) {
    fprintf(stderr, "portal-probe: CreateSession answered %u\n", code);
    return 1;
  }
  dbus_message_iter_get_basic(&value, &sessionText);
  char* session = strdup(sessionText);
  dbus_message_unref(response);

  response = Request(&portal, "SelectSources", session, false, true);
  if (!response) return 1;
  code = ResponseCode(response, &results);
  dbus_message_unref(response);
  if (code != 0) {
    fprintf(stderr, "portal-probe: SelectSources answered %u\n", code);
    return 1;
  }

  response = Request(&portal, "Start", session, true, false);
  if (!response) return 1;
  code = ResponseCode(response, &results);
  dbus_uint32_t node = 0;
  int streamWidth = 0, streamHeight = 0;
  if (code != 0 || !FindResult(results, "streams", &value) ||
      dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY) {
    fprintf(stderr, "portal-probe: Start answered %u%s\n", code, code == 0 ? " without streams" : "");
    return 1;
  }
  DBusMessageIter streams, stream, properties, size;
  dbus_message_iter_recurse(&value, &streams);
  dbus_message_iter_recurse(&streams, &stream);
  dbus_message_iter_get_basic(&stream, &node);
  dbus_message_iter_next(&stream);
  dbus_message_iter_recurse(&stream, &properties);
  if (FindResult(properties, "size", &value)) {
    dbus_message_iter_recurse(&value, &size);
    dbus_message_iter_get_basic(&size, &streamWidth);
    dbus_message_iter_next(&size);
    dbus_message_iter_get_basic(&size, &streamHeight);
  }
  dbus_message_unref(response);

  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                   "org.freedesktop.portal.ScreenCast", "OpenPipeWireRemote");
  DBusMessageIter args, dict;
  dbus_message_iter_init_append(call, &args);
  dbus_message_iter_append_basic(&args, DBUS_TYPE_OBJECT_PATH, &session);
  dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
  dbus_message_iter_close_container(&args, &dict);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(portal.Bus, call, 10000, &error);
  dbus_message_unref(call);
  int fd = -1;
  if (!reply || !dbus_message_get_args(reply, &error, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
    fprintf(stderr, "portal-probe: OpenPipeWireRemote failed: %s\n", error.message);
    return 1;
  }
  dbus_message_unref(reply);
  printf("portal: session %s, node %u, size %dx%d, CreateSession to OpenPipeWireRemote %.0f ms\n", session, node,
         streamWidth, streamHeight, (Now() - portalStart) * 1000);
  fflush(stdout);

  pw_init(&argc, &argv);
  TCapture capture = {0};
  capture.CheckPattern = checkPattern;
  capture.Loop = pw_main_loop_new(NULL);
  struct pw_context* context = pw_context_new(pw_main_loop_get_loop(capture.Loop), NULL, 0);
  struct pw_core* core = pw_context_connect_fd(context, fd, NULL, 0);
  if (!core) {
    fprintf(stderr, "portal-probe: cannot connect to PipeWire on the portal's descriptor: %s\n", strerror(errno));
    return 1;
  }
  capture.Stream = pw_stream_new(core, "tamblor-wl-portal-probe",
                                 pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                   PW_KEY_MEDIA_ROLE, "Screen", NULL));
  pw_stream_add_listener(capture.Stream, &capture.Listener, &kStreamEvents, &capture);
  uint8_t podBuffer[1024];
  struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
  const struct spa_pod* params[1];
  params[0] = spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1280, 720), &SPA_RECTANGLE(1, 1), &SPA_RECTANGLE(16384, 16384)),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(0, 1), &SPA_FRACTION(0, 1), &SPA_FRACTION(1000, 1)));
  if (pw_stream_connect(capture.Stream, PW_DIRECTION_INPUT, node,
                        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
    fprintf(stderr, "portal-probe: cannot connect the stream to node %u\n", node);
    return 1;
  }
  struct spa_source* timer = pw_loop_add_timer(pw_main_loop_get_loop(capture.Loop), OnTimeout, &capture);
  struct timespec duration = {(time_t)seconds, (long)((seconds - floor(seconds)) * 1e9)};
  pw_loop_update_timer(pw_main_loop_get_loop(capture.Loop), timer, &duration, NULL, false);
  pw_main_loop_run(capture.Loop);

  const double span = capture.LastTime - capture.FirstTime;
  printf("stream: format %s %ux%u, %ld frames in %.1f s (%.1f a second), %ld empty buffers\n",
         capture.HasFormat ? spa_debug_type_find_short_name(spa_type_video_format, capture.Format.format) : "none",
         capture.Format.size.width, capture.Format.size.height, capture.Frames, seconds,
         capture.Frames > 1 && span > 0 ? (double)(capture.Frames - 1) / span : 0.0, capture.Empty);
  bool ok = capture.Frames > 0 && capture.HasFormat;
  if (checkPattern) {
    printf(
        "pattern: %ld of %ld frames with the quadrants and the square in place, counter %ld to %ld, "
        "%ld repeated, %ld out of order\n",
        capture.Frames - capture.Mismatch, capture.Frames, capture.FirstCounter, capture.LastCounter, capture.Repeated,
        capture.Backward);
    ok = ok && capture.Mismatch == 0 && capture.Backward == 0;
  }
  fflush(stdout);

  pw_stream_destroy(capture.Stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(capture.Loop);
  pw_deinit();
  free(session);
  dbus_connection_close(portal.Bus);
  dbus_connection_unref(portal.Bus);
  return ok ? 0 : 1;
}
