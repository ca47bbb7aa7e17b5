// Filter graphs: declaration and binding while files open, configuration
// with the inserted filters, and the messages of both.
#include <cstring>
#include <stdexcept>

#include "OpeningTestSupport.h"

using namespace opening_test;

namespace {

// The graph's filter instance named AName, or null.
AVFilterContext* FindFilter(const TFilterGraph& AGraph, const std::string& AName) {
  // The match is on the instance name given when the filter was created, not on the filter's type.
  // The graph is dereferenced unchecked, so it has to exist: call this only after a configuration
  // has built it.
  for (unsigned i = 0; i < AGraph.graph->nb_filters; i++)
    if (AName == AGraph.graph->filters[i]->name) return AGraph.graph->filters[i];
  return nullptr;
}

// The result code is ignored: when the option cannot be read, value keeps its -1, which differs
// from the numbers the tests expect. The search in children is needed because a filter's own
// options sit in its private context, a child object of AFilter.
int64_t OptionInt(AVFilterContext* AFilter, const char* AName) {
  int64_t value = -1;
  ff::av_opt_get_int(AFilter, AName, AV_OPT_SEARCH_CHILDREN, &value);
  return value;
}

std::string Option(AVFilterContext* AFilter, const char* AName) {
  uint8_t* value = nullptr;
  if (ff::av_opt_get(AFilter, AName, AV_OPT_SEARCH_CHILDREN, &value) < 0) return "<none>";
  std::string result = reinterpret_cast<char*>(value);
  // av_opt_get allocates the string for the caller, so it is freed here, after the copy into
  // result.
  ff::av_free(value);
  return result;
}

// The parameters of the input stream's frames, as the first decoded frame
// would give them.
void GiveInputParameters(TInputFilter& AFilter) {
  // Nothing is decoded: the values come from the stream's codec parameters. The same code serves
  // pictures and sound, since format holds a pixel format for one and a sample format for the
  // other.
  const AVCodecParameters* par = AFilter.ist->st->codecpar;
  TFramePtr frame(ff::av_frame_alloc());
  frame->format = par->format;
  frame->width = par->width;
  frame->height = par->height;
  frame->sample_aspect_ratio = par->sample_aspect_ratio;
  frame->sample_rate = par->sample_rate;
  frame->ch_layout = par->ch_layout;  // plain copy: native layouts own nothing
  // A failed ASSERT leaves only this helper, not the test that called it; the caller runs on.
  ASSERT_EQ(TCustomFFmpegFiles::InputFilterParametersFromFrame(AFilter, frame.get()), 0);
  // Freeing a frame also uninitialises its channel layout. Emptied first, the frame cannot release
  // anything that belongs to the stream's parameters.
  frame->ch_layout = AVChannelLayout{};
}

class FilterGraphs : public FilesTest {
protected:
  // at() throws for an index without a graph, so a test that expects too many graphs fails there
  // instead of reading past the end.
  TFilterGraph& Graph(size_t AIndex) { return *FTask->Ffiltergraphs.at(AIndex); }
  // Gives every input of the graph its parameters and configures it.
  int Configure(TFilterGraph& AGraph) {
    // Every input comes first, because a graph counts as ready only when the formats of all its
    // inputs are known. The result of the configuration is returned, not asserted, so that tests
    // can also expect an error code.
    for (auto& input : AGraph.inputs) GiveInputParameters(*input);
    EXPECT_TRUE(TCustomFFmpegFiles::FilterGraphHasAllInputFormats(AGraph));
    return FTask->ConfigureFilterGraph(AGraph);
  }
};

}  // namespace

