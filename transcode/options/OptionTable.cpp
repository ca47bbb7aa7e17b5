// The task's option table: the FFmpeg command-line tool's options in that
// tool's order, bound to this task, plus the engine's own rows.
#include "transcode/options/CustomFFmpegOpt.h"

// Fills a task's option table, the rows that the parser searches by name and that store_option
// follows to put a value in place. A row's flags and its target have to agree, because the flags
// alone tell store_option which member of the row's union to read. The three row functions each
// set one such member: a task field, a handler, or a slot in the file's options. Build adds the
// rows in a fixed order and closes them with a nameless row. The table is made once for each task
// on first use, since its rows hold addresses of that task's own fields.
class TOptionTableBuilder {
public:
  // Works directly on the task's own vector, so the rows outlive this short-lived builder.
  explicit TOptionTableBuilder(TCustomFFmpegOpt& ATask) : FTask(ATask), FRows(ATask.FOptionTable) {}

  // A global value option writing a task field.
  void Value(const char* AName, uint32_t AFlags, void* ADst, const char* AHelp, const char* AArgName = nullptr) {
    // The flags need a type and must not include OPT_OFFSET or OPT_SPEC, or store_option would
    // read the union as a slot.
    TOptionDef row{AName, AFlags, {}, AHelp, AArgName};
    // The void pointer loses the field's type, so the flag must match it: int for OPT_BOOL and
    // OPT_INT, float for OPT_FLOAT, std::string for OPT_STRING.
    row.u.dst_ptr = ADst;
    FRows.push_back(row);
  }
  void Handler(const char* AName, uint32_t AFlags, TOptionHandler AHandler, const char* AHelp,
               const char* AArgName = nullptr) {
    // The flags must hold no type flag. With one, store_option would treat the union as an address
    // and write there instead of calling the handler.
    TOptionDef row{AName, AFlags, {}, AHelp, AArgName};
    row.u.func_arg = AHandler;
    FRows.push_back(row);
  }
  // A per-file slot (OPT_OFFSET) or per-stream list (OPT_SPEC).
  void Slot(const char* AName, uint32_t AFlags, TFileSlot ASlot, const char* AHelp, const char* AArgName = nullptr) {
    // Needs OPT_OFFSET or OPT_SPEC plus a type flag. OPT_OFFSET keeps one value that a later use
    // replaces; OPT_SPEC collects entries, each with its stream specifier.
    TOptionDef row{AName, AFlags, {}, AHelp, AArgName};
    row.u.off = ASlot;
    FRows.push_back(row);
  }
  void Build();

private:
  TCustomFFmpegOpt& FTask;
  std::vector<TOptionDef>& FRows;
};

// ParseOptions and apply_option both call this before their first lookup; later calls return at
// once.
void TCustomFFmpegOpt::BuildOptionTable() {
  if (FOptionDef) return;
  TOptionTableBuilder(*this).Build();
  // Set only when all rows are in, because a growing vector may move them. Queued options also
  // point at rows, so the table must not change afterwards.
  FOptionDef = FOptionTable.data();
}

