// An output's metadata: maps from the inputs ("-map_metadata"), chapters,
// the global and stream metadata copied by default, programs ("-program")
// and the entries set by hand ("-metadata").
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/logger/Logger.h"
#include "transcode/files/CustomFFmpegFiles.h"
#include "transcode/files/OpeningSupport.h"

// AIndex and AStreamSpec are written only when the text supplies them, so callers preset the index
// to 0. "s:a:0" gives type 's' with the specifier "a:0", and "c:2" gives type 'c' with index 2.
void TCustomFFmpegFiles::ParseMetaType(const std::string& AArg, char& AType, int& AIndex, std::string& AStreamSpec) {
  // "g", "s[:stream spec]", "c[:index]", "p[:index]"; empty is global.
  if (AArg.empty()) {
    AType = 'g';
    return;
  }
  AType = AArg[0];
  switch (AType) {
    case 'g':
      break;
    case 's':
      if (AArg.size() > 1 && AArg[1] != ':') RaiseFatal("Invalid metadata specifier %s.", AArg.c_str());
      AStreamSpec = AArg.size() > 1 ? AArg.substr(2) : "";
      break;
    case 'c':
    case 'p':
      if (AArg.size() > 1 && AArg[1] == ':') AIndex = static_cast<int>(std::strtol(AArg.c_str() + 2, nullptr, 0));
      break;
    default:
      RaiseFatal("Invalid metadata specifier %s.", AArg.c_str());
  }
}

// Resolves both sides to a dictionary address and merges input into output without replacing keys
// already there. It also raises the manual flags by which ApplyMetadata later skips its automatic
// copies.
void TCustomFFmpegFiles::CopyMetadata(TFileOptions& o, const std::string& AOutSpec, const std::string& AInSpec,
                                      AVFormatContext* oc, AVFormatContext* ic) {
  char type_in = 0, type_out = 0;
  int idx_in = 0, idx_out = 0;
  std::string istream_spec, ostream_spec;
  ParseMetaType(AInSpec, type_in, idx_in, istream_spec);
  ParseMetaType(AOutSpec, type_out, idx_out, ostream_spec);

  // ApplyMetadata passes a null input for a negative file index. An output specifier left out
  // turns off all three kinds of automatic copy.
  if (!ic) {
    // "-map_metadata -1": no automatic copies of what the output names.
    if (type_out == 'g' || AOutSpec.empty()) o.metadata_global_manual = 1;
    if (type_out == 's' || AOutSpec.empty()) o.metadata_streams_manual = 1;
    if (type_out == 'c' || AOutSpec.empty()) o.metadata_chapters_manual = 1;
    return;
  }
  // Either side is enough: mapping the input's global metadata to an output stream turns off the
  // automatic copies of both global and stream metadata.
  if (type_in == 'g' || type_out == 'g') o.metadata_global_manual = 1;
  if (type_in == 's' || type_out == 's') o.metadata_streams_manual = 1;
  if (type_in == 'c' || type_out == 'c') o.metadata_chapters_manual = 1;

  // Hands back the address of the dictionary pointer, not the dictionary, because av_dict_copy
  // creates the dictionary when the pointer is still null.
  auto dictionary = [&](char AType, int AIndex, AVFormatContext* AContext) -> AVDictionary** {
    switch (AType) {
      case 'g':
        return &AContext->metadata;
      case 'c':
        if (AIndex < 0 || AIndex >= static_cast<int>(AContext->nb_chapters))
          RaiseFatal("Invalid %s index %d while processing metadata maps.", "chapter", AIndex);
        return &AContext->chapters[AIndex]->metadata;
      case 'p':
        if (AIndex < 0 || AIndex >= static_cast<int>(AContext->nb_programs))
          RaiseFatal("Invalid %s index %d while processing metadata maps.", "program", AIndex);
        return &AContext->programs[AIndex]->metadata;
      default:
        return nullptr;  // streams: below
    }
  };
  AVDictionary** meta_in = dictionary(type_in, idx_in, ic);
  AVDictionary** meta_out = dictionary(type_out, idx_out, oc);

  if (type_in == 's') {
    // The first matching input stream.
    for (unsigned i = 0; i < ic->nb_streams && !meta_in; i++)
      if (CheckStreamSpecifier(ic, ic->streams[i], istream_spec.c_str()) > 0) meta_in = &ic->streams[i]->metadata;
    // Must not fall through, as meta_in is dereferenced below.
    if (!meta_in) RaiseFatal("Stream specifier %s does not match any streams.", istream_spec.c_str());
  }
  // The input side uses one stream, but on the output side each matching stream receives the
  // entries; no match at all is not an error.
  if (type_out == 's') {
    for (unsigned i = 0; i < oc->nb_streams; i++)
      if (CheckStreamSpecifier(oc, oc->streams[i], ostream_spec.c_str()) > 0)
        ff::av_dict_copy(&oc->streams[i]->metadata, *meta_in, AV_DICT_DONT_OVERWRITE);
  } else {
    ff::av_dict_copy(meta_out, *meta_in, AV_DICT_DONT_OVERWRITE);
  }
}

