// The options of one file being opened: one slot per per-file option of the
// table, per-stream lists of (specifier, value), and what the handlers
// collect for the opening code (stream maps, channel maps, attachments,
// stream ids).
//
// Thread contract: lives for one open call on the thread that opens the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcode/options/OptionTypes.h"

class TCustomFFmpegOpt;

// A "-map" argument as written: [-]file[:specifier][?][,syncfile[:syncspec]]
// or [linklabel]. Matching it against the opened inputs is the opening
// code's job.
struct TStreamMapEntry {
  std::string arg;           // the argument as typed, for messages
  int disabled = 0;          // leading "-": a negative map
  int file_index = -1;       // -1 for a link label
  std::string specifier;     // stream specifier after the file index
  int allow_unused = 0;      // trailing "?": matching nothing is no error
  int sync_file_index = -1;  // -1: no sync stream given
  std::string sync_specifier;
  std::string linklabel;  // filter-graph output label, without brackets
};

// A "-map_channel" argument: [file.stream.channel|-1][:outfile.outstream].
struct TChannelMapEntry {
  int file_idx = -1;  // -1: a muted channel
  int stream_idx = -1;
  int channel_idx = -1;
  int ofile_idx = -1;  // -1: not given
  int ostream_idx = -1;
};

// Which slot a per-file row writes.
enum class TFileSlot : uint8_t {
  ss,
  sseof,
  seek_timestamp,
  f,
  c,
  ac,
  ar,
  r,
  s,
  pix_fmt,
  itsoffset,
  stream_loop,
  re,
  accurate_seek,
  thread_queue_size,
  itsscale,
  dump_attachment,
  hwaccel,
  hwaccel_device,
  hwaccel_output_format,
  autorotate,
  map_chapters,
  t,
  to,
  fs,
  muxpreload,
  muxdelay,
  shortest,
  bitexact,
  vn,
  an,
  sn,
  dn,
  metadata,
  frames,
  bsf,
  tag,
  sample_fmt,
  q,
  force_key_frames,
  force_fps,
  aspect,
  rc_override,
  intra_matrix,
  inter_matrix,
  chroma_intra_matrix,
  top,
  map_metadata,
  copyinkf,
  copypriorss,
  filter,
  filter_script,
  reinit_filter,
  fix_sub_duration,
  canvas_size,
  pass,
  passlogfile,
  max_muxing_queue_size,
  guess_layout_max,
  apad,
  discard,
  disposition,
  program,
  time_base,
  enc_time_base,
};

struct TFileOptions {
  // The file group of the task's parse context; set by init.
  TOptionGroup* g = nullptr;

  // Times in microseconds; AV_NOPTS_VALUE = not given.
  int64_t ss = AV_NOPTS_VALUE;
  int64_t sseof = AV_NOPTS_VALUE;
  int seek_timestamp = 0;
  std::string f;

  TSpecifierList c, ac, ar, r, s, pix_fmt;  // c: string, ac/ar: int, r/s/pix_fmt: string

  int64_t itsoffset = 0;
  int stream_loop = 0;
  int re = 0;
  int accurate_seek = 1;
  int thread_queue_size = 0;

  TSpecifierList itsscale, dump_attachment, hwaccel, hwaccel_device, hwaccel_output_format, autorotate;

  std::vector<TStreamMapEntry> stream_maps;
  std::vector<TChannelMapEntry> audio_channel_maps;

  // Set by handlers that write metadata themselves (timestamp, timecode).
  int metadata_global_manual = 0;
  int metadata_streams_manual = 0;
  int metadata_chapters_manual = 0;
  std::vector<std::string> attachments;

  int map_chapters = 2147483647;
  int64_t t = INT64_MAX;   // microseconds; INT64_MAX = no limit
  int64_t to = INT64_MAX;  // microseconds
  int64_t fs = INT64_MAX;  // bytes
  float muxpreload = 0;    // seconds
  float muxdelay = 0.7f;   // seconds
  int shortest = 0, bitexact = 0, vn = 0, an = 0, sn = 0, dn = 0;

  // Output stream index -> stream id ("-streamid index:value").
  std::vector<int> streamid_map;

  TSpecifierList metadata, frames, bsf, tag, sample_fmt, q, force_key_frames, force_fps, aspect, rc_override,
      intra_matrix, inter_matrix, chroma_intra_matrix, top, map_metadata, copyinkf, copypriorss, filter, filter_script,
      reinit_filter, fix_sub_duration, canvas_size, pass, passlogfile, max_muxing_queue_size, guess_layout_max, apad,
      discard, disposition, program, time_base, enc_time_base;

  // Resets every slot to its default and the task's parse context (both
  // groups emptied, fresh routing dictionaries); points g at the file group.
  void init(TCustomFFmpegOpt& ATask);
  // Frees what the slots hold and the task's parse context.
  void uninit(TCustomFFmpegOpt& ATask);

  // The address of a slot; per-stream slots are TSpecifierList.
  void* SlotAddress(TFileSlot ASlot);

private:
  void ResetSlots();
};
