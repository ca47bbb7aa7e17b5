/*
 * The Wayland test desktop's sound source: a PipeWire node "tone440" of class
 * Audio/Source that gives a 440 Hz sine at half scale (-6 dBFS), 48 kHz
 * stereo, whenever a recording pulls from it. The graph's timer paces it, so
 * sound comes in real time from the first read. Built and started by
 * scripts/wayland/session; stops on SIGTERM or SIGINT.
 *
 * It joins the group of PipeWire's own timer (the Dummy-Driver), as a sound
 * card keeps a clock of its own: a source without a driver runs under
 * whichever driver is active, which during a recording is the screen
 * cast's, and that one stands still with the screen.
 *
 * (PipeWire 0.3.65's own audiotestsrc loses its buffers after a few
 * recordings have come and gone, and then stays silent.)
 */
#include <math.h>
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <stdio.h>

enum { kRate = 48000, kChannels = 2, kFrequency = 440 };

typedef struct {
  struct pw_main_loop* Loop;
  struct pw_stream* Stream;
  uint64_t Sample;  // samples given so far, for a phase that never drifts
} TTone;

// Runs on PipeWire's data thread; touches only the stream and Sample.
static void OnProcess(void* AData) {
  TTone* tone = AData;
  struct pw_buffer* buffer = pw_stream_dequeue_buffer(tone->Stream);
  if (!buffer) return;
  struct spa_data* data = &buffer->buffer->datas[0];
  int16_t* samples = data->data;
  if (samples) {
    const uint32_t stride = sizeof(int16_t) * kChannels;
    uint32_t frames = data->maxsize / stride;
    if (buffer->requested && buffer->requested < frames) frames = (uint32_t)buffer->requested;
    for (uint32_t i = 0; i < frames; ++i, ++tone->Sample) {
      // 440 whole periods a second: the phase repeats every kRate samples.
      const double phase = 2 * M_PI * (double)((tone->Sample * kFrequency) % kRate) / kRate;
      const int16_t value = (int16_t)lrint(sin(phase) * 16384);
      for (int channel = 0; channel < kChannels; ++channel) *samples++ = value;
    }
    data->chunk->offset = 0;
    data->chunk->stride = (int32_t)stride;
    data->chunk->size = frames * stride;
  }
  pw_stream_queue_buffer(tone->Stream, buffer);
}

static const struct pw_stream_events kStreamEvents = {PW_VERSION_STREAM_EVENTS, .process = OnProcess};

static void OnSignal(void* AData, int ASignal) {
  (void)ASignal;
  pw_main_loop_quit(((TTone*)AData)->Loop);
}

int main(int argc, char** argv) {
  pw_init(&argc, &argv);
  TTone tone = {0};
  tone.Loop = pw_main_loop_new(NULL);
  struct pw_loop* loop = pw_main_loop_get_loop(tone.Loop);
  pw_loop_add_signal(loop, SIGTERM, OnSignal, &tone);
  pw_loop_add_signal(loop, SIGINT, OnSignal, &tone);
  tone.Stream = pw_stream_new_simple(
      loop, "tone440",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_CLASS,
                        "Audio/Source", PW_KEY_NODE_NAME, "tone440", PW_KEY_NODE_DESCRIPTION, "Tone440",
                        PW_KEY_PRIORITY_SESSION, "2000", PW_KEY_NODE_GROUP, "pipewire.dummy", NULL),
      &kStreamEvents, &tone);
  if (!tone.Stream) {
    fprintf(stderr, "tone-source: cannot make the stream\n");
    return 1;
  }
  uint8_t podBuffer[512];
  struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBuffer, sizeof podBuffer);
  const struct spa_pod* params[1] = {spa_format_audio_raw_build(
      &builder, SPA_PARAM_EnumFormat,
      &SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_S16, .rate = kRate, .channels = kChannels,
                               .position = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR}))};
  if (pw_stream_connect(tone.Stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params, 1) < 0) {
    fprintf(stderr, "tone-source: cannot connect to PipeWire\n");
    return 1;
  }
  pw_main_loop_run(tone.Loop);
  pw_stream_destroy(tone.Stream);
  pw_main_loop_destroy(tone.Loop);
  pw_deinit();
  return 0;
}
