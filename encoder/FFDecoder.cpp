/*
 * Turns an opened FFmpeg input into a readable report. FileInfoText holds the decoder's lock from
 * start to end and appends each section to one string; the helpers above it only format and keep
 * no state. StreamText builds the line of one stream and gets its codec part from CodecText, while
 * AppendMetadata serves the file, chapters, programs and streams alike. The context is only read
 * here and stays with whoever attached it.
 */
#include "encoder/FFDecoder.h"

#include <sys/stat.h>

#include <cinttypes>
#include <vector>

#include "foundation/Format.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/logger/Logger.h"

namespace {

// Each limit belongs to the smaller unit: 1024 gives "1024 Byte", 1536 gives "1.50 KB". The cast
// to int is reached only for values up to 1024, so it cannot cut off a large size.
std::string SizeText(int64_t ABytes) {
  const double size = static_cast<double>(ABytes);
  if (ABytes <= 1024) return Format("%d Byte", static_cast<int>(ABytes));
  if (ABytes <= 1024 * 1024) return Format("%.2f KB", size / 1024);
  if (ABytes <= 1024 * 1024 * 1024) return Format("%.2f MB", size / (1024 * 1024));
  return Format("%.2f GB", size / (1024.0 * 1024 * 1024));
}

// One line per entry, the key padded to 16 characters; nothing without
// entries.
void AppendMetadata(std::string& AText, const AVDictionary* AMetadata, const char* AIndent) {
  if (!AMetadata || ff::av_dict_count(AMetadata) == 0) return;
  AText += Format("%sMetadata:\n", AIndent);
  for (const AVDictionaryEntry* e = nullptr; (e = ff::av_dict_get(AMetadata, "", e, AV_DICT_IGNORE_SUFFIX));)
    AText += Format("%s  %-16s: %s\n", AIndent, e->key, e->value);
}

// A rate as the stream dump prints it: integers without decimals, else up
// to two.
std::string RateText(double ARate, const char* AUnit) {
  // Works in rounded hundredths, so the choice of format ignores floating-point noise. 29.97
  // becomes 2997 and prints with decimals; 25 becomes 2500 and prints as "25"; 90000 becomes
  // 9000000, a multiple of 100000, and prints as "90k".
  const uint64_t v = static_cast<uint64_t>(ARate * 100 + 0.5);
  if (v % 100) return Format(", %3.2f %s", ARate, AUnit);
  if (v % (100 * 1000)) return Format(", %1.0f %s", ARate, AUnit);
  return Format(", %1.0fk %s", ARate / 1000, AUnit);
}

// avcodec_string describes a codec context, but a stream carries only parameters, so they are
// copied into a temporary context that is never opened. If the allocation or the copy fails, the
// text stays "unknown" and the rest of the report goes on.
std::string CodecText(AVStream* AStream) {
  AVCodecContext* context = ff::avcodec_alloc_context3(nullptr);
  if (!context) return "unknown";
  std::string text = "unknown";
  if (ff::avcodec_parameters_to_context(context, AStream->codecpar) >= 0) {
    char buffer[256] = "";
    ff::avcodec_string(buffer, sizeof buffer, context, 0);
    text = buffer;
  }
  // Reached whether or not the copy succeeded, so the temporary context is freed on both paths.
  ff::avcodec_free_context(&context);
  return text;
}

// AIndex must be below nb_streams; FileInfoText checks this before each call.
std::string StreamText(AVFormatContext* AContext, unsigned AIndex) {
  AVStream* st = AContext->streams[AIndex];
  std::string line = Format("  Stream #%u", AIndex);
  if (AContext->iformat && (AContext->iformat->flags & AVFMT_SHOW_IDS)) line += Format("[0x%x]", st->id);
  if (const AVDictionaryEntry* lang = ff::av_dict_get(st->metadata, "language", nullptr, 0))
    line += Format("(%s)", lang->value);
  line += Format(", %d/%d", st->time_base.num, st->time_base.den);
  const std::string codec = CodecText(st);
  line += ": " + codec;

  const AVCodecParameters* par = st->codecpar;
  // The container's aspect ratio wins over the codec's; a zero numerator means the container gives
  // none.
  const AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : par->sample_aspect_ratio;
  // The codec description may carry the aspect ratio already.
  if (sar.num && sar.den && par->width && par->height && codec.find("SAR ") == std::string::npos) {
    AVRational display;
    // Display ratio is the picture size times the sample ratio: 720x576 with SAR 64:45 gives
    // 46080:25920, reduced to 16:9. The products are taken in 64 bits because width times
    // numerator can exceed an int.
    ff::av_reduce(&display.num, &display.den, static_cast<int64_t>(par->width) * sar.num,
                  static_cast<int64_t>(par->height) * sar.den, 1024 * 1024);
    line += Format(", SAR %d:%d DAR %d:%d", sar.num, sar.den, display.num, display.den);
  }
  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    // Each rate is printed only when both its terms are non-zero, which also keeps the divisions
    // below away from zero. The time base is inverted for printing: 1/90000 becomes "90k tbn".
    const bool fps = st->avg_frame_rate.den && st->avg_frame_rate.num;
    const bool tbr = st->r_frame_rate.den && st->r_frame_rate.num;
    const bool tbn = st->time_base.den && st->time_base.num;
    if (fps) line += RateText(av_q2d(st->avg_frame_rate), "fps");
    if (tbr) line += RateText(av_q2d(st->r_frame_rate), "tbr");
    if (tbn) line += RateText(1 / av_q2d(st->time_base), "tbn");
  }
  static const struct {
    int flag;
    const char* text;
  } kDispositions[] = {{AV_DISPOSITION_DEFAULT, " (default)"},
                       {AV_DISPOSITION_DUB, " (dub)"},
                       {AV_DISPOSITION_ORIGINAL, " (original)"},
                       {AV_DISPOSITION_COMMENT, " (comment)"},
                       {AV_DISPOSITION_LYRICS, " (lyrics)"},
                       {AV_DISPOSITION_KARAOKE, " (karaoke)"},
                       {AV_DISPOSITION_FORCED, " (forced)"},
                       {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
                       {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
                       {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"}};
  // Dispositions are bit flags, so a stream can get several labels, in table order.
  for (const auto& d : kDispositions)
    if (st->disposition & d.flag) line += d.text;
  line += "\n";
  AppendMetadata(line, st->metadata, "    ");
  return line;
}

}  // namespace

std::string TFFDecoder::FileInfoText() {
  // The task's run waits here before it frees the input.
  std::lock_guard<std::mutex> guard(FLock);
  if (!FContext) {
    FLastErrMsg = "file not loaded.";
    CurrentLogger()->Log(this, llWarning, FLastErrMsg);
    return std::string();
  }
  AVFormatContext* ic = FContext;
  std::string text;
  text += Format("File Name: %s\n", ic->url ? ic->url : "");
  if (ic->iformat) {
    text += Format("Format Name: %s\n", ic->iformat->name);
    if (ic->iformat->long_name) text += Format("Format Long Name: %s\n", ic->iformat->long_name);
  }

  int64_t size = -1;
  // Formats flagged AVFMT_NOFILE do no I/O through pb, so it is not asked for a size. A negative
  // size, from here or from avio_size, leads to the stat fallback, and if that fails too the size
  // is reported as 0.
  if (ic->iformat && !(ic->iformat->flags & AVFMT_NOFILE) && ic->pb) size = ff::avio_size(ic->pb);
  if (size < 0) {
    struct stat info;
    size = ic->url && stat(ic->url, &info) == 0 ? info.st_size : 0;
  }
  text += "File Size: " + SizeText(size) + "\n";

  AppendMetadata(text, ic->metadata, "");

  text += "Duration: ";
  if (ic->duration != AV_NOPTS_VALUE) {
    // The addition is left out where it would overflow int64_t.
    const int64_t duration = ic->duration + (ic->duration <= INT64_MAX - 5000 ? 5000 : 0);
    const int64_t seconds = duration / AV_TIME_BASE;
    const int64_t millis = (duration % AV_TIME_BASE) / 1000;
    // Hours are not wrapped into days: 90000 seconds print as 25:00:00.
    text += Format("%.2d:%.2d:%.2d.%.3d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                   static_cast<int>(seconds % 60), static_cast<int>(millis));
  } else {
    text += "N/A";
  }
  // The sign on its own: a start between -1 s and 0 has no whole seconds
  // to carry it.
  if (ic->start_time != AV_NOPTS_VALUE)
    text += Format(", start: %s%d.%06d", ic->start_time < 0 ? "-" : "",
                   static_cast<int>(llabs(ic->start_time) / AV_TIME_BASE),
                   static_cast<int>(llabs(ic->start_time) % AV_TIME_BASE));
  text += ", bitrate: ";
  // A bit rate of 0 counts as unknown. The division drops the fraction, so 1999 bit/s shows as 1
  // kb/s.
  text += ic->bit_rate ? Format("%" PRId64 " kb/s", ic->bit_rate / 1000) : std::string("N/A");
  text += "\n";

  for (unsigned i = 0; i < ic->nb_chapters; i++) {
    const AVChapter* ch = ic->chapters[i];
    // Chapter times are in the chapter's own time base; multiplying converts them to seconds, so
    // 5000 at 1/1000 prints as 5.000000.
    text += Format("Chapter #%u: start %.6f, end %.6f\n", i, ch->start * av_q2d(ch->time_base),
                   ch->end * av_q2d(ch->time_base));
    AppendMetadata(text, ch->metadata, "  ");
  }

  // Marks the streams already printed under a program. A stream shared by several programs is
  // printed under each of them but counted once in covered, so that covered can be compared with
  // nb_streams.
  std::vector<bool> listed(ic->nb_streams, false);
  unsigned covered = 0;
  for (unsigned j = 0; j < ic->nb_programs; j++) {
    const AVProgram* program = ic->programs[j];
    const AVDictionaryEntry* name = ff::av_dict_get(program->metadata, "name", nullptr, 0);
    text += Format("Program %d %s\n", program->id, name ? name->value : "");
    AppendMetadata(text, program->metadata, "  ");
    for (unsigned k = 0; k < program->nb_stream_indexes; k++) {
      const unsigned index = program->stream_index[k];
      // A program may name a stream index the context does not have; using it would read past the
      // streams array.
      if (index >= ic->nb_streams) continue;
      text += StreamText(ic, index);
      if (!listed[index]) covered++;
      listed[index] = true;
    }
  }
  // The heading appears only when programs exist and leave some stream out. Without programs the
  // loop below lists every stream with no heading.
  if (ic->nb_programs && covered < ic->nb_streams) text += "No Program\n";
  for (unsigned i = 0; i < ic->nb_streams; i++)
    if (!listed[i]) text += StreamText(ic, i);
  return text;
}
