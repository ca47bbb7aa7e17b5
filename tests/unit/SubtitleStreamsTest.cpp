// Subtitle and data streams: which of them an output takes by itself, data
// streams copied by a map, and bitmap subtitles drawn onto the video of a
// complex graph.
#include <cstring>
#include <fstream>
#include <iterator>

#include "RunTestSupport.h"
#include "transcode/files/FormatRegistry.h"

using namespace run_test;

namespace {

constexpr int kWidth = 64, kHeight = 48;

// One DVD (bitmap) subtitle shown from 1 s to 2 s: a white 16x8 block at
// 24,20 on a transparent canvas, encoded by the library's own encoder.
struct TBitmapSubtitle {
  std::vector<uint8_t> Packet;
  std::vector<uint8_t> Extradata;
};

const TBitmapSubtitle& BitmapSubtitle() {
  static const TBitmapSubtitle subtitle = [] {
    TBitmapSubtitle result;
    const AVCodec* codec = ff::avcodec_find_encoder_by_name("dvdsub");
    if (!codec) return result;
    TCodecContextPtr enc(ff::avcodec_alloc_context3(codec));
    enc->width = kWidth;
    enc->height = kHeight;
    enc->time_base = AV_TIME_BASE_Q;
    if (ff::avcodec_open2(enc.get(), codec, nullptr) < 0) return result;

    uint8_t pixels[16 * 8];
    std::memset(pixels, 1, sizeof pixels);
    uint32_t palette[4] = {0x00000000, 0xFFFFFFFF, 0, 0};  // ARGB: transparent, opaque white
    AVSubtitleRect rect{};
    rect.x = 24;
    rect.y = 20;
    rect.w = 16;
    rect.h = 8;
    rect.nb_colors = 4;
    rect.type = SUBTITLE_BITMAP;
    rect.data[0] = pixels;
    rect.linesize[0] = 16;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    rect.linesize[1] = 4;
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle sub{};
    sub.start_display_time = 0;
    sub.end_display_time = 1000;
    sub.num_rects = 1;
    sub.rects = rects;
    sub.pts = 1000000;
    uint8_t buffer[4096];
    const int size = ff::avcodec_encode_subtitle(enc.get(), buffer, sizeof buffer, &sub);
    if (size <= 0) return result;
    result.Packet.assign(buffer, buffer + size);
    result.Extradata.assign(enc->extradata, enc->extradata + enc->extradata_size);
    return result;
  }();
  return subtitle;
}

// A demuxer of the tests: a bitmap subtitle stream ("bitmap" in the name),
// a data stream ("data" in the name), one or three packets each.
struct TSubtitleSource {
  int packets;
  bool bitmap;
  bool data;
};

int SubtitleReadHeader(AVFormatContext* AContext) {
  auto* source = static_cast<TSubtitleSource*>(AContext->priv_data);
  source->bitmap = std::strstr(AContext->url, "bitmap") != nullptr;
  source->data = std::strstr(AContext->url, "data") != nullptr;
  if (source->bitmap) {
    AVStream* st = ff::avformat_new_stream(AContext, nullptr);
    if (!st) return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = AV_CODEC_ID_DVD_SUBTITLE;
    st->codecpar->width = kWidth;
    st->codecpar->height = kHeight;
    const std::vector<uint8_t>& extradata = BitmapSubtitle().Extradata;
    st->codecpar->extradata = static_cast<uint8_t*>(ff::av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!st->codecpar->extradata) return AVERROR(ENOMEM);
    std::memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
    st->codecpar->extradata_size = static_cast<int>(extradata.size());
    ff::avpriv_set_pts_info(st, 64, 1, 1000);
  }
  if (source->data) {
    AVStream* st = ff::avformat_new_stream(AContext, nullptr);
    if (!st) return AVERROR(ENOMEM);
    st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    st->codecpar->codec_id = AV_CODEC_ID_SMPTE_KLV;
    ff::avpriv_set_pts_info(st, 64, 1, 1000);
  }
  return 0;
}

int SubtitleReadPacket(AVFormatContext* AContext, AVPacket* APacket) {
  auto* source = static_cast<TSubtitleSource*>(AContext->priv_data);
  const int n = source->packets++;
  const bool bitmap = source->bitmap && n == 0;
  const int dataIndex = n - (source->bitmap ? 1 : 0);
  if (!bitmap && (!source->data || dataIndex >= 3)) return AVERROR_EOF;
  const std::vector<uint8_t>& payload = BitmapSubtitle().Packet;
  const int size = bitmap ? static_cast<int>(payload.size()) : 8;
  const int ret = ff::av_new_packet(APacket, size);
  if (ret < 0) return ret;
  if (bitmap) {
    std::memcpy(APacket->data, payload.data(), payload.size());
    APacket->stream_index = 0;
    APacket->pts = APacket->dts = 1000;
    APacket->duration = 1000;
  } else {
    std::memset(APacket->data, 'a' + dataIndex, size);
    APacket->stream_index = source->bitmap ? 1 : 0;
    APacket->pts = APacket->dts = 500 * dataIndex;
  }
  APacket->flags |= AV_PKT_FLAG_KEY;
  return 0;
}

const AVInputFormat* SubtitleFormat() {
  static AVInputFormat format = [] {
    AVInputFormat f{};
    f.name = "tamblortestsubs";
    f.long_name = "Tamblor test subtitles and data";
    f.flags = AVFMT_NOFILE;
    f.priv_data_size = sizeof(TSubtitleSource);
    f.read_header = SubtitleReadHeader;
    f.read_packet = SubtitleReadPacket;
    return f;
  }();
  return &format;
}

// Codec names of a file's streams in order, "type:codec".
std::vector<std::string> StreamsOf(const std::string& APath) {
  std::vector<std::string> streams;
  const nlohmann::json probe = Probe(APath);
  if (probe.is_null()) return {"unreadable"};
  for (const auto& s : probe["streams"])
    streams.push_back(s.value("codec_type", "?") + ":" + s.value("codec_name", "?"));
  return streams;
}

}  // namespace