// Moves the input's chapters onto the output's timeline and trims them to its range. With a 1/1000
// time base, an output start of 10 s, no input offset and a recording time of 3 s, ts_off is 10000
// and rt is 3000, so a chapter from 5000 to 15000 becomes 0 to 3000.
void TCustomFFmpegFiles::CopyChapters(TInputFile& AInput, TOutputFile& AOutput, bool ACopyMetadata) {
  AVFormatContext* is = AInput.ctx.get();
  AVFormatContext* os = AOutput.ctx.get();
  for (unsigned i = 0; i < is->nb_chapters; i++) {
    const AVChapter* in_ch = is->chapters[i];
    const int64_t start_time = AOutput.start_time == AV_NOPTS_VALUE ? 0 : AOutput.start_time;
    const int64_t ts_off = ff::av_rescale_q(start_time - AInput.ts_offset, AV_TIME_BASE_Q, in_ch->time_base);
    // INT64_MAX means no limit and is passed on unscaled, so that the comparisons below can still
    // recognise it.
    const int64_t rt = AOutput.recording_time == INT64_MAX
                           ? INT64_MAX
                           : ff::av_rescale_q(AOutput.recording_time, AV_TIME_BASE_Q, in_ch->time_base);
    if (in_ch->end < ts_off) continue;
    // The test for INT64_MAX comes first because adding a positive ts_off to it would overflow.
    // Stopping here, instead of skipping, relies on the chapters being ordered by start time.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;

    // The muxer frees the chapters with its context.
    auto** grown =
        static_cast<AVChapter**>(ff::av_realloc_array(os->chapters, os->nb_chapters + 1, sizeof(AVChapter*)));
    if (!grown) RaiseFatal("%s", ErrorText(AVERROR(ENOMEM)).c_str());
    // Stored only after the null check: a failed reallocation leaves the old array valid and still
    // owned by the context.
    os->chapters = grown;
    auto* out_ch = static_cast<AVChapter*>(ff::av_mallocz(sizeof(AVChapter)));
    if (!out_ch) RaiseFatal("%s", ErrorText(AVERROR(ENOMEM)).c_str());
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    out_ch->end = std::min(rt, in_ch->end - ts_off);
    if (ACopyMetadata) ff::av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    // The count grows only once the chapter is complete, so it never covers an unset slot if an
    // allocation above raises.
    os->chapters[os->nb_chapters++] = out_ch;
  }
}

