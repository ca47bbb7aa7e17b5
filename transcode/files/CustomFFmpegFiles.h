// The files side of a conversion task: opening its inputs and outputs into
// the task's records (files, streams, filter-graph links) and building its
// filter graphs. The conversion run derives from this class.
//
// Thread contract: OpenInputFile, OpenOutputFile and FreeOutputStreams run
// on the thread that drives the task (normally the user-interface thread),
// one call at a time, and block inside FFmpeg calls (opening, probing,
// seeking) guarded by the read and write watchdogs; another thread may
// cancel them through FLastRead, FLastWrite or FBroken. The filter-graph
// operations run on the task's worker thread during the run; the two never
// overlap for one task.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/logger/Logger.h"
#include "transcode/options/CustomFFmpegOpt.h"

// Raised after an input has been opened, before its streams are probed, on
// the opening thread.
using TBeforeFindStreamInfoEvent = std::function<void(TObjectBase* ASender, AVFormatContext* AFormatContext)>;

class TCustomFFmpegFiles : public TCustomFFmpegOpt {
public:
  TCustomFFmpegFiles() = default;
  std::string ClassName() const override { return "TCustomFFmpegFiles"; }

  // Parses AArgs and APresets into AOptions (prepared by AOptions.init) and
  // opens the input AFileName (UTF-8). Returns the new input file's index,
  // or a negative FFmpeg code with FLastErrMsg set; fatal conditions (bad
  // option values, unknown codecs) raise FFmpegException. A failed open
  // leaves no input record.
  int OpenInputFile(TFileOptions& AOptions, const std::string& AArgs, const std::string& AFileName,
                    const std::string& APresets);
  // The same for an output: creates the container, its streams with their
  // encoders, filter graphs and metadata, and opens the file for writing.
  // A failed open leaves no output record and no empty file.
  int OpenOutputFile(TFileOptions& AOptions, const std::string& AArgs, const std::string& AFileName,
                     const std::string& APresets);
  // Releases every output stream (encoder contexts, bit-stream filters,
  // queued packets, dictionaries) and empties the list.
  void FreeOutputStreams();

  // Filter graphs, for the run (worker thread).
  // Builds AGraph's library graph from its description with the inserted
  // filters; 0 or a negative code with FLastErrMsg set. Frames queued
  // before are pushed into the new sources.
  int ConfigureFilterGraph(TFilterGraph& AGraph);
  static bool FilterGraphIsSimple(const TFilterGraph& AGraph) { return AGraph.graph_desc.empty(); }
  static bool FilterGraphIsConfigured(const TFilterGraph& AGraph) { return AGraph.graph != nullptr; }
  // Every video and audio input has seen its first frame's parameters.
  static bool FilterGraphHasAllInputFormats(const TFilterGraph& AGraph);
  // Takes AFrame's format, size, rate and layout as AFilter's parameters.
  static int InputFilterParametersFromFrame(TInputFilter& AFilter, const AVFrame* AFrame);

  // Hardware acceleration hooks. Without a hardware back end (none is
  // built) each is a no-op for streams that ask for none.
  int HWDeviceSetupForDecode(TInputStream& AStream);
  int HWDeviceSetupForEncode(TOutputStream& AStream);
  static AVPixelFormat HWAccelGetFormat(AVCodecContext* AContext, const AVPixelFormat* AFormats);
  static int HWAccelGetBuffer(AVCodecContext* AContext, AVFrame* AFrame, int AFlags);
  void HWAccelUninit(TInputStream& AStream);
  void HWDeviceFreeAll();

  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;

protected:
  int GuessTargetNorm() override;
  // Draws a subtitle that waited for its graph onto the stream's canvas
  // (subtitles as video); the run does the drawing. ASubtitle stays the
  // caller's.
  virtual void DrawQueuedSubtitle(TInputStream& AStream, AVSubtitle* ASubtitle) {
    (void)AStream;
    (void)ASubtitle;
  }

private:
  // Opening helpers (OpenInput.cpp, InputStreams.cpp).
  // "-t" and "-to": one duration limit in o.t; -22 when "-to" lies before
  // the start.
  int ResolveStopTime(TFileOptions& o);
  void AddInputStreams(TFileOptions& o, AVFormatContext* ic);
  void GuessInputChannelLayout(TInputStream& AStream);
  const AVCodec* ChooseDecoder(TFileOptions& o, AVFormatContext* s, AVStream* st);
  const AVCodec* FindCodecOrDie(const std::string& AName, AVMediaType AType, bool AEncoder);
  void DumpAttachments(TFileOptions& o, AVFormatContext* ic);
  void DumpAttachment(AVStream* st, const std::string& AFileName);

  // Codec option dictionaries (CodecOptions.cpp).
  TDictionary FilterCodecOpts(const TDictionary& AOpts, AVCodecID ACodecId, AVFormatContext* s, AVStream* st,
                              const AVCodec* ACodec);
  // 1 when st matches ASpec, 0 when not; raises on a bad specifier.
  int CheckStreamSpecifier(AVFormatContext* s, AVStream* st, const char* ASpec);
  // Codec options of the file that no stream took: an error (the text, -22)
  // for options that are not decoding (AInput) or encoding options, else
  // warnings. 0 when nothing is wrong.
  int CheckUnusedCodecOptions(TFileOptions& o, bool AInput, int AFileIndex, const std::string& AFileName,
                              const std::vector<const TDictionary*>& AStreamOpts);

