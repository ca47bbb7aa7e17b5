// Attachments in both directions, metadata, chapters and programs of an
// output. The input with an attachment and a chapter is a Matroska file
// this test writes through the libraries first.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "OpeningTestSupport.h"

using namespace opening_test;

namespace {

const char* kNotes = "notes of the recording\n";

class AttachmentsMetadata : public FilesTest {
protected:
  // A Matroska file: one silent PCM audio stream, one attachment whose
  // "filename" tag is ATagName, one chapter, global metadata.
  void WriteMatroska(const std::string& APath, const std::string& ATagName) {
    AVFormatContext* oc = nullptr;
    ASSERT_GE(ff::avformat_alloc_output_context2(&oc, nullptr, nullptr, APath.c_str()), 0);
    // The owner takes the context before the next assertion, because a failed one returns from
    // here and would otherwise leak it.
    std::unique_ptr<AVFormatContext, TOutputFormatContextCloser> owner(oc);
    // Created first, so the audio is stream 0 and the attachment stream 1, the "#0:1" of the
    // refusal message tested below.
    AVStream* audio = ff::avformat_new_stream(oc, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    audio->codecpar->format = AV_SAMPLE_FMT_S16;
    audio->codecpar->sample_rate = 8000;
    audio->codecpar->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    audio->time_base = AVRational{1, 8000};
    // Lets a later test tell a stream copy, which keeps this tag, from a re-encoding, which drops
    // it.
    ff::av_dict_set(&audio->metadata, "encoder", "an older encoder", 0);
    AVStream* attachment = ff::avformat_new_stream(oc, nullptr);
    attachment->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    const size_t size = std::strlen(kNotes);
    // Taken from FFmpeg's allocator because the context frees it. The zeroed padding is required
    // behind extradata and is left out of extradata_size.
    attachment->codecpar->extradata = static_cast<uint8_t*>(ff::av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(attachment->codecpar->extradata, kNotes, size);
    attachment->codecpar->extradata_size = static_cast<int>(size);
    ff::av_dict_set(&attachment->metadata, "filename", ATagName.c_str(), 0);
    ff::av_dict_set(&attachment->metadata, "mimetype", "text/plain", 0);
    ff::av_dict_set(&oc->metadata, "artist", "someone", 0);
    ff::av_dict_set(&oc->metadata, "creation_time", "2020-01-01T00:00:00.000000Z", 0);
    // The array and the chapter also belong to the context once they are set, so both come from
    // FFmpeg's allocator as well.
    oc->chapters = static_cast<AVChapter**>(ff::av_realloc_array(nullptr, 1, sizeof(AVChapter*)));
    AVChapter* chapter = static_cast<AVChapter*>(ff::av_mallocz(sizeof(AVChapter)));
    chapter->id = 1;
    chapter->time_base = AVRational{1, 1000};
    chapter->start = 0;
    // In units of 1/1000 second, so the chapter lasts half a second.
    chapter->end = 500;
    ff::av_dict_set(&chapter->metadata, "title", "Intro", 0);
    oc->chapters[0] = chapter;
    oc->nb_chapters = 1;

    // The file must be open before the header is written, and the streams, tags and chapter must
    // be complete by then.
    ASSERT_GE(ff::avio_open2(&oc->pb, APath.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    ASSERT_GE(ff::avformat_write_header(oc, nullptr), 0);
    TPacketPtr packet(ff::av_packet_alloc());
    // 800 mono samples of two bytes each are 1600 bytes, a tenth of a second at 8000 Hz.
    ASSERT_EQ(ff::av_new_packet(packet.get(), 1600), 0);
    std::memset(packet->data, 0, 1600);
    packet->pts = packet->dts = 0;
    packet->duration = 800;
    ASSERT_GE(ff::av_write_frame(oc, packet.get()), 0);
    // Completes the file before owner closes it on return.
    ASSERT_GE(ff::av_write_trailer(oc), 0);
  }
  void SetUp() override {
    FilesTest::SetUp();
    FInput = Path("with-notes.mkv");
    FTagged = Path("tagged-notes.txt");
    WriteMatroska(FInput, FTagged);
  }
  std::string FInput, FTagged;
};

}  // namespace

TEST_F(AttachmentsMetadata, DumpAttachmentWritesTheAttachedFile) {
  const std::string dumped = Path("dumped.txt");
  // The specifier "t" selects attachment streams, so the audio stream is not touched.
  const TOpenResult r = OpenInput("-dump_attachment:t " + dumped, FInput);
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  EXPECT_EQ(ReadFile(dumped), kNotes);
}

// Without a name the stream's "filename" tag names the file. The tag comes
// from the input: only its base name counts, as a file in the working
// folder; a tag without a usable base name is refused and nothing written.
TEST_F(AttachmentsMetadata, DumpAttachmentTakesOnlyTheBaseNameOfTheTag) {
  struct TCase {
    std::string Tag;
    const char* Written;  // in the working folder; null: refused
  };
  // The folder really exists, so a dump that followed the absolute tag would succeed there and be
  // noticed by the check at the end.
  const std::string elsewhere = Path("elsewhere");
  std::filesystem::create_directory(elsewhere);
  // The base name is what follows the last slash, so "../../climbing.txt" gives "climbing.txt" and
  // "folder/" gives nothing. ".." is a folder, and "pipe:1" would be opened as a protocol instead
  // of a file.
  const TCase cases[] = {
      {"notes.txt", "notes.txt"},
      {elsewhere + "/absolute.txt", "absolute.txt"},
      {"../../climbing.txt", "climbing.txt"},
      {"http://127.0.0.1:9/remote.txt", "remote.txt"},
      {"pipe:1", nullptr},
      {"..", nullptr},
      {"folder/", nullptr},
  };
  const std::string work = Path("work");
  std::filesystem::create_directory(work);
  // The working folder belongs to the whole process, so it is put back after the loop for the
  // tests that follow.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(work);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Tag);
    const std::string input = Path("tag.mkv");
    WriteMatroska(input, c.Tag);
    // A new task for each case, so that the check for no input files speaks of this case alone.
    NewTask();
    // The quoted empty argument stands for "no name given" and makes the option fall back to the
    // tag.
    const TOpenResult r = OpenInput("-y -dump_attachment:t \"\"", input);
    if (c.Written) {
      EXPECT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
      EXPECT_EQ(ReadFile(work + "/" + c.Written), kNotes);
    } else {
      EXPECT_EQ(r.raised, "The \"filename\" tag \"" + c.Tag +
                              "\" of stream #0:1 names no plain file; give -dump_attachment a file name.");
      // A refused tag fails the whole opening, and the input is not left registered.
      EXPECT_TRUE(FTask->Finput_files.empty());
    }
  }
  std::filesystem::current_path(previous);
  // Nothing outside the working folder.
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/absolute.txt"));
  std::vector<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(work)) written.push_back(entry.path().filename());
  // Directory order is unspecified, hence the sort. Comparing the full listing also shows that the
  // three refused tags left nothing behind.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"absolute.txt", "climbing.txt", "notes.txt", "remote.txt"}));
}

TEST_F(AttachmentsMetadata, DumpAttachmentRespectsExistingFiles) {
  const std::string dumped = Path("dumped.txt");
  WriteFile(dumped, "keep me");
  // Without -y an existing file is kept, and that is no error: the input still opens with 0.
  ASSERT_EQ(OpenInput("-dump_attachment:t " + dumped, FInput).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(ReadFile(dumped), "keep me");

  NewTask();
  ASSERT_EQ(OpenInput("-y -dump_attachment:t " + dumped, FInput).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(ReadFile(dumped), kNotes);

  // Naming the input itself is refused without touching it.
  NewTask();
  // The size is enough to notice a dump over the input: the notes are 23 bytes, far fewer than the
  // Matroska file around them.
  const long long size = FileSize(FInput);
  ASSERT_EQ(OpenInput("-y -dump_attachment:t " + FInput, FInput).ret, 0) << FTask->FLastErrMsg;
  EXPECT_EQ(FileSize(FInput), size);

  NewTask();
  // The contradiction is raised before any input file or stream is registered.
  const TOpenResult r = OpenInput("-y -n -dump_attachment:t " + dumped, FInput);
  EXPECT_EQ(r.raised, "Error, both -y and -n supplied.");
  EXPECT_TRUE(FTask->Finput_files.empty());
  EXPECT_TRUE(FTask->Finput_streams.empty());
}

TEST_F(AttachmentsMetadata, AttachAddsTheFileAsAnAttachmentStream) {
  const std::string notes = Path("sub/notes.txt");
  std::filesystem::create_directory(Path("sub"));
  WriteFile(notes, kNotes);
  OpenLavfi(kVideoSource);
  // The input has only video, so the output's stream 0 is the encoded video and stream 1 the
  // attachment. The "s:t" specifier puts the mimetype on the attachment.
  const TOpenResult r =
      OpenOutput("-attach " + notes + " -metadata:s:t mimetype=text/plain -c:v libx264rgb", Path("x.mkv"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  ASSERT_EQ(FTask->Foutput_streams.size(), 2u);
  TOutputStream& ost = Ost(1);
  EXPECT_EQ(ost.st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
  // No input stream feeds an attachment, which is what -1 says.
  EXPECT_EQ(ost.source_index, -1);
  EXPECT_EQ(ost.attachment_filename, notes);
  EXPECT_EQ(ost.stream_copy, 0);
  ASSERT_EQ(ost.st->codecpar->extradata_size, static_cast<int>(std::strlen(kNotes)));
  // Built with an explicit length, because extradata is bytes and not a terminated string.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ost.st->codecpar->extradata), std::strlen(kNotes)), kNotes);
  // The tag carries the base name only, although the file was given with its folder.
  EXPECT_EQ(DictValue(ost.st->metadata, "filename"), "notes.txt");
  EXPECT_EQ(DictValue(ost.st->metadata, "mimetype"), "text/plain");

  // An empty file opens but has no usable size, so it fails with a message different from that of
  // the missing one.
  WriteFile(Path("empty.txt"), "");
  const struct {
    std::string file;
    std::string raised;
  } failures[] = {
      {Path("missing.txt"), "Could not open attachment file " + Path("missing.txt") + "."},
      {Path("empty.txt"), "Could not get size of the attachment " + Path("empty.txt") + "."},
  };
  for (const auto& f : failures) {
    const TOpenResult bad = OpenOutput("-attach " + f.file + " -c:v libx264rgb", Path("y.mkv"));
    EXPECT_EQ(bad.raised, f.raised);
    // The failure comes before the output file is created.
    EXPECT_FALSE(Exists(Path("y.mkv")));
  }
}

TEST_F(AttachmentsMetadata, MetadataAndChaptersAreCopiedUnlessMappedAway) {
  ASSERT_EQ(OpenInput("", FInput).ret, 0) << FTask->FLastErrMsg;
  // OpenOutput returns the index of the new output, so the four successful calls of this test give
  // 0, 1, 2 and 3 on the same task.
  ASSERT_EQ(OpenOutput("-c:a pcm_s16le", Path("a.mkv")).ret, 0) << FTask->FLastErrMsg;
  AVFormatContext* oc = FTask->Foutput_files[0]->ctx.get();
  EXPECT_EQ(DictValue(oc->metadata, "artist"), "someone");
  // The input does have this tag; it is left out of the copied global metadata.
  EXPECT_EQ(DictValue(oc->metadata, "creation_time"), "<none>");
  // A re-encoded stream gets its own encoder tag when its encoder opens.
  EXPECT_EQ(DictValue(oc->streams[0]->metadata, "encoder"), "<none>");
  ASSERT_EQ(oc->nb_chapters, 1u);
  // Rescaled first, because the chapter's time base need not be the 1/1000 it was written with.
  EXPECT_EQ(ff::av_rescale_q(oc->chapters[0]->end, oc->chapters[0]->time_base, AVRational{1, 1000}), 500);
  EXPECT_EQ(DictValue(oc->chapters[0]->metadata, "title"), "Intro");

  // An index of -1 means "from no input" and switches the default copying off.
  ASSERT_EQ(OpenOutput("-map_metadata -1 -map_chapters -1 -c:a pcm_s16le", Path("b.mkv")).ret, 1) << FTask->FLastErrMsg;
  oc = FTask->Foutput_files[1]->ctx.get();
  EXPECT_EQ(DictValue(oc->metadata, "artist"), "<none>");
  EXPECT_EQ(oc->nb_chapters, 0u);

  // The global metadata of the input into the first output stream.
  ASSERT_EQ(OpenOutput("-map_metadata:s:a 0:g -c:a pcm_s16le", Path("c.mkv")).ret, 2) << FTask->FLastErrMsg;
  oc = FTask->Foutput_files[2]->ctx.get();
  EXPECT_EQ(DictValue(oc->streams[0]->metadata, "artist"), "someone");
  // Mapping the global metadata to a stream replaces the default copy, so the output's own
  // metadata stays without it.
  EXPECT_EQ(DictValue(oc->metadata, "artist"), "<none>");

  // A copied stream keeps the tag of the encoder that made it.
  ASSERT_EQ(OpenOutput("-c:a copy", Path("d.mkv")).ret, 3) << FTask->FLastErrMsg;
  EXPECT_EQ(DictValue(FTask->Foutput_files[3]->ctx->streams[0]->metadata, "encoder"), "an older encoder");
}

TEST_F(AttachmentsMetadata, MetadataEntriesAndPrograms) {
  OpenAudioVideo();
  const TOpenResult r = OpenOutput(
      "-metadata:s:v:0 language=eng -metadata comment=hello -metadata:s:v rotate=90 -program title=Prog:st=0:st=1 "
      "-metadata:p:0 service_name=tv -c:v libx264rgb -c:a aac",
      Path("x.ts"));
  ASSERT_EQ(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  AVFormatContext* oc = FTask->Foutput_files[0]->ctx.get();
  // "s:v:0" reaches the first video stream only; the audio stream next to it stays without a
  // language.
  EXPECT_EQ(DictValue(oc->streams[0]->metadata, "language"), "eng");
  EXPECT_EQ(DictValue(oc->streams[1]->metadata, "language"), "<none>");
  EXPECT_EQ(DictValue(oc->metadata, "comment"), "hello");
  // "rotate" is a display rotation, not a tag.
  EXPECT_EQ(DictValue(oc->streams[0]->metadata, "rotate"), "<none>");
  EXPECT_EQ(Ost(0).rotate_overridden, 1);
  EXPECT_EQ(Ost(0).rotate_override_value, 90);
  ASSERT_EQ(oc->nb_programs, 1u);
  EXPECT_EQ(DictValue(oc->programs[0]->metadata, "title"), "Prog");
  EXPECT_EQ(DictValue(oc->programs[0]->metadata, "service_name"), "tv");
  // One index for each "st=" of the option, here streams 0 and 1.
  EXPECT_EQ(oc->programs[0]->nb_stream_indexes, 2u);

  const struct {
    const char* args;
    const char* raised;
  } failures[] = {
      {"-metadata foo", "No \"=\" character in metadata string foo."},
      {"-metadata:x a=b", "Invalid metadata specifier x."},
      {"-metadata:p:2 a=b", "Invalid program index 2 in metadata specifier."},
      {"-program x", "No \"=\" character in program string x."},
      {"-program title=a:bad=1", "Unknown program key bad."},
      {"-map_metadata 5", "Invalid input file index 5 while processing metadata maps"},
      {"-map_chapters 5", "Invalid input file index 5 in chapter mapping."},
  };
  // Each bad option must raise its exact message and leave no output file behind.
  for (const auto& f : failures) {
    const TOpenResult bad = OpenOutput(std::string(f.args) + " -c:v libx264rgb -an", Path("y.ts"));
    EXPECT_EQ(bad.raised, f.raised) << f.args;
    EXPECT_FALSE(Exists(Path("y.ts"))) << f.args;
  }
}
