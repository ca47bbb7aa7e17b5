// Under the sanitizers: the lavfi input device of the FFmpeg 5.1 libraries
// leaks the frames it holds when a source with several outputs is closed
// before its end (a stop, a time limit), which no engine code can prevent.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libavdevice.so\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