  // Output helpers (OpenOutput.cpp, OutputStreams.cpp, OutputStreamTypes.cpp).
  int OpenOutputSteps(TFileOptions& o, const std::string& AFileName);
  void SetFilterOutputConstraints(TOutputStream& ost);
  TOutputStream* NewOutputStream(TFileOptions& o, AVFormatContext* oc, AVMediaType AType, int ASourceIndex);
  int ChooseEncoder(TFileOptions& o, AVFormatContext* s, TOutputStream& ost);
  void ParseBitstreamFilters(TOutputStream& ost, const std::string& ABsfs);
  TOutputStream* NewVideoStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex);
  TOutputStream* NewAudioStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex);
  TOutputStream* NewSubtitleStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex);
  TOutputStream* NewDataStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex);
  TOutputStream* NewUnknownStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex);
  TOutputStream* NewAttachmentStream(TFileOptions& o, AVFormatContext* oc, int ASourceIndex);
  void SetupTwoPass(TFileOptions& o, AVFormatContext* oc, TOutputStream& ost);
  // The stream's filter description ("-filter", or the "-filter_script"
  // file), "null"/"anull" without one.
  std::string GetOstFilters(TOutputStream& ost);
  void CheckStreamcopyFilters(const TOutputStream& ost, AVMediaType AType);

  // Stream selection (StreamSelection.cpp), attachments, metadata.
  void SelectStreams(TFileOptions& o, AVFormatContext* oc, const std::string& AFileName);
  void MapStreams(TFileOptions& o, AVFormatContext* oc);
  void SelectStreamsAutomatically(TFileOptions& o, AVFormatContext* oc, const std::string& AFileName);
  void AddAttachments(TFileOptions& o, AVFormatContext* oc);
  void ApplyMetadata(TFileOptions& o, TOutputFile& of);
  void CopyMetadata(TFileOptions& o, const std::string& AOutSpec, const std::string& AInSpec, AVFormatContext* oc,
                    AVFormatContext* ic);
  void CopyChapters(TInputFile& AInput, TOutputFile& AOutput, bool ACopyMetadata);
  void ApplyPrograms(TFileOptions& o, AVFormatContext* oc);
  void ParseMetaType(const std::string& AArg, char& AType, int& AIndex, std::string& AStreamSpec);

  // Filter graphs (FilterGraphs.cpp, FilterConfigure.cpp, FilterInsert.cpp).
  int InitComplexFilters();
  int InitComplexFilterGraph(TFilterGraph& AGraph);
  void InitInputFilter(TFilterGraph& AGraph, AVFilterInOut* AIn);
  void InitSimpleFilterGraph(TInputStream& ist, TOutputStream& ost);
  void InitOutputFilter(TOutputFilter& AFilter, TFileOptions& o, AVFormatContext* oc);
  int ConfigureInputFilter(TFilterGraph& AGraph, TInputFilter& AFilter, AVFilterInOut* AIn);
  int ConfigureOutputFilter(TFilterGraph& AGraph, TOutputFilter& AFilter, AVFilterInOut* AOut);
  int ConfigureInputVideoFilter(TFilterGraph& AGraph, TInputFilter& AFilter, AVFilterInOut* AIn);
  int ConfigureInputAudioFilter(TFilterGraph& AGraph, TInputFilter& AFilter, AVFilterInOut* AIn);
  int ConfigureOutputVideoFilter(TFilterGraph& AGraph, TOutputFilter& AFilter, AVFilterInOut* AOut);
  int ConfigureOutputAudioFilter(TFilterGraph& AGraph, TOutputFilter& AFilter, AVFilterInOut* AOut);
  int InsertTrim(int64_t AStartTime, int64_t ADuration, AVFilterContext*& ALastFilter, int& APadIdx,
                 const std::string& AFilterName);
  int InsertFilter(AVFilterContext*& ALastFilter, int& APadIdx, const char* AFilterName, const char* AArgs,
                   const std::string& AInstanceName);
  // The end of an input's chain: its trim (named ATrimName), then the link
  // into the user's graph at AIn.
  int TrimAndLink(const TInputFile& AFile, AVFilterContext* ALastFilter, int APadIdx, AVFilterInOut* AIn,
                  const std::string& ATrimName);
  int Sub2VideoPrepare(TInputStream& ist, TInputFilter& AFilter);
  std::string ChoosePixFmts(TOutputFilter& AFilter);

  // Sets FLastErrMsg, logs it at ALevel and returns ACode.
  int Fail(int ACode, TLogLevel ALevel, const char* AFormat, ...) __attribute__((format(printf, 4, 5)));
};

// The file name as the FFmpeg libraries take it. File names are UTF-8 on
// this platform, for image sequences too, so the name passes unchanged.
std::string FileNameForLibrary(const std::string& AFileName);
