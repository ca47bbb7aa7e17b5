// A task's filter graphs: the declared description, the links to the input
// streams that feed it and the output streams it feeds, and the library
// graph once configured. A simple graph (one input stream, one encoded
// output stream) has an empty description and takes the output stream's.
//
// Ownership: the task owns the graphs; a graph owns its input and output
// links; links and streams point at each other with borrowed pointers.
// Thread contract: declared and bound on the thread that opens the files,
// configured and used by the task's worker thread; never both at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/FFmpegPtr.h"

struct TFilterGraph;
struct TInputStream;
struct TOutputStream;

struct TInputFilter {
  TInputFilter() = default;
  TInputFilter(const TInputFilter&) = delete;
  TInputFilter& operator=(const TInputFilter&) = delete;
  ~TInputFilter();  // frees the frames still queued

  AVFilterContext* filter = nullptr;  // the buffer source, owned by the library graph
  TInputStream* ist = nullptr;
  TFilterGraph* graph = nullptr;
  std::string name;  // label used in logs
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;
  // Frames (AVFrame*, owned) that arrived before the graph was configured.
  TFifoPtr frame_queue;

  // Parameters of the frames last seen; format -1 until the first frame.
  int format = -1;
  int width = 0, height = 0;
  AVRational sample_aspect_ratio{0, 1};
  int sample_rate = 0;
  int channels = 0;
  uint64_t channel_layout = 0;  // native channel mask, 0 when not a native layout
  TAVBufferPtr hw_frames_ctx;

  int eof = 0;
};

struct TOutputFilter {
  AVFilterContext* filter = nullptr;  // the buffer sink, owned by the library graph
  TOutputStream* ost = nullptr;       // null until bound
  TFilterGraph* graph = nullptr;
  std::string name;
  // The unconnected output pad as the description's parse gave it; only
  // its label (name) is used after that parse, so its filter is cleared.
  TFilterInOutPtr out_tmp;
  AVMediaType type_ = AVMEDIA_TYPE_UNKNOWN;

  // Requested values (-1 or 0 when free), then read back from the sink.
  int width = 0, height = 0;
  AVRational frame_rate{0, 0};
  int format = -1;
  int sample_rate = 0;
  uint64_t channel_layout = 0;

  // What the encoder accepts; empty when it accepts anything.
  std::vector<int> formats;
  std::vector<uint64_t> channel_layouts;
  std::vector<int> sample_rates;
};

struct TFilterGraph {
  int index = 0;            // position in the task's Ffiltergraphs
  std::string graph_desc;   // empty for a simple graph
  TAVFilterGraphPtr graph;  // null until configured
  int reconfiguration = 0;  // set once the graph has been configured
  // A complex graph's description has been parsed into its inputs and
  // outputs (done once, at the first output open after its declaration).
  bool initialized = false;
  std::vector<std::unique_ptr<TInputFilter>> inputs;
  std::vector<std::unique_ptr<TOutputFilter>> outputs;
};
