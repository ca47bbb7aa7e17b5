// Move-only owners of FFmpeg objects, each with the library's own free
// function (through the run-time binding). Borrowed objects are plain
// pointers.
#pragma once

#include <memory>

#include "foundation/binding/FFEntries.h"

// The deleters here take their pointer by value and, where the library wants a pointer to a
// pointer, pass the address of that copy. The library nulls only the copy; unique_ptr clears its
// own pointer and never calls a deleter for null.
struct TInputFormatContextCloser {
  void operator()(AVFormatContext* AContext) const { ff::avformat_close_input(&AContext); }
};
// An opened input (avformat_open_input): closed with avformat_close_input.
using TInputFormatContextPtr = std::unique_ptr<AVFormatContext, TInputFormatContextCloser>;

struct TCodecContextFreer {
  void operator()(AVCodecContext* AContext) const { ff::avcodec_free_context(&AContext); }
};
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextFreer>;

struct TCodecParametersFreer {
  void operator()(AVCodecParameters* AParameters) const { ff::avcodec_parameters_free(&AParameters); }
};
using TCodecParametersPtr = std::unique_ptr<AVCodecParameters, TCodecParametersFreer>;

// Freeing a frame first drops its buffer references, so pixel or sample data that another frame
// still references survives.
struct TFrameFreer {
  void operator()(AVFrame* AFrame) const { ff::av_frame_free(&AFrame); }
};
using TFramePtr = std::unique_ptr<AVFrame, TFrameFreer>;

struct TPacketFreer {
  void operator()(AVPacket* APacket) const { ff::av_packet_free(&APacket); }
};
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFreer>;

// The graph owns its filter contexts: plain pointers to its sources and sinks dangle once this has
// run.
struct TFilterGraphFreer {
  void operator()(AVFilterGraph* AGraph) const { ff::avfilter_graph_free(&AGraph); }
};
using TAVFilterGraphPtr = std::unique_ptr<AVFilterGraph, TFilterGraphFreer>;

// Frees the whole linked list from this node on, so own only the head; a second owner further down
// would free nodes twice.
struct TFilterInOutFreer {
  void operator()(AVFilterInOut* AInOut) const { ff::avfilter_inout_free(&AInOut); }
};
using TFilterInOutPtr = std::unique_ptr<AVFilterInOut, TFilterInOutFreer>;

struct TBSFContextFreer {
  void operator()(AVBSFContext* AContext) const { ff::av_bsf_free(&AContext); }
};
using TBSFContextPtr = std::unique_ptr<AVBSFContext, TBSFContextFreer>;

// Releases the FIFO's storage only. Elements that are themselves pointers must be drained and
// freed before this runs.
struct TFifoFreer {
  void operator()(AVFifo* AFifo) const { ff::av_fifo_freep2(&AFifo); }
};
// A FIFO of fixed-size elements (av_fifo_alloc2).
using TFifoPtr = std::unique_ptr<AVFifo, TFifoFreer>;

struct TBufferUnref {
  void operator()(AVBufferRef* ABuffer) const { ff::av_buffer_unref(&ABuffer); }
};
using TAVBufferPtr = std::unique_ptr<AVBufferRef, TBufferUnref>;

// Runs no destructor, so T must be a type that needs none.
struct TAVFreer {
  void operator()(void* APointer) const { ff::av_free(APointer); }
};
// A block from av_malloc.
template <class T>
using TAVMemoryPtr = std::unique_ptr<T, TAVFreer>;