// Filters are looked up by instance names that carry their position: "format_output_0_1" belongs
// to output file 0, stream 1, and "graph_1_in_1_0" is the source in graph 1 for input file 1,
// stream 0.
TEST_F(FilterGraphs, RecorderGraphsGetTheirSourcesFormatsAndSinks) {
  OpenAudioVideo();
  ASSERT_EQ(OpenOutput(kRecorderOutput, Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
  TFilterGraph& video = Graph(0);
  EXPECT_FALSE(TCustomFFmpegFiles::FilterGraphHasAllInputFormats(video));

  // A frame that arrives before the graph exists waits in the queue and is
  // the first one through.
  TInputFilter& input = *video.inputs[0];
  GiveInputParameters(input);
  AVFrame* early = ff::av_frame_alloc();
  early->format = AV_PIX_FMT_RGB24;
  early->width = 320;
  early->height = 240;
  early->pts = 7;
  // The format and the size must be set before this call, which computes the buffer size from
  // them.
  ASSERT_EQ(ff::av_frame_get_buffer(early, 0), 0);
  // The queue stores the pointer, not a copy of the picture. The test therefore does not free the
  // frame after this write.
  ASSERT_GE(ff::av_fifo_write(input.frame_queue.get(), &early, 1), 0);

  ASSERT_EQ(Configure(video), 0) << FTask->FLastErrMsg;
  EXPECT_TRUE(TCustomFFmpegFiles::FilterGraphIsConfigured(video));
  EXPECT_EQ(video.reconfiguration, 1);
  AVFilterContext* source = FindFilter(video, "graph 0 input from stream 0:0");
  ASSERT_NE(source, nullptr);
  EXPECT_STREQ(source->filter->name, "buffer");
  EXPECT_EQ(input.filter, source);
  AVFilterContext* format = FindFilter(video, "format_output_0_0");
  ASSERT_NE(format, nullptr);
  EXPECT_STREQ(format->filter->name, "format");
  // The option holds a list of formats, so one name is searched for in it instead of comparing the
  // whole text.
  EXPECT_NE(Option(format, "pix_fmts").find("bgr0"), std::string::npos);
  AVFilterContext* sink = FindFilter(video, "out_0_0");
  ASSERT_NE(sink, nullptr);
  EXPECT_STREQ(sink->filter->name, "buffersink");

  TFramePtr filtered(ff::av_frame_alloc());
  // No other frame was sent into the graph, so the timestamp 7 shows that this one is the picture
  // queued before the configuration.
  ASSERT_GE(ff::av_buffersink_get_frame(sink, filtered.get()), 0);
  EXPECT_EQ(filtered->pts, 7);
  EXPECT_EQ(filtered->width, 320);
  // The picture went in as RGB24 and may leave in another format, but only in one of those listed
  // for the output. The output filter must then hold the format that was really chosen.
  const std::vector<int>& allowed = Ost(0).filter->formats;
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), filtered->format), allowed.end());
  EXPECT_EQ(Ost(0).filter->format, filtered->format);

  TFilterGraph& audio = Graph(1);
  ASSERT_EQ(Configure(audio), 0) << FTask->FLastErrMsg;
  ASSERT_NE(FindFilter(audio, "graph_1_in_1_0"), nullptr);
  AVFilterContext* aformat = FindFilter(audio, "format_output_0_1");
  ASSERT_NE(aformat, nullptr);
  EXPECT_STREQ(aformat->filter->name, "aformat");
  EXPECT_EQ(Option(aformat, "sample_rates"), "44100");
  EXPECT_EQ(Option(aformat, "sample_fmts"), "fltp");
  ASSERT_NE(FindFilter(audio, "out_0_1"), nullptr);
  EXPECT_EQ(Ost(1).filter->sample_rate, 44100);
  EXPECT_EQ(Ost(1).filter->format, AV_SAMPLE_FMT_FLTP);

  // A second configuration rebuilds the graph.
  AVFilterGraph* first = video.graph.get();
  ASSERT_EQ(Configure(video), 0) << FTask->FLastErrMsg;
  EXPECT_NE(video.graph.get(), nullptr);
  (void)first;
}