// Each string is split into entries, checked, and only then applied. "title=News:st=0:st=1" as the
// first string makes program 1 with that title and streams 0 and 1.
void TCustomFFmpegFiles::ApplyPrograms(TFileOptions& o, AVFormatContext* oc) {
  // "title=...:program_num=...:st=...:st=..." with ":"-separated,
  // escapable tokens.
  for (size_t i = 0; i < o.program.size(); i++) {
    const std::string& text = o.program[i].str;
    if (text.empty()) RaiseFatal("program string is empty.");
    struct TEntry {
      std::string key, value;
    };
    std::vector<TEntry> entries;
    const char* p = text.c_str();
    while (*p) {
      // av_get_token resolves the escapes and leaves p on the separator or on the final zero,
      // which is why the step below is conditional.
      TAVMemoryPtr<char> token(ff::av_get_token(&p, ":"));
      if (!token) RaiseFatal("%s", ErrorText(AVERROR(ENOMEM)).c_str());
      if (*p) p++;
      const char* eq = std::strchr(token.get(), '=');
      if (!eq) RaiseFatal("No \"=\" character in program string %s.", text.c_str());
      entries.push_back({std::string(static_cast<const char*>(token.get()), eq), eq + 1});
    }
    // The default number is the position counted from 1. It is settled in a pass of its own,
    // because program_num may stand after the st entries that need it; if repeated, the last one
    // wins.
    int progid = static_cast<int>(i) + 1;
    for (const TEntry& e : entries)
      if (e.key == "program_num") progid = static_cast<int>(std::strtol(e.value.c_str(), nullptr, 0));
    // Unknown keys are rejected before the program is created, so a bad string leaves no
    // half-built program behind.
    for (const TEntry& e : entries)
      if (e.key != "title" && e.key != "program_num" && e.key != "st")
        RaiseFatal("Unknown program key %s.", e.key.c_str());

    // libavformat hands back the existing program when the id is already taken, so strings with
    // the same number add to one program.
    AVProgram* program = ff::av_new_program(oc, progid);
    if (!program) RaiseFatal("%s", ErrorText(AVERROR(ENOMEM)).c_str());
    for (const TEntry& e : entries) {
      if (e.key == "title")
        ff::av_dict_set(&program->metadata, "title", e.value.c_str(), 0);
      else if (e.key == "st")
        ff::av_program_add_stream_index(oc, progid, static_cast<unsigned>(std::strtol(e.value.c_str(), nullptr, 0)));
    }
  }
}

