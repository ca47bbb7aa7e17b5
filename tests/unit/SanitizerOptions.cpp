// The lavfi input device of the FFmpeg 5.1 libraries leaks the frames it
// holds when a source with several outputs ("...[out0];...[out1]") is closed
// before its end; a plain C program against the system libraries shows it,
// no engine code involved. The tests close such sources early on purpose
// (stops, time limits, failures), so LeakSanitizer is told to ignore leaks
// allocated under libavdevice. The engine's own allocations never pass
// through that library; the lifetime test reads engine-written files, so
// packets it leaked would still be reported. The FFmpeg libraries have no
// frame pointers, so the leak reports need the slow unwinder to see that a
// block came from libavdevice.
#if defined(__SANITIZE_ADDRESS__)
#define TAMBLOR_LSAN_SUPPRESSIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMBLOR_LSAN_SUPPRESSIONS 1
#endif
#endif

#ifdef TAMBLOR_LSAN_SUPPRESSIONS
extern "C" const char* __lsan_default_suppressions() { return "leak:libavdevice.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
