/*
 * Resets the per-file option record around the opening of one file, and turns a slot id into the
 * address of the member that stores it. init has to run before options are applied: it clears the
 * record and the task's parse context and links the two through g. uninit clears both again and
 * cuts the link. The group behind g belongs to the task, so it is borrowed here and not freed.
 * SlotAddress hands out untyped pointers into the same record, so its callers must know the type
 * of each slot.
 */
#include "transcode/options/FileOptions.h"

#include "transcode/options/CustomFFmpegOpt.h"

void TFileOptions::ResetSlots() {
  // Kept aside because the assignment below would set g to null. Assigning a fresh object releases
  // the strings and lists and also restores defaults that are not zero, such as accurate_seek 1
  // and t at INT64_MAX.
  TOptionGroup* group = g;
  *this = TFileOptions();
  g = group;
}

// Drops whatever an earlier use left behind, so one record can serve several files in turn.
void TFileOptions::init(TCustomFFmpegOpt& ATask) {
  ResetSlots();
  ATask.FOptions->init_parse_context();
  // Points into the task's own option object, so g is usable only while that object exists.
  g = &ATask.FOptions->Foctx.file_opts;
}

// Clears g before the parse context is torn down, so the record does not keep a pointer to a group
// that has been emptied. init must run again before the next use.
void TFileOptions::uninit(TCustomFFmpegOpt& ATask) {
  ResetSlots();
  g = nullptr;
  ATask.FOptions->uninit_parse_context();
}

// The pointer must be cast back to the exact member type: int64_t for ss, std::string for f, float
// for muxdelay, TSpecifierList for c. It stays valid while this record exists.
void* TFileOptions::SlotAddress(TFileSlot ASlot) {
  // There is no default label, so a compiler can warn when a new enumerator lacks its case.
  switch (ASlot) {
    case TFileSlot::ss:
      return &ss;
    case TFileSlot::sseof:
      return &sseof;
    case TFileSlot::seek_timestamp:
      return &seek_timestamp;
    case TFileSlot::f:
      return &f;
    case TFileSlot::c:
      return &c;
    case TFileSlot::ac:
      return &ac;
    case TFileSlot::ar:
      return &ar;
    case TFileSlot::r:
      return &r;
    case TFileSlot::s:
      return &s;
    case TFileSlot::pix_fmt:
      return &pix_fmt;
    case TFileSlot::itsoffset:
      return &itsoffset;
    case TFileSlot::stream_loop:
      return &stream_loop;
    case TFileSlot::re:
      return &re;
    case TFileSlot::accurate_seek:
      return &accurate_seek;
    case TFileSlot::thread_queue_size:
      return &thread_queue_size;
    case TFileSlot::itsscale:
      return &itsscale;
    case TFileSlot::dump_attachment:
      return &dump_attachment;
    case TFileSlot::hwaccel:
      return &hwaccel;
    case TFileSlot::hwaccel_device:
      return &hwaccel_device;
    case TFileSlot::hwaccel_output_format:
      return &hwaccel_output_format;
    case TFileSlot::autorotate:
      return &autorotate;
    case TFileSlot::map_chapters:
      return &map_chapters;
    case TFileSlot::t:
      return &t;
    case TFileSlot::to:
      return &to;
    case TFileSlot::fs:
      return &fs;
    case TFileSlot::muxpreload:
      return &muxpreload;
    case TFileSlot::muxdelay:
      return &muxdelay;
    case TFileSlot::shortest:
      return &shortest;
    case TFileSlot::bitexact:
      return &bitexact;
    case TFileSlot::vn:
      return &vn;
    case TFileSlot::an:
      return &an;
    case TFileSlot::sn:
      return &sn;
    case TFileSlot::dn:
      return &dn;
    case TFileSlot::metadata:
      return &metadata;
    case TFileSlot::frames:
      return &frames;
    case TFileSlot::bsf:
      return &bsf;
    case TFileSlot::tag:
      return &tag;
    case TFileSlot::sample_fmt:
      return &sample_fmt;
    case TFileSlot::q:
      return &q;
    case TFileSlot::force_key_frames:
      return &force_key_frames;
    case TFileSlot::force_fps:
      return &force_fps;
    case TFileSlot::aspect:
      return &aspect;
    case TFileSlot::rc_override:
      return &rc_override;
    case TFileSlot::intra_matrix:
      return &intra_matrix;
    case TFileSlot::inter_matrix:
      return &inter_matrix;
    case TFileSlot::chroma_intra_matrix:
      return &chroma_intra_matrix;
    case TFileSlot::top:
      return &top;
    case TFileSlot::map_metadata:
      return &map_metadata;
    case TFileSlot::copyinkf:
      return &copyinkf;
    case TFileSlot::copypriorss:
      return &copypriorss;
    case TFileSlot::filter:
      return &filter;
    case TFileSlot::filter_script:
      return &filter_script;
    case TFileSlot::reinit_filter:
      return &reinit_filter;
    case TFileSlot::fix_sub_duration:
      return &fix_sub_duration;
    case TFileSlot::canvas_size:
      return &canvas_size;
    case TFileSlot::pass:
      return &pass;
    case TFileSlot::passlogfile:
      return &passlogfile;
    case TFileSlot::max_muxing_queue_size:
      return &max_muxing_queue_size;
    case TFileSlot::guess_layout_max:
      return &guess_layout_max;
    case TFileSlot::apad:
      return &apad;
    case TFileSlot::discard:
      return &discard;
    case TFileSlot::disposition:
      return &disposition;
    case TFileSlot::program:
      return &program;
    case TFileSlot::time_base:
      return &time_base;
    case TFileSlot::enc_time_base:
      return &enc_time_base;
  }
  // Reached only by a value outside the enumeration, since each enumerator has a case above.
  return nullptr;
}