class SubtitleStreams : public RunTest {
protected:
  void SetUp() override {
    RunTest::SetUp();
    RegisterInputFormat(SubtitleFormat());
    ASSERT_FALSE(BitmapSubtitle().Packet.empty()) << "the dvdsub encoder gave no subtitle";
  }
  // Inputs in this order: a picture, a bitmap subtitle and a data stream,
  // text subtitles.
  void OpenInputs() {
    OpenInput("-f lavfi", "testsrc=size=64x48:rate=15:duration=1");
    OpenInput("-f tamblortestsubs", "bitmap+data");
    const std::string srt = Path("subs.srt");
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:00,800\nHello\n";
    OpenInput("", srt);
  }
};

struct TSelectionCase {
  const char* Name;
  const char* OutputArgs;  // after the video encoder
  const char* FileName;
  std::vector<std::string> Streams;
};

void PrintTo(const TSelectionCase& ACase, std::ostream* AOut) { *AOut << ACase.Name; }

class StreamKindSelection : public SubtitleStreams, public ::testing::WithParamInterface<TSelectionCase> {};

TEST_P(StreamKindSelection, TakesTheStreamsItsContainerCanCarry) {
  const TSelectionCase& c = GetParam();
  OpenInputs();
  const std::string out = Path(c.FileName);
  OpenOutput(std::string("-c:v libx264rgb -preset ultrafast ") + c.OutputArgs, out);
  RunToEnd();
  ExpectCompleted();
  EXPECT_EQ(StreamsOf(out), c.Streams);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StreamKindSelection,
    ::testing::Values(
        // Matroska's subtitle encoder takes text: the bitmap stream before
        // the text one is passed over. No container names a data codec.
        TSelectionCase{"TextKindForMatroska", "", "a.mkv", {"video:h264", "subtitle:ass"}},
        // A named subtitle encoder takes the first subtitle stream.
        TSelectionCase{"NamedEncoderTakesTheFirst", "-c:s dvdsub", "b.mkv", {"video:h264", "subtitle:dvd_subtitle"}},
        TSelectionCase{"NoSubtitlesWithSn", "-sn", "c.mkv", {"video:h264"}},
        TSelectionCase{"NoSubtitleEncoderForMp4", "", "d.mp4", {"video:h264"}},
        // Data streams only by a map, and copied.
        TSelectionCase{"MappedDataIsCopied", "-map 0:v -map 1:d", "e.ts", {"video:h264", "data:klv"}},
        TSelectionCase{"MappedDataSkippedWithDn", "-map 0:v -map 1:d -dn", "f.ts", {"video:h264"}}),
    [](const ::testing::TestParamInfo<TSelectionCase>& AInfo) { return std::string(AInfo.param.Name); });

TEST_F(SubtitleStreams, MappedDataKeepsItsPackets) {
  OpenInputs();
  const std::string out = Path("data.ts");
  OpenOutput("-map 1:d", out);
  RunToEnd();
  ExpectCompleted();
  const std::vector<TPacketInfo> packets = PacketsOf(out, "d:0");
  ASSERT_EQ(packets.size(), 3u);
  // The transport stream starts its clock late; the spacing is the input's.
  for (size_t i = 1; i < packets.size(); ++i)
    EXPECT_NEAR(packets[i].PtsTime - packets[0].PtsTime, 0.5 * i, 0.001) << "packet " << i;
}

TEST_F(SubtitleStreams, BitmapSubtitlesAreDrawnOntoTheVideo) {
  OpenInput("-f lavfi", "color=c=black:size=64x48:rate=10:duration=3");
  OpenInput("-f tamblortestsubs", "bitmap");
  const std::string out = Path("overlay.rgb");
  OpenOutput("-filter_complex [0:v][1:s]overlay[v] -map [v] -c:v rawvideo -pix_fmt rgb24 -f rawvideo", out);
  RunToEnd();
  ExpectCompleted();

  std::ifstream in(out, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kFrameBytes = kWidth * kHeight * 3;
  ASSERT_EQ(bytes.size(), 30 * kFrameBytes);
  auto pixel = [&](int AFrame, int AX, int AY) {
    return static_cast<uint8_t>(bytes[AFrame * kFrameBytes + (AY * kWidth + AX) * 3]);
  };
  // Lit inside the block while the subtitle shows (1 s to 2 s), black
  // around it and before and after.
  for (int frame = 0; frame < 30; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    const bool shown = frame >= 10 && frame < 20;
    if (frame == 10 || frame == 20) continue;  // the edges may fall either way
    EXPECT_EQ(pixel(frame, 31, 23) > 200, shown);
    EXPECT_LT(pixel(frame, 10, 10), 30);
  }
}