// The order decides which value wins. Maps run first because they set the manual flags, the
// automatic copies then fill in what is left, and the entries given by hand come last and
// overwrite.
void TCustomFFmpegFiles::ApplyMetadata(TFileOptions& o, TOutputFile& of) {
  AVFormatContext* oc = of.ctx.get();
  const int nb_input_files = static_cast<int>(Finput_files.size());

  // "-map_metadata[:outspec] infile[:inspec]"; infile -1 only disables the
  // automatic copies.
  for (const TSpecifierOpt& map : o.map_metadata) {
    char* rest = nullptr;
    const int in_file_index = static_cast<int>(std::strtol(map.str.c_str(), &rest, 0));
    // Only the upper bound is an error; any negative index reaches CopyMetadata as a null input.
    if (in_file_index >= nb_input_files)
      RaiseFatal("Invalid input file index %d while processing metadata maps", in_file_index);
    // rest stands on the colon after the number, or at the end of the text. "0:s:1" yields file 0
    // and the specifier "s:1".
    const std::string in_spec = *rest ? rest + 1 : rest;
    CopyMetadata(o, map.specifier, in_spec, oc, in_file_index >= 0 ? Finput_files[in_file_index]->ctx.get() : nullptr);
  }

  int chapters_input_file = o.map_chapters;
  if (chapters_input_file >= nb_input_files) {
    // INT32_MAX is the value for an option that was not given; any other index past the last input
    // is an error.
    if (chapters_input_file != INT32_MAX)
      RaiseFatal("Invalid input file index %d in chapter mapping.", chapters_input_file);
    // Not given: the first input that has chapters.
    chapters_input_file = -1;
    for (int i = 0; i < nb_input_files; i++)
      if (Finput_files[i]->ctx->nb_chapters) {
        chapters_input_file = i;
        break;
      }
  }
  // A negative index, whether given or left by a search that found nothing, copies no chapters.
  if (chapters_input_file >= 0) CopyChapters(*Finput_files[chapters_input_file], of, !o.metadata_chapters_manual);

  if (!o.metadata_global_manual && nb_input_files) {
    ff::av_dict_copy(&oc->metadata, Finput_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
    // A null value deletes the key. Both entries describe the input file and would not hold for
    // the new output.
    ff::av_dict_set(&oc->metadata, "duration", nullptr, 0);
    ff::av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
  }
  // Starts at this output's first stream, so the streams of earlier outputs keep their metadata.
  if (!o.metadata_streams_manual)
    for (size_t i = of.ost_index; i < Foutput_streams.size(); i++) {
      TOutputStream& ost = *Foutput_streams[i];
      if (ost.source_index < 0) continue;  // attachments, filter-graph outputs
      ff::av_dict_copy(&ost.st->metadata, Finput_streams[ost.source_index]->st->metadata, AV_DICT_DONT_OVERWRITE);
      // A re-encoded stream gets its own encoder tag when it is written.
      if (!ost.stream_copy) ff::av_dict_set(&ost.st->metadata, "encoder", nullptr, 0);
    }

  // Comes before the loop below so that "p" specifiers can address the programs it creates.
  ApplyPrograms(o, oc);

  for (const TSpecifierOpt& entry : o.metadata) {
    // Splits at the first "=", so a value may contain further ones: "title=a=b" stores "a=b" under
    // "title".
    const size_t eq = entry.str.find('=');
    if (eq == std::string::npos) RaiseFatal("No \"=\" character in metadata string %s.", entry.str.c_str());
    const std::string key = entry.str.substr(0, eq);
    const std::string value = entry.str.substr(eq + 1);
    const char* stored = value.empty() ? nullptr : value.c_str();  // "key=" removes the key
    char type = 0;
    int index = 0;
    std::string stream_spec;
    ParseMetaType(entry.specifier, type, index, stream_spec);
    if (type == 's') {
      for (unsigned j = 0; j < oc->nb_streams; j++) {
        if (CheckStreamSpecifier(oc, oc->streams[j], stream_spec.c_str()) <= 0) continue;
        // The output's records lie together from ost_index on, in the order of the context's
        // streams, so j indexes both lists.
        TOutputStream& ost = *Foutput_streams[of.ost_index + j];
        // A rotation is kept as a number on the stream record and not written as a tag; text that
        // is not entirely numeric leaves the record unchanged.
        if (key == "rotate") {
          char* tail = nullptr;
          const double theta = ff::av_strtod(value.c_str(), &tail);
          if (tail && !*tail) {
            ost.rotate_overridden = 1;
            ost.rotate_override_value = theta;
          }
        } else {
          ff::av_dict_set(&oc->streams[j]->metadata, key.c_str(), stored, 0);
        }
      }
      continue;
    }
    // Set in each case that gets this far, since ParseMetaType raises on other letters and 's' was
    // handled above.
    AVDictionary** m = nullptr;
    switch (type) {
      case 'g':
        m = &oc->metadata;
        break;
      case 'c':
        // The index counts the output's own chapters, after trimming by CopyChapters, and so may
        // differ from the input's numbering.
        if (index < 0 || index >= static_cast<int>(oc->nb_chapters))
          RaiseFatal("Invalid chapter index %d in metadata specifier.", index);
        m = &oc->chapters[index]->metadata;
        break;
      case 'p':
        // This is a position in the output's program list, not a program_num: "p:0" is the first
        // program whatever its id.
        if (index < 0 || index >= static_cast<int>(oc->nb_programs))
          RaiseFatal("Invalid program index %d in metadata specifier.", index);
        m = &oc->programs[index]->metadata;
        break;
    }
    ff::av_dict_set(m, key.c_str(), stored, 0);
  }
}
