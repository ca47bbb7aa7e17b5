// A live input as the capture device delivers it: packets stamped with a
// microsecond clock as they become due, "try again" while none is, video
// that starts after the sound. The run keeps pace with it, holds the early
// sound until the header can be written, and a stop ends it with a
// playable file.
#include <cstring>

#include "RunTestSupport.h"
#include "transcode/files/FormatRegistry.h"

using namespace run_test;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 64, kHeight = 48;
constexpr int64_t kFrameUs = 1000000 / 15;
constexpr int kSamples = 1024;
constexpr int64_t kVideoDelayUs = 500000;  // the first picture comes late

struct TLiveSource {
  int64_t start;
  int64_t videoFrames;
  int64_t audioFrames;
};

int LiveReadHeader(AVFormatContext* AContext) {
  AVStream* video = ff::avformat_new_stream(AContext, nullptr);
  AVStream* audio = ff::avformat_new_stream(AContext, nullptr);
  if (!video || !audio) return AVERROR(ENOMEM);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
  video->codecpar->format = AV_PIX_FMT_RGB24;
  video->codecpar->width = kWidth;
  video->codecpar->height = kHeight;
  video->avg_frame_rate = video->r_frame_rate = AVRational{15, 1};
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  audio->codecpar->format = AV_SAMPLE_FMT_S16;
  audio->codecpar->sample_rate = 44100;
  audio->codecpar->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
  audio->codecpar->block_align = 4;
  for (AVStream* st : {video, audio}) ff::avpriv_set_pts_info(st, 64, 1, 1000000);
  auto* source = static_cast<TLiveSource*>(AContext->priv_data);
  source->start = ff::av_gettime_relative();
  return 0;
}

// Hands out whichever packet is due, else "try again", as the capture
// device does when its queue is empty.
int LiveReadPacket(AVFormatContext* AContext, AVPacket* APacket) {
  auto* source = static_cast<TLiveSource*>(AContext->priv_data);
  const int64_t now = ff::av_gettime_relative() - source->start;
  const int64_t videoDue = kVideoDelayUs + source->videoFrames * kFrameUs;
  const int64_t audioDue = source->audioFrames * kSamples * 1000000 / 44100;
  const bool video = videoDue <= audioDue;
  const int64_t due = video ? videoDue : audioDue;
  if (due > now) {
    ff::av_usleep(2000);
    return AVERROR(EAGAIN);
  }
  const int size = video ? kWidth * kHeight * 3 : kSamples * 4;
  const int ret = ff::av_new_packet(APacket, size);
  if (ret < 0) return ret;
  std::memset(APacket->data, video ? static_cast<int>(source->videoFrames * 7) : 0, size);
  APacket->stream_index = video ? 0 : 1;
  APacket->pts = APacket->dts = due;
  APacket->flags |= AV_PKT_FLAG_KEY;
  (video ? source->videoFrames : source->audioFrames)++;
  return 0;
}

const AVInputFormat* LiveFormat() {
  static AVInputFormat format = [] {
    AVInputFormat f{};
    f.name = "tamblortestlive";
    f.long_name = "Tamblor test live source";
    f.flags = AVFMT_NOFILE;
    f.priv_data_size = sizeof(TLiveSource);
    f.read_header = LiveReadHeader;
    f.read_packet = LiveReadPacket;
    return f;
  }();
  return &format;
}

}  // namespace

TEST_F(RunTest, LiveSourceRecordsUntilStopped) {
  RegisterInputFormat(LiveFormat());
  // The source's clock starts when it is opened.
  const auto start = std::chrono::steady_clock::now();
  OpenInput("-f tamblortestlive", "live");
  const std::string out = Path("live.mp4");
  OpenOutput(kRecorderOutput, out);
  FTask->SetReportInterval(50000);
  FTask->StartConvert(true);
  ASSERT_TRUE(FReports->WaitDuration(2000000, 20000));
  // Kept pace with the source: no more output than time has passed.
  const TProgress reached = FReports->Progress().back();
  EXPECT_LE(reached.CurrentDuration / 1e6, std::chrono::duration<double>(reached.At - start).count() + 0.1);
  FTask->Stop(true);
  EXPECT_FALSE(FTask->Finished());
  EXPECT_FALSE(FTask->FatalException()) << FTask->FatalMessage();
  EXPECT_EQ(FReports->Terminations(), 1);

  // The sound of the first half second waited for the header and came out
  // in order; the file plays with both streams.
  const nlohmann::json probe = Probe(out);
  ASSERT_FALSE(probe.is_null());
  const std::vector<TPacketInfo> audio = PacketsOf(out, "a:0");
  ASSERT_GT(audio.size(), 80u);
  EXPECT_NEAR(audio.front().PtsTime, 0.0, 0.024);
  for (size_t i = 1; i < audio.size(); ++i)
    ASSERT_NEAR(audio[i].DtsTime - audio[i - 1].DtsTime, 1024.0 / 44100, 0.001) << "audio packet " << i;
  const std::vector<TPacketInfo> video = PacketsOf(out, "v:0");
  ASSERT_GT(video.size(), 20u);
  const double audioEnd = audio.back().PtsTime;
  double videoEnd = 0;
  for (const TPacketInfo& p : video) videoEnd = std::max(videoEnd, p.PtsTime);
  EXPECT_NEAR(videoEnd, audioEnd, 0.3);
}

// A stream still waiting for its first input is served first, but once that
// input has answered "try again" the loop pauses (no stream chosen) before
// asking again; a live device that answers at once would otherwise be asked
// without pause until its first packet comes.
TEST_F(RunTest, StreamWaitingForItsFirstInputIsAskedAgainOnlyAfterThePause) {
  OpenInput("-f lavfi", AudioVideoSource(1));
  OpenOutput(kRecorderOutput, Path("waiting.mp4"));
  ASSERT_FALSE(FTask->Foutput_streams.empty());
  TOutputStream* first = FTask->ChooseOutput();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->initialized);
  first->unavailable = 1;  // its input said "try again"
  EXPECT_EQ(FTask->ChooseOutput(), nullptr);
  FTask->ResetEagain();
  EXPECT_EQ(FTask->ChooseOutput(), first);
}
