// Attachments: files attached to an output as attachment streams
// ("-attach"), and attachment streams of an input written out to files
// ("-dump_attachment").
#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"

// Moves attachment data between files and the extradata of streams, in both directions. For an
// input, each dump entry is tested against every stream, and a match has its extradata written to
// the given file, or to one named by the stream's "filename" tag. For an output, each listed file
// is read whole into memory that a new attachment stream then owns. Blocking reads and writes run
// under a watchdog stamp. Names or files that cannot be used raise, while absent data or an
// existing target only logs a warning.
void TCustomFFmpegFiles::DumpAttachments(TFileOptions& o, AVFormatContext* ic) {
  for (const TSpecifierOpt& entry : o.dump_attachment)
    for (unsigned i = 0; i < ic->nb_streams; i++)
      if (CheckStreamSpecifier(ic, ic->streams[i], entry.specifier.c_str()) == 1)
        DumpAttachment(ic->streams[i], entry.str);
}

void TCustomFFmpegFiles::DumpAttachment(AVStream* st, const std::string& AFileName) {
  TRIZurora* log = CurrentLogger();
  // Messages number the input as the last record, so it must already be in Finput_files when its
  // attachments are dumped.
  const int file_index = static_cast<int>(Finput_files.size()) - 1;
  if (st->codecpar->extradata_size <= 0) {
    log->Log(this, llWarning, "No extradata to dump in stream #%d:%d.", file_index, st->index);
    return;
  }
  std::string filename = AFileName;
  if (filename.empty()) {
    const AVDictionaryEntry* e = ff::av_dict_get(st->metadata, "filename", nullptr, 0);
    if (!e || !*e->value)
      RaiseFatal("No filename specified and no \"filename\" tag in stream #%d:%d.", file_index, st->index);
    // The tag comes from the input, not from the user: it may name any
    // folder, climb out of one or name a protocol. Only its base name is
    // used, as a plain file in the working folder.
    const std::string tag = e->value;
    // Both separators count: "../fonts/a.ttf" and "C:\fonts\a.ttf" each give "a.ttf", while
    // "fonts/" gives an empty base, which is refused below.
    const size_t slash = tag.find_last_of("/\\");
    const std::string base = slash == std::string::npos ? tag : tag.substr(slash + 1);
    const bool plain =
        !base.empty() && base != "." && base != ".." && std::none_of(base.begin(), base.end(), [](char c) {
          return c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
    if (!plain)
      RaiseFatal("The \"filename\" tag \"%s\" of stream #%d:%d names no plain file; give -dump_attachment a file name.",
                 tag.c_str(), file_index, st->index);
    filename = "file:" + base;
  }

  // "-y" and "-n" only matter here: an output file is always replaced.
  if (Ffile_overwrite && Fno_file_overwrite) RaiseFatal("Error, both -y and -n supplied.");
  const char* protocol = ff::avio_find_protocol_name(filename.c_str());
  const bool local = protocol && std::strcmp(protocol, "file") == 0;
  // Flags of 0 ask only whether the file exists. If one local name serves two matching streams,
  // the second finds the first one's file and is skipped unless "-y" is set.
  if (local && !Ffile_overwrite && ff::avio_check(filename.c_str(), 0) == 0) {
    log->Log(this, llWarning, "File \"%s\" already exists. Ignored.", filename.c_str());
    return;
  }
  if (local)
    for (size_t i = 0; i < Finput_files.size(); i++) {
      const AVFormatContext* ctx = Finput_files[i]->ctx.get();
      if (ctx->iformat->flags & AVFMT_NOFILE) continue;
      if (ctx->url && filename == ctx->url) {
        log->Log(this, llWarning, "Output %s same as Input #%d - ignored.", filename.c_str(), static_cast<int>(i));
        return;
      }
    }

  AVIOContext* out = nullptr;
  int ret;
  {
    TWatchdogStamp watch(FLastWrite);
    ret = ff::avio_open2(&out, filename.c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  }
  if (ret < 0) RaiseFatal("Could not open file %s for writing.", filename.c_str());
  TAVIOContextPtr file(out);
  TWatchdogStamp watch(FLastWrite);
  ff::avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  // Pushes buffered bytes out while the stamp is still alive: locals are destroyed in reverse
  // order, so watch ends before file closes.
  ff::avio_flush(out);
}

void TCustomFFmpegFiles::AddAttachments(TFileOptions& o, AVFormatContext* oc) {
  for (const std::string& name : o.attachments) {
    AVIOContext* pb = nullptr;
    int ret;
    {
      TWatchdogStamp watch(FLastRead);
      ret = ff::avio_open2(&pb, name.c_str(), AVIO_FLAG_READ, &FReadCallback, nullptr);
    }
    if (ret < 0) RaiseFatal("Could not open attachment file %s.", name.c_str());
    TAVIOContextPtr file(pb);
    const int64_t len = ff::avio_size(pb);
    if (len <= 0) RaiseFatal("Could not get size of the attachment %s.", name.c_str());
    // Keeps the padded size within int, the type of extradata_size and of the read length.
    if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) RaiseFatal("Attachment %s too large.", name.c_str());
    TAVMemoryPtr<uint8_t> data(static_cast<uint8_t*>(ff::av_malloc(len + AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!data) RaiseFatal("Attachment %s too large.", name.c_str());
    {
      TWatchdogStamp watch(FLastRead);
      ret = ff::avio_read(pb, data.get(), static_cast<int>(len));
    }
    // A short read would attach garbage.
    if (ret != len) RaiseFatal("Could not read attachment file %s.", name.c_str());
    // FFmpeg requires zeroed padding after extradata, because its bit readers may run past the
    // end; extradata_size leaves the padding out.
    std::memset(data.get() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

    // Created only after the whole file has been read, so a failed read adds no stream. The -1
    // stands for no source stream.
    TOutputStream* ost = NewAttachmentStream(o, oc, -1);
    ost->stream_copy = 0;
    ost->attachment_filename = name;
    // Ownership passes to codecpar, which frees extradata with the library's allocator; hence
    // av_malloc above.
    ost->st->codecpar->extradata = data.release();
    ost->st->codecpar->extradata_size = static_cast<int>(len);

    size_t base = name.find_last_of('/');
    if (base == std::string::npos) base = name.find_last_of('\\');
    // "fonts/a.ttf" is tagged "a.ttf"; a name ending in its separator has no base and is kept
    // whole.
    const std::string tag = base == std::string::npos || base + 1 >= name.size() ? name : name.substr(base + 1);
    ff::av_dict_set(&ost->st->metadata, "filename", tag.c_str(), AV_DICT_DONT_OVERWRITE);
  }
}