// Lookup takes the first row with a fitting name, so of two rows with the same name the later one
// would never be reached.
void TOptionTableBuilder::Build() {
  using T = TCustomFFmpegOpt;
  using S = TFileSlot;
  TCustomFFmpegOpt& t = FTask;
  // Rows with both bits pass the direction check for inputs and for outputs.
  constexpr uint32_t IO = OPT_INPUT | OPT_OUTPUT;
  // These two texts serve as the rows' help, which the parser prints when it matches or applies
  // the option.
  const char* ignored = "not supported by this engine, ignored";
  const char* refused = "not supported by this engine";
  // Only saves reallocations. More rows than this would still work, as the table's address is
  // taken after the last one.
  FRows.reserve(191);

  // Informational options: nothing to show in an engine, accepted with a warning.
  for (const char* name : {"L",       "h",         "?",        "help",     "-help",   "version",     "buildconf",
                           "formats", "muxers",    "demuxers", "devices",  "codecs",  "decoders",    "encoders",
                           "bsfs",    "protocols", "filters",  "pix_fmts", "layouts", "sample_fmts", "colors"})
    Handler(name, OPT_EXIT, &T::opt_ignored, ignored);
  // Both spellings share a handler, and EarlyLogLevel looks for exactly these two names, so
  // renaming a row here means changing it there.
  Handler("loglevel", HAS_ARG, &T::opt_loglevel, "set logging level", "loglevel");
  Handler("v", HAS_ARG, &T::opt_loglevel, "set logging level", "loglevel");
  Handler("report", 0, &T::opt_refused, refused);
  Handler("max_alloc", HAS_ARG, &T::opt_max_alloc, "set maximum size of a single allocated block", "bytes");
  Handler("cpuflags", HAS_ARG | OPT_EXPERT, &T::opt_cpuflags, "force specific cpu flags", "flags");
  Handler("hide_banner", OPT_EXPERT, &T::opt_ignored, ignored);

  // One value per file: a second "-f" in the same string replaces the first.
  Slot("f", HAS_ARG | OPT_STRING | OPT_OFFSET | IO, S::f, "force format", "fmt");
  // This switch and "n" write separate fields, so giving both sets both; nothing in the table
  // makes one cancel the other.
  Value("y", OPT_BOOL, &t.Ffile_overwrite, "overwrite output files");
  Value("n", OPT_BOOL, &t.Fno_file_overwrite, "never overwrite output files");
  Value("ignore_unknown", OPT_BOOL, &t.Fignore_unknown_streams, "Ignore unknown stream types");
  Value("copy_unknown", OPT_BOOL | OPT_EXPERT, &t.Fcopy_unknown_streams, "Copy unknown stream types");
  // Shares its list with "codec" below, so "-c:v a -codec:a b" puts two entries into one list in
  // the order typed.
  Slot("c", HAS_ARG | OPT_STRING | OPT_SPEC | IO, S::c, "codec name", "codec");
  Slot("codec", HAS_ARG | OPT_STRING | OPT_SPEC | IO, S::c, "codec name", "codec");
  Handler("pre", 0, &T::opt_refused, refused);
  // A handler with OPT_PERFILE joins the file group and so receives the file's options. Handlers
  // without it run with the global group and get a null pointer.
  Handler("map", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_map, "set input stream mapping",
          "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]");
  Handler("map_channel", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_map_channel,
          "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]");
  // The part after the name's colon is kept as the specifier: "-map_metadata:s:a 0:g" gives the
  // specifier "s:a" and the value "0:g".
  Slot("map_metadata", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::map_metadata,
       "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]");
  Slot("map_chapters", HAS_ARG | OPT_INT | OPT_EXPERT | OPT_OFFSET | OPT_OUTPUT, S::map_chapters,
       "set chapters mapping", "input_file_index");
  Slot("t", HAS_ARG | OPT_TIME | OPT_OFFSET | IO, S::t, "record or transcode \"duration\" seconds of audio/video",
       "duration");
  // Writes the same slot as "t", but takes the number as it is. "-t 00:01:30" and "-t_microsecond
  // 90000000" both store 90000000, and the later of the two wins.
  Slot("t_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | IO, S::t, "duration in microseconds", "microseconds");
  Slot("to", HAS_ARG | OPT_TIME | OPT_OFFSET | IO, S::to, "record or transcode stop time", "time_stop");
  // Shares the slot of "to" but is marked for outputs only, so in an input's string apply_group
  // answers it with EINVAL.
  Slot("to_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_OUTPUT, S::to, "stop time in microseconds",
       "microseconds");
  // Held in 64 bits, so limits above 2147483647 bytes can be given.
  Slot("fs", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_OUTPUT, S::fs, "set the limit file size in bytes", "limit_size");
  Slot("ss", HAS_ARG | OPT_TIME | OPT_OFFSET | IO, S::ss, "set the start time offset", "time_off");
  // The same slot as "ss", again in plain microseconds.
  Slot("ss_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | IO, S::ss, "start time offset in microseconds",
       "microseconds");
  Slot("sseof", HAS_ARG | OPT_TIME | OPT_OFFSET | OPT_INPUT, S::sseof, "set the start time offset relative to EOF",
       "time_off");
  // An integer with an argument, not a switch: it is written "-seek_timestamp 1" and has no "no"
  // form.
  Slot("seek_timestamp", HAS_ARG | OPT_INT | OPT_OFFSET | OPT_INPUT, S::seek_timestamp,
       "enable/disable seeking by timestamp with -ss");
  // A switch, turned off with "-noaccurate_seek", which stores 0 in the slot.
  Slot("accurate_seek", OPT_BOOL | OPT_OFFSET | OPT_EXPERT | OPT_INPUT, S::accurate_seek,
       "enable/disable accurate seeking with -ss");
  Slot("itsoffset", HAS_ARG | OPT_TIME | OPT_OFFSET | OPT_EXPERT | OPT_INPUT, S::itsoffset, "set the input ts offset",
       "time_off");
  // Shares its slot with "itsoffset", so the last one typed decides.
  Slot("itsoffset_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET | OPT_EXPERT | OPT_INPUT, S::itsoffset,
       "input ts offset in microseconds", "microseconds");
  // Collected for each specifier, so different streams of one input can be given different scales.
  Slot("itsscale", HAS_ARG | OPT_DOUBLE | OPT_SPEC | OPT_EXPERT | OPT_INPUT, S::itsscale, "set the input ts scale",
       "scale");
  Handler("timestamp", HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_recording_timestamp,
          "set the recording timestamp ('now' to set the current time)", "time");
  // Repeated use adds up. "-metadata:s:a:0 language=eng" appends the specifier "s:a:0" with the
  // whole text "language=eng", which is not split at this point.
  Slot("metadata", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::metadata, "add metadata", "string=string");
  Slot("program", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_EXPERT | OPT_OUTPUT, S::program,
       "add program with specified streams", "title=string:st=number...");
  Handler("dframes", HAS_ARG | OPT_PERFILE | OPT_EXPERT | OPT_OUTPUT, &T::opt_data_frames,
          "set the number of data frames to output", "number");
  Handler("benchmark", 0, &T::opt_refused, refused);
  Handler("benchmark_all", 0, &T::opt_refused, refused);
  Handler("progress", HAS_ARG | OPT_EXPERT, &T::opt_progress, "write program-readable progress information", "url");
  Handler("stdin", 0, &T::opt_refused, refused);
  Handler("timelimit", 0, &T::opt_refused, refused);
  // A task field, so the switch holds for the whole task and not just for the file in whose string
  // it stands.
  Value("dump", OPT_BOOL | OPT_EXPERT, &t.Fdo_pkt_dump, "dump each input packet");
  Value("hex", OPT_BOOL | OPT_EXPERT, &t.Fdo_hex_dump, "when dumping packets, also dump the payload");
  Slot("re", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | OPT_INPUT, S::re, "read input at native frame rate");
  Handler("target", HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_target,
          "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes "
          "\"pal-\", \"ntsc-\" or \"film-\")",
          "type");
  Handler("vsync", HAS_ARG | OPT_EXPERT, &T::opt_vsync, "video sync method", "");
  // The field must be a float, since store_option writes through a float pointer.
  Value("frame_drop_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &t.Fframe_drop_threshold, "frame drop threshold", "");
  Value("async", HAS_ARG | OPT_INT | OPT_EXPERT, &t.Faudio_sync_method, "audio sync method", "");
  Value("adrift_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &t.Faudio_drift_threshold, "audio drift threshold",
        "threshold");
  Value("copyts", OPT_BOOL | OPT_EXPERT, &t.Fcopy_ts, "copy timestamps");
  Value("start_at_zero", OPT_BOOL | OPT_EXPERT, &t.Fstart_at_zero,
        "shift input timestamps to start at 0 when using copyts");
  Value("copytb", HAS_ARG | OPT_INT | OPT_EXPERT, &t.Fcopy_tb, "copy input stream time base when stream copying",
        "mode");
  // Output only, and kept per file, so one output can use it while another does not.
  Slot("shortest", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | OPT_OUTPUT, S::shortest,
       "finish encoding within shortest input");
  Slot("bitexact", OPT_BOOL | OPT_EXPERT | OPT_OFFSET | IO, S::bitexact, "bitexact mode");
  Slot("apad", OPT_STRING | HAS_ARG | OPT_SPEC | OPT_OUTPUT, S::apad, "audio pad", "");
  Value("dts_delta_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &t.Fdts_delta_threshold,
        "timestamp discontinuity delta threshold", "threshold");
  Value("dts_error_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, &t.Fdts_error_threshold,
        "timestamp error delta threshold", "threshold");
  Value("xerror", OPT_BOOL | OPT_EXPERT, &t.Fexit_on_error, "exit on error");
  // Ignored, yet marked with HAS_ARG so that its argument is consumed with it. Otherwise the flags
  // would be read as a stray word, which ends a halting parse.
  Handler("abort_on", HAS_ARG | OPT_EXPERT, &T::opt_ignored, ignored, "flags");
  // A switch can have a specifier too: "-copyinkf:v" adds an entry with the specifier "v" and the
  // value 1.
  Slot("copyinkf", OPT_BOOL | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::copyinkf, "copy initial non-keyframes");
  Slot("copypriorss", OPT_INT | HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::copypriorss,
       "copy or discard frames before start time");
  // Stored in the entry's 64-bit member, so whoever reads this list has to read i64 and not i.
  Slot("frames", OPT_INT64 | HAS_ARG | OPT_SPEC | OPT_OUTPUT, S::frames, "set the number of frames to output",
       "number");
  Slot("tag", OPT_STRING | HAS_ARG | OPT_SPEC | OPT_EXPERT | IO, S::tag, "force codec tag/fourcc", "fourcc/tag");
  // Fills a list of doubles directly, while "qscale" below goes through a handler.
  Slot("q", HAS_ARG | OPT_EXPERT | OPT_DOUBLE | OPT_SPEC | OPT_OUTPUT, S::q, "use fixed quality scale (VBR)", "q");
  Handler("qscale", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_qscale, "use fixed quality scale (VBR)",
          "q");
  // For "-profile:v high" the handler gets the full "profile:v", so the specifier is still
  // available to it.
  Handler("profile", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_profile, "set profile", "profile");
  Slot("filter", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::filter, "set stream filtergraph", "filter_graph");
  Value("filter_threads", HAS_ARG | OPT_INT, &t.Ffilter_nbthreads, "number of non-complex filter threads");
  // Only the file's name is stored at this point; the script is not read while parsing.
  Slot("filter_script", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::filter_script,
       "read stream filtergraph description from a file", "filename");
  Slot("reinit_filter", HAS_ARG | OPT_INT | OPT_SPEC | OPT_INPUT, S::reinit_filter,
       "reinit filtergraph on input parameter changes", "");
  // Has no OPT_PERFILE, so it runs with the global group, before the presets and the file's own
  // options. "lavfi" below is a second name for the same handler.
  Handler("filter_complex", HAS_ARG | OPT_EXPERT, &T::opt_filter_complex, "create a complex filtergraph",
          "graph_description");
  Value("filter_complex_threads", HAS_ARG | OPT_INT, &t.Ffilter_complex_nbthreads,
        "number of threads for -filter_complex");
  Handler("lavfi", HAS_ARG | OPT_EXPERT, &T::opt_filter_complex, "create a complex filtergraph", "graph_description");
  Handler("filter_complex_script", HAS_ARG | OPT_EXPERT, &T::opt_filter_complex_script,
          "read complex filtergraph description from a file", "filename");
  // Turned off with "-nostats".
  Value("stats", OPT_BOOL, &t.Fprint_stats, "print progress report during encoding");
  Handler("attach", HAS_ARG | OPT_PERFILE | OPT_EXPERT | OPT_OUTPUT, &T::opt_attach,
          "add an attachment to the output file", "filename");
  Slot("dump_attachment", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_EXPERT | OPT_INPUT, S::dump_attachment,
       "extract an attachment into a file", "filename");
  // Negative counts can be typed, because the word after the name is taken as its value even when
  // it starts with a dash: "-stream_loop -1" stores -1.
  Slot("stream_loop", OPT_INT | HAS_ARG | OPT_EXPERT | OPT_OFFSET | OPT_INPUT, S::stream_loop,
       "set number of times input stream shall be looped", "loop count");
  Value("debug_ts", OPT_BOOL | OPT_EXPERT, &t.Fdebug_ts, "print timestamp debugging info");
  // The help contains a bare percent sign, so it has to be logged as an argument to %s and not as
  // a format string.
  Value("max_error_rate", HAS_ARG | OPT_FLOAT, &t.Fmax_error_rate,
        "ratio of errors (0.0: no errors, 1.0: 100% errors) above which the task fails", "maximum error rate");
  Slot("discard", OPT_STRING | HAS_ARG | OPT_SPEC | OPT_INPUT, S::discard, "discard", "");
  Slot("disposition", OPT_STRING | HAS_ARG | OPT_SPEC | OPT_OUTPUT, S::disposition, "disposition", "");
  Slot("thread_queue_size", HAS_ARG | OPT_INT | OPT_OFFSET | OPT_EXPERT | OPT_INPUT, S::thread_queue_size,
       "set the maximum number of queued packets from the demuxer");
  // An unusual mix: OPT_PERFILE puts it into the file group and subjects it to the direction
  // check, but the value goes to a task field. Set in one input's string, it stays in force for
  // the task until something changes it.
  Value("find_stream_info", OPT_BOOL | OPT_PERFILE | OPT_INPUT | OPT_EXPERT, &t.Ffind_stream_info,
        "read and decode the streams to fill missing information with heuristics");

  // Video options.
  Handler("vframes", OPT_VIDEO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_video_frames,
          "set the number of video frames to output", "number");
  // Kept as text, so a fraction such as "30000/1001" arrives unrounded. OPT_VIDEO and the other
  // media flags only classify a row; the parser's decisions do not depend on them.
  Slot("r", OPT_VIDEO | HAS_ARG | OPT_STRING | OPT_SPEC | IO, S::r,
       "set frame rate (Hz value, fraction or abbreviation)", "rate");
  Slot("s", OPT_VIDEO | HAS_ARG | OPT_SUBTITLE | OPT_STRING | OPT_SPEC | IO, S::s,
       "set frame size (WxH or abbreviation)", "size");
  // A colon in the value is no specifier. Only the name is searched for one, so "-aspect 16:9" has
  // an empty specifier and keeps "16:9" whole.
  Slot("aspect", OPT_VIDEO | HAS_ARG | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::aspect,
       "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect");
  Slot("pix_fmt", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | IO, S::pix_fmt, "set pixel format",
       "format");
  // One field for the whole task, unlike the per-stream rows around it.
  Value("bits_per_raw_sample", OPT_VIDEO | OPT_INT | HAS_ARG, &t.Fframe_bits_per_raw_sample,
        "set the number of bits per raw sample", "number");
  Value("intra", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &t.Fintra_only, "deprecated use -g 1");
  // "-vn" stores 1 in the file's slot and "-novn" stores 0.
  Slot("vn", OPT_VIDEO | OPT_BOOL | OPT_OFFSET | IO, S::vn, "disable video");
  Slot("rc_override", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::rc_override,
       "rate control override for specific intervals", "override");
  // Marked for both directions, so the same handler serves inputs and outputs.
  Handler("vcodec", OPT_VIDEO | HAS_ARG | OPT_PERFILE | IO, &T::opt_video_codec,
          "force video codec ('copy' to copy stream)", "codec");
  // Accepted without an argument, like "same_quant" below, and both go to one handler.
  Handler("sameq", OPT_VIDEO | OPT_EXPERT, &T::opt_sameq, "Removed");
  Handler("same_quant", OPT_VIDEO | OPT_EXPERT, &T::opt_sameq, "Removed");
  Handler("timecode", OPT_VIDEO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_timecode, "set initial TimeCode value.",
          "hh:mm:ss[:;.]ff");
  // The parser checks only that the number fits an int; the range of 1 to 3 is not tested while
  // storing.
  Slot("pass", OPT_VIDEO | HAS_ARG | OPT_SPEC | OPT_INT | OPT_OUTPUT, S::pass, "select the pass number (1 to 3)", "n");
  Slot("passlogfile", OPT_VIDEO | HAS_ARG | OPT_STRING | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::passlogfile,
       "select two pass log file name prefix", "prefix");
  Value("deinterlace", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &t.Fdo_deinterlace,
        "this option is deprecated, use the yadif filter instead");
  Value("psnr", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &t.Fdo_psnr, "calculate PSNR of compressed frames");
  // Takes no argument, while "vstats_file" does. Names must match in full length, so the shorter
  // one cannot catch the longer.
  Handler("vstats", OPT_VIDEO | OPT_EXPERT, &T::opt_vstats, "dump video coding statistics to file");
  Handler("vstats_file", OPT_VIDEO | HAS_ARG | OPT_EXPERT, &T::opt_vstats_file, "dump video coding statistics to file",
          "file");
  Value("vstats_version", OPT_VIDEO | OPT_INT | HAS_ARG | OPT_EXPERT, &t.Fvstats_version,
        "Version of the vstats format to use.");
  Handler("vf", OPT_VIDEO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_video_filters, "set video filters",
          "filter_graph");
  // This and the next two rows keep the coefficients as one string per specifier; the numbers are
  // not checked here.
  Slot("intra_matrix", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::intra_matrix,
       "specify intra matrix coeffs", "matrix");
  Slot("inter_matrix", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT, S::inter_matrix,
       "specify inter matrix coeffs", "matrix");
  Slot("chroma_intra_matrix", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_STRING | OPT_SPEC | OPT_OUTPUT,
       S::chroma_intra_matrix, "specify intra matrix coeffs", "matrix");
  // The value -1 is typed with its dash, "-top -1", and is stored as the integer -1.
  Slot("top", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_INT | OPT_SPEC | IO, S::top, "top=1/bottom=0/auto=-1 field first",
       "");
  // One handler serves "vtag", "atag", "stag", "absf" and "vbsf". It is not given the row, so the
  // typed name is its only way to tell them apart.
  Handler("vtag", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_old2new,
          "force video tag/fourcc", "fourcc/tag");
  Value("qphist", OPT_VIDEO | OPT_BOOL | OPT_EXPERT, &t.Fqp_hist, "show QP histogram");
  // No argument follows, so a word placed after "-force_fps" is read as the next option.
  Slot("force_fps", OPT_VIDEO | OPT_BOOL | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::force_fps,
       "force the selected framerate, disable the best supported framerate selection");
  // The colon in the described form belongs to the argument, so it reaches the handler uncut.
  Handler("streamid", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_streamid,
          "set the value of an outfile streamid", "streamIndex:value");
  Slot("force_key_frames", OPT_VIDEO | OPT_STRING | HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::force_key_frames,
       "force key frames at specified timestamps", "timestamps");
  Handler("ab", OPT_VIDEO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_bitrate, "audio bitrate (please use -b:a)",
          "bitrate");
  // Because the table is searched first, "-b:v 2M" comes here and not directly to the library's
  // own bitrate option. The handler sees "b:v" and "2M".
  Handler("b", OPT_VIDEO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_bitrate, "video bitrate (please use -b:v)",
          "bitrate");
  // This and the next two rows fill separate lists, so a device or format given for a stream is
  // tied to its hwaccel entry only by the specifier.
  Slot("hwaccel", OPT_VIDEO | OPT_STRING | HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_INPUT, S::hwaccel,
       "use HW accelerated decoding", "hwaccel name");
  Slot("hwaccel_device", OPT_VIDEO | OPT_STRING | HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_INPUT, S::hwaccel_device,
       "select a device for HW acceleration", "devicename");
  Slot("hwaccel_output_format", OPT_VIDEO | OPT_STRING | HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_INPUT,
       S::hwaccel_output_format, "select output format used with HW accelerated decoding", "format");
  Handler("hwaccels", OPT_EXIT, &T::opt_refused, refused);
  // "-noautorotate:v" is found after the "no" is cut off. The specifier survives, so the entry
  // holds "v" and 0.
  Slot("autorotate", OPT_BOOL | OPT_SPEC | OPT_EXPERT | OPT_INPUT, S::autorotate,
       "automatically insert correct rotate filters");

  // Audio options.
  Handler("aframes", OPT_AUDIO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_audio_frames,
          "set the number of audio frames to output", "number");
  Handler("aq", OPT_AUDIO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_audio_qscale,
          "set audio quality (codec-specific)", "quality");
  // An integer for each specifier, so "-ar:a:0 48000" can concern a single stream.
  Slot("ar", OPT_AUDIO | HAS_ARG | OPT_INT | OPT_SPEC | IO, S::ar, "set audio sampling rate (in Hz)", "rate");
  Slot("ac", OPT_AUDIO | HAS_ARG | OPT_INT | OPT_SPEC | IO, S::ac, "set number of audio channels", "channels");
  Slot("an", OPT_AUDIO | OPT_BOOL | OPT_OFFSET | IO, S::an, "disable audio");
  Handler("acodec", OPT_AUDIO | HAS_ARG | OPT_PERFILE | IO, &T::opt_audio_codec,
          "force audio codec ('copy' to copy stream)", "codec");
  Handler("atag", OPT_AUDIO | HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_old2new,
          "force audio tag/fourcc", "fourcc/tag");
  // Global, so one volume applies to the task; repeating the option replaces the earlier number.
  Value("vol", OPT_AUDIO | HAS_ARG | OPT_INT, &t.Faudio_volume, "change audio volume (256=normal)", "volume");
  Slot("sample_fmt", OPT_AUDIO | HAS_ARG | OPT_EXPERT | OPT_SPEC | OPT_STRING | IO, S::sample_fmt, "set sample format",
       "format");
  // A handler, so the argument reaches it as text without a number check by the parser.
  Handler("channel_layout", OPT_AUDIO | HAS_ARG | OPT_EXPERT | OPT_PERFILE | IO, &T::opt_channel_layout,
          "set channel layout", "layout");
  Handler("af", OPT_AUDIO | HAS_ARG | OPT_PERFILE | OPT_OUTPUT, &T::opt_audio_filters, "set audio filters",
          "filter_graph");
  Slot("guess_layout_max", OPT_AUDIO | HAS_ARG | OPT_INT | OPT_SPEC | OPT_EXPERT | OPT_INPUT, S::guess_layout_max,
       "set the maximum number of channels to try to guess the channel layout");

  // Subtitle options.
  Slot("sn", OPT_SUBTITLE | OPT_BOOL | OPT_OFFSET | IO, S::sn, "disable subtitle");
  Handler("scodec", OPT_SUBTITLE | HAS_ARG | OPT_PERFILE | IO, &T::opt_subtitle_codec,
          "force subtitle codec ('copy' to copy stream)", "codec");
  Handler("stag", OPT_SUBTITLE | HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_old2new,
          "force subtitle tag/fourcc", "fourcc/tag");
  // Input only; in an output's string apply_group rejects it before anything is stored.
  Slot("fix_sub_duration", OPT_BOOL | OPT_EXPERT | OPT_SUBTITLE | OPT_SPEC | OPT_INPUT, S::fix_sub_duration,
       "fix subtitles duration");
  Slot("canvas_size", OPT_SUBTITLE | HAS_ARG | OPT_STRING | OPT_SPEC | OPT_INPUT, S::canvas_size,
       "set canvas size (WxH or abbreviation)", "size");

  // Grab options.
  Handler("vc", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &T::opt_video_channel, "deprecated, use -channel", "channel");
  // Lacks OPT_PERFILE, so the handler runs with the global group and without file options.
  Handler("tvstd", HAS_ARG | OPT_EXPERT | OPT_VIDEO, &T::opt_video_standard, "deprecated, use -standard", "standard");
  Value("isync", OPT_BOOL | OPT_EXPERT, &t.Finput_sync, "this option is deprecated and does nothing");

  // Muxer options.
  Slot("muxdelay", OPT_FLOAT | HAS_ARG | OPT_EXPERT | OPT_OFFSET | OPT_OUTPUT, S::muxdelay,
       "set the maximum demux-decode delay", "seconds");
  // A float in seconds, not OPT_TIME: "0.5" is stored as 0.5, whereas "-t 0.5" would store 500000.
  Slot("muxpreload", OPT_FLOAT | HAS_ARG | OPT_EXPERT | OPT_OFFSET | OPT_OUTPUT, S::muxpreload,
       "set the initial demux-decode delay", "seconds");
  // Marked for outputs, but a global option: no direction check.
  Handler("sdp_file", HAS_ARG | OPT_EXPERT | OPT_OUTPUT, &T::opt_sdp_file,
          "specify a file in which to print sdp information", "file");
  // Kept as a string because both a ratio such as "1:24" and a decimal are allowed.
  Slot("time_base", HAS_ARG | OPT_STRING | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::time_base,
       "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio");
  // The special values 0 and -1 are stored as plain text here, so their meaning must be worked out
  // by whoever reads the list.
  Slot("enc_time_base", HAS_ARG | OPT_STRING | OPT_EXPERT | OPT_SPEC | OPT_OUTPUT, S::enc_time_base,
       "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are "
       "defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base",
       "ratio");
  // The comma-separated list stays one string in one entry and is not split here.
  Slot("bsf", HAS_ARG | OPT_STRING | OPT_SPEC | OPT_EXPERT | OPT_OUTPUT, S::bsf,
       "A comma-separated list of bitstream filters", "bitstream_filters");
  Handler("absf", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_old2new, "deprecated",
          "audio bitstream_filters");
  Handler("vbsf", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_old2new, "deprecated",
          "video bitstream_filters");
  // The four preset options share one handler, which has to tell them apart by the typed name;
  // "fpre" differs in that its argument is a file name.
  Handler("apre", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_preset,
          "set the audio options to the indicated preset", "preset");
  Handler("vpre", OPT_VIDEO | HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_preset,
          "set the video options to the indicated preset", "preset");
  Handler("spre", HAS_ARG | OPT_SUBTITLE | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_preset,
          "set the subtitle options to the indicated preset", "preset");
  Handler("fpre", HAS_ARG | OPT_EXPERT | OPT_PERFILE | OPT_OUTPUT, &T::opt_preset,
          "set options from indicated preset file", "filename");
  // The limit can be given for single streams through the specifier, as in
  // "-max_muxing_queue_size:v 1024".
  Slot("max_muxing_queue_size", HAS_ARG | OPT_INT | OPT_SPEC | OPT_EXPERT | OPT_OUTPUT, S::max_muxing_queue_size,
       "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets");

  // Data options.
  Handler("dcodec", HAS_ARG | OPT_DATA | OPT_PERFILE | OPT_EXPERT | IO, &T::opt_data_codec,
          "force data codec ('copy' to copy stream)", "codec");
  // Carries OPT_VIDEO although it concerns data streams; this has no effect on parsing or storing.
  Slot("dn", OPT_BOOL | OPT_VIDEO | OPT_OFFSET | IO, S::dn, "disable data");

  // The only string row that writes a task field. Its target must be a std::string, and a repeated
  // option replaces the text.
  Value("qsv_device", HAS_ARG | OPT_STRING | OPT_EXPERT, &t.Fqsv_device,
        "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)", "device");
  // Global options run in the order typed, so a device has to be set up earlier in the string than
  // an option that refers to it.
  Handler("init_hw_device", HAS_ARG | OPT_EXPERT, &T::opt_init_hw_device, "initialise hardware device", "args");
  Handler("filter_hw_device", HAS_ARG | OPT_EXPERT, &T::opt_filter_hw_device, "set hardware device used when filtering",
          "device");

  // The engine's own options.
  Handler("VideoHookBitsPixel", HAS_ARG | OPT_EXPERT, &T::opt_VideoHookBitsPixel,
          "bits per pixel of the video hook's bitmaps", "bits");
  // Two spellings are listed because names are compared case-sensitively; a third one such as
  // "Timestart" would not be found.
  Handler("TimeStart", HAS_ARG | OPT_PERFILE | IO, &T::opt_TimeStart, "start time offset in seconds", "seconds");
  Handler("timestart", HAS_ARG | OPT_PERFILE | IO, &T::opt_TimeStart, "start time offset in seconds", "seconds");
  // Marked for both directions and per file, so it can limit an input or an output separately.
  Handler("TimeLength", HAS_ARG | OPT_PERFILE | IO, &T::opt_TimeLength, "duration in seconds", "seconds");
  Handler("timelength", HAS_ARG | OPT_PERFILE | IO, &T::opt_TimeLength, "duration in seconds", "seconds");
  // These names take no argument and run with the global group. The handler gets "1" as its
  // argument, and a word after the name is read on its own.
  for (const char* name :
       {"AudioInputHook", "AudioOutputHook", "VideoInputHook", "VideoOutputHook", "FrameInputHook", "FrameOutputHook"})
    Handler(name, 0, &T::opt_hook, "enabled by the component's properties; accepted for compatibility");

  // Has to stay last: FindOption and EarlyLogLevel have no row count and stop at the null name, so
  // rows added after it would never be seen.
  FRows.push_back(TOptionDef{nullptr, 0, {}, nullptr, nullptr});
}