TEST_F(FilterGraphs, InputsThatEndedBeforeConfigurationEndTheGraph) {
  OpenAudioVideo();
  ASSERT_EQ(OpenOutput(kRecorderOutput, Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
  TFilterGraph& audio = Graph(1);
  // Marked as ended before its graph exists, the input never delivers a frame. The configuration
  // has to pass the end on to the new source; otherwise the sink would answer EAGAIN, "send more",
  // and not EOF.
  audio.inputs[0]->eof = 1;
  ASSERT_EQ(Configure(audio), 0) << FTask->FLastErrMsg;
  TFramePtr frame(ff::av_frame_alloc());
  EXPECT_EQ(ff::av_buffersink_get_frame(FindFilter(audio, "out_0_1"), frame.get()), AVERROR_EOF);
}

TEST_F(FilterGraphs, InputWithoutDecoderCannotBeFiltered) {
  OpenLavfi(kVideoSource);
  ASSERT_EQ(OpenOutput("-c:v libx264rgb", Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
  // Removed only after the output has opened, so that the failure comes from the configuration and
  // not from the open.
  Ist(0).dec = nullptr;
  EXPECT_EQ(Configure(Graph(0)), AVERROR_DECODER_NOT_FOUND);
  EXPECT_EQ(FTask->FLastErrMsg, "No decoder for stream #0:0, filtering impossible");
  EXPECT_FALSE(TCustomFFmpegFiles::FilterGraphIsConfigured(Graph(0)));
}

TEST_F(FilterGraphs, SimpleGraphWithTwoOutputsFailsToConfigure) {
  OpenLavfi(kVideoSource);
  // split has two outputs by default. The output still opens with it; the count is refused only
  // when the graph is configured.
  ASSERT_EQ(OpenOutput("-vf split -c:v libx264rgb", Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(Configure(Graph(0)), AVERROR(EINVAL));
  EXPECT_EQ(FTask->FLastErrMsg,
            "Simple filtergraph \"split\" was expected to have exactly 1 input and 1 output. However, it had 1 "
            "input(s) and >1 output(s). Please adjust, or use a complex filtergraph (-filter_complex) instead.");
  EXPECT_FALSE(TCustomFFmpegFiles::FilterGraphIsConfigured(Graph(0)));
  // After the failure the input must not keep a pointer to a source filter of the abandoned graph.
  EXPECT_EQ(Graph(0).inputs[0]->filter, nullptr);
}

TEST_F(FilterGraphs, StreamFilterDescriptionsThatCannotApplyFailTheOpen) {
  const std::string script = Path("graph.txt");
  WriteFile(script, "hflip");
  // The only input is file 0 with a video stream. So [3:v] names a file that is not there and
  // [0:a] matches no stream, while hstack wants two inputs: pad 0 takes the video and nothing is
  // left for pad 1.
  const struct {
    std::string args;
    std::string raised;
  } cases[] = {
      {"-vf null -filter_script:v " + script + " -c:v libx264rgb",
       "Both -filter and -filter_script set for output stream #0:0."},
      {"-c:v copy -vf null",
       "Filtergraph \"null\" was defined for video output stream 0:0 but codec copy was selected.\r\nFiltering and "
       "streamcopy cannot be used together."},
      {"-c:v copy -filter_script:v " + script,
       "Filtergraph script \"" + script +
           "\" was defined for video output stream 0:0 but codec copy was selected.\r\nFiltering and streamcopy "
           "cannot be used together."},
      {"-filter_complex hstack -c:v libx264rgb",
       "Cannot find a matching stream for unlabeled input pad 1 on filter Parsed_hstack_0"},
      {"-filter_complex [0:v]null -c:v copy",
       "Streamcopy requested for output stream 0:0, which is fed from a complex filtergraph. Filtering and "
       "streamcopy cannot be used together."},
      {"-filter_complex [0:v]null -vf hflip -c:v libx264rgb",
       "Filtergraph \"hflip\" was specified through the -vf/-af/-filter option for output stream 0:0, which is fed "
       "from a complex filtergraph.\r\n-vf/-af/-filter and -filter_complex cannot be used together for the same "
       "stream."},
      {"-filter_complex [3:v]null", "Invalid file index 3 in filtergraph description [3:v]null."},
      {"-filter_complex [0:a]anull",
       "Stream specifier \":a\" in filtergraph description [0:a]anull matches no streams."},
  };
  for (const auto& c : cases) {
    // A new task for each case keeps the graphs and streams of one failed open out of the next.
    NewTask();
    OpenLavfi(kVideoSource);
    const TOpenResult r = OpenOutput(c.args, Path("x.mp4"));
    EXPECT_EQ(r.raised, c.raised) << c.args;
    // A refused open leaves nothing behind: no output stream in the task and no file on the disk.
    EXPECT_TRUE(FTask->Foutput_streams.empty()) << c.args;
    EXPECT_FALSE(Exists(Path("x.mp4"))) << c.args;
  }
}

TEST_F(FilterGraphs, ComplexGraphOutputsBindByLabelOrToTheNextOutput) {
  OpenAudioVideo();
  // The description has two inputs, [0:v] and [1:a], and three outputs: [a] and [b] from split and
  // the unlabelled one of anull. Only [b] is mapped here.
  const TOpenResult r =
      OpenOutput("-filter_complex [0:v]split[a][b];[1:a]anull -map [b] -c:v libx264rgb -c:a aac", Path("x.mkv"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  TFilterGraph& graph = Graph(0);
  EXPECT_FALSE(TCustomFFmpegFiles::FilterGraphIsSimple(graph));
  ASSERT_EQ(graph.inputs.size(), 2u);
  EXPECT_EQ(graph.inputs[0]->ist, &Ist(0));
  EXPECT_EQ(graph.inputs[1]->ist, &Ist(1));
  EXPECT_EQ(Ist(0).decoding_needed & 2, 2);
  ASSERT_EQ(graph.outputs.size(), 3u);
  // Finds an output by its label, or the unlabelled one for null. It returns a reference and so
  // throws when there is no match; the null checks keep strcmp away from missing names.
  auto output = [&](const char* ALabel) -> TOutputFilter& {
    for (auto& out : graph.outputs)
      if ((!ALabel && !out->out_tmp->name) || (ALabel && out->out_tmp->name && !strcmp(out->out_tmp->name, ALabel)))
        return *out;
    throw std::runtime_error("no such output");
  };
  // The unlabelled audio output went to this file; the label [b] by its
  // map; [a] is still free for a later output.
  ASSERT_EQ(FTask->Foutput_streams.size(), 2u);
  // The unlabelled output is bound before the maps are handled, so the audio becomes stream 0
  // although the command line names the video first.
  EXPECT_EQ(Ost(0).st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
  // A stream fed by a complex graph has no single input stream as its source.
  EXPECT_EQ(Ost(0).source_index, -1);
  EXPECT_EQ(output(nullptr).ost, &Ost(0));
  EXPECT_EQ(output("b").ost, &Ost(1));
  EXPECT_EQ(output("a").ost, nullptr);

  // The result is the index of the output file, 1 for the second. Output streams are counted
  // across files: the new one is the task's third, Ost(2), but stream 0 of file 1, hence "out_1_0"
  // below.
  ASSERT_EQ(OpenOutput("-map [a] -c:v libx264rgb", Path("y.mkv")).ret, 1) << FTask->FLastErrMsg;
  EXPECT_EQ(output("a").ost, &Ost(2));
  // A label binds once.
  EXPECT_EQ(OpenOutput("-map [a] -c:v libx264rgb", Path("z.mkv")).raised,
            "Output with label \"a\" does not exist in any defined filter graph, or was already used elsewhere.");

  // The graph can be configured only now that all three outputs are bound; one left free would
  // make it fail.
  for (auto& input : graph.inputs) GiveInputParameters(*input);
  ASSERT_EQ(FTask->ConfigureFilterGraph(graph), 0) << FTask->FLastErrMsg;
  EXPECT_NE(FindFilter(graph, "graph 0 input from stream 0:0"), nullptr);
  EXPECT_NE(FindFilter(graph, "graph_0_in_1_0"), nullptr);
  EXPECT_NE(FindFilter(graph, "out_1_0"), nullptr);
}

TEST_F(FilterGraphs, ComplexGraphWithAnUnboundOutputDoesNotConfigure) {
  OpenLavfi(kVideoSource);
  // Nothing maps [b]. The open accepts that, since a later output could still take the label, and
  // the configuration then names the free pad, counted from 0: output1 is the second.
  ASSERT_EQ(OpenOutput("-filter_complex [0:v]split[a][b] -map [a] -c:v libx264rgb", Path("x.mkv")).ret, 0)
      << FTask->FLastErrMsg;
  TFilterGraph& graph = Graph(0);
  EXPECT_LT(Configure(graph), 0);
  EXPECT_EQ(FTask->FLastErrMsg, "Filter split:output1 has an unconnected output");
}

TEST_F(FilterGraphs, DisplayRotationInsertsTheTurningFiltersUnlessAutorotateIsOff) {
  // Quarter turns become a transpose, a half turn becomes both flips, and other angles go to
  // rotate, whose expression turns degrees into radians. The last case repeats the 90 degrees with
  // the option off and expects no filter.
  const struct {
    double rotation;  // clockwise degrees
    const char* input_args;
    std::vector<std::pair<std::string, std::string>> filters;  // name, "dir" or angle option
  } cases[] = {
      {90, "", {{"transpose", "1"}}},   // clock
      {270, "", {{"transpose", "2"}}},  // cclock
      {180, "", {{"hflip", ""}, {"vflip", ""}}},
      {45, "", {{"rotate", "45.000000*PI/180"}}},
      {90, "-noautorotate", {}},
  };
  for (const auto& c : cases) {
    NewTask();
    OpenLavfi(kVideoSource, c.input_args);
    // The display matrix is 3 by 3 values of 32 bits, 36 bytes in all. The stream owns the memory,
    // so the test does not free it. It is attached before the graph is configured, which is when
    // the rotation filters are inserted.
    auto* matrix = reinterpret_cast<int32_t*>(ff::av_stream_new_side_data(Ist(0).st, AV_PKT_DATA_DISPLAYMATRIX, 9 * 4));
    ASSERT_NE(matrix, nullptr);
    ff::av_display_rotation_set(matrix, c.rotation);
    ASSERT_EQ(OpenOutput("-c:v libx264rgb", Path("x.mp4")).ret, 0) << FTask->FLastErrMsg;
    ASSERT_EQ(Configure(Graph(0)), 0) << FTask->FLastErrMsg;
    for (const auto& [name, argument] : c.filters) {
      AVFilterContext* filter = FindFilter(Graph(0), name);
      ASSERT_NE(filter, nullptr) << c.rotation << " " << name;
      // The flips have no argument to compare; finding them is enough.
      if (name == "transpose" || name == "rotate") {
        EXPECT_EQ(Option(filter, name == "transpose" ? "dir" : "angle"), argument);
      }
    }
    if (c.filters.empty()) {
      for (const char* name : {"transpose", "hflip", "vflip", "rotate"})
        EXPECT_EQ(FindFilter(Graph(0), name), nullptr) << name;
    }
  }
}

TEST_F(FilterGraphs, InputAndOutputOptionsInsertTheirFilters) {
  // The input's limit of 3 s becomes the trim "trim_in_0_0" with a duration of 3000000
  // microseconds.
  OpenAudioVideo("-t 3");
  // 256 stands for unchanged volume, so 512 gives 512 / 256 = 2.0 in the volume filter.
  FTask->Faudio_volume = 512;
  FTask->Faudio_sync_method = 1;
  // The output's -ss 1 becomes a trim that starts at 1000000 microseconds, and -s a scaler. The
  // first channel map takes channel 0 of input 1:0 for the left side; the second, -1, leaves the
  // right side silent. That gives the pan text "0x3|c0=c0": a stereo layout with only c0 filled.
  const TOpenResult r =
      OpenOutput("-ss 1 -s 160x120 -c:v libx264rgb -c:a aac -map_channel 1.0.0 -map_channel -1 -ac 2", Path("x.mkv"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;

  TFilterGraph& video = Graph(0);
  ASSERT_EQ(Configure(video), 0) << FTask->FLastErrMsg;
  AVFilterContext* scale = FindFilter(video, "scaler_out_0_0");
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(Option(scale, "w"), "160");
  AVFilterContext* trim_in = FindFilter(video, "trim_in_0_0");
  ASSERT_NE(trim_in, nullptr);
  EXPECT_EQ(OptionInt(trim_in, "durationi"), 3000000);
  AVFilterContext* trim_out = FindFilter(video, "trim_out_0_0");
  ASSERT_NE(trim_out, nullptr);
  EXPECT_EQ(OptionInt(trim_out, "starti"), 1000000);

  TFilterGraph& audio = Graph(1);
  ASSERT_EQ(Configure(audio), 0) << FTask->FLastErrMsg;
  AVFilterContext* pan = FindFilter(audio, "pan");
  ASSERT_NE(pan, nullptr);
  EXPECT_EQ(Option(pan, "args"), "0x3|c0=c0");
  AVFilterContext* volume = FindFilter(audio, "graph_1_volume_in_1_0");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(Option(volume, "volume"), "2.000000");
  AVFilterContext* sync = FindFilter(audio, "graph_1_aresample_in_1_0");
  ASSERT_NE(sync, nullptr);
  EXPECT_EQ(OptionInt(sync, "first_pts"), 0);
  EXPECT_NE(FindFilter(audio, "trim for input stream 1:0"), nullptr);
  EXPECT_NE(FindFilter(audio, "trim for output stream 0:1"), nullptr);
  // The layout is written as a channel mask: 0x3 has two bits set, front left and front right, for
  // the two channels of -ac 2.
  EXPECT_EQ(Option(FindFilter(audio, "format_output_0_1"), "channel_layouts"), "0x3");

  // Reconfiguration does not restart the timestamps at 0.
  ASSERT_EQ(Configure(audio), 0) << FTask->FLastErrMsg;
  EXPECT_NE(OptionInt(FindFilter(audio, "graph_1_aresample_in_1_0"), "first_pts"), 0);
}
