/*
 * Defines the ff:: function pointers and, for each library, a table through which the loader fills
 * them by name. The .inc lists are expanded twice under different macros: first as variables that
 * start null, then as rows with the symbol name, a required flag and a setter. One list feeds
 * both, so a pointer and its row stay in step.
 */
#include "foundation/binding/EntryTables.h"

#include "foundation/binding/FFEntries.h"

namespace ff {
// decltype takes the type from the header's declaration without using the function itself, so
// nothing has to be linked for it.
#define FF_ENTRY(name) decltype(&::name) name = nullptr;
#define FF_OPTIONAL_ENTRY(name) decltype(&::name) name = nullptr;
#define FF_TYPED_ENTRY(name, type) std::type_identity_t<type> name = nullptr;
#include "foundation/binding/avcodec.inc"
#include "foundation/binding/avdevice.inc"
#include "foundation/binding/avfilter.inc"
#include "foundation/binding/avformat.inc"
#include "foundation/binding/avutil.inc"
#include "foundation/binding/libc.inc"
#include "foundation/binding/libmfx.inc"
#include "foundation/binding/swresample.inc"
#include "foundation/binding/swscale.inc"
#undef FF_ENTRY
#undef FF_OPTIONAL_ENTRY
#undef FF_TYPED_ENTRY
}  // namespace ff

// The setter casts the untyped address back to the variable's own type; a null address stores a
// null pointer.
#define FF_ENTRY(name) {#name, true, [](void* p) { ff::name = reinterpret_cast<decltype(ff::name)>(p); }},
#define FF_OPTIONAL_ENTRY(name) {#name, false, [](void* p) { ff::name = reinterpret_cast<decltype(ff::name)>(p); }},
#define FF_TYPED_ENTRY(name, type) FF_ENTRY(name)

namespace {
// Row order is binding order: of several missing required symbols, the first one listed is
// reported.
const TEntryPoint kAvUtil[] = {
#include "foundation/binding/avutil.inc"
};
const TEntryPoint kSwScale[] = {
#include "foundation/binding/swscale.inc"
};
const TEntryPoint kSwResample[] = {
#include "foundation/binding/swresample.inc"
};
const TEntryPoint kAvCodec[] = {
#include "foundation/binding/avcodec.inc"
};
const TEntryPoint kAvFormat[] = {
#include "foundation/binding/avformat.inc"
};
const TEntryPoint kAvFilter[] = {
#include "foundation/binding/avfilter.inc"
};
const TEntryPoint kAvDevice[] = {
#include "foundation/binding/avdevice.inc"
};
const TEntryPoint kLibC[] = {
#include "foundation/binding/libc.inc"
};
const TEntryPoint kLibMFX[] = {
#include "foundation/binding/libmfx.inc"
};
}  // namespace

// The spans take their length from the arrays, which last as long as the program.
std::span<const TEntryPoint> AvUtilEntries() { return kAvUtil; }
std::span<const TEntryPoint> SwScaleEntries() { return kSwScale; }
std::span<const TEntryPoint> SwResampleEntries() { return kSwResample; }
std::span<const TEntryPoint> AvCodecEntries() { return kAvCodec; }
std::span<const TEntryPoint> AvFormatEntries() { return kAvFormat; }
std::span<const TEntryPoint> AvFilterEntries() { return kAvFilter; }
std::span<const TEntryPoint> AvDeviceEntries() { return kAvDevice; }
std::span<const TEntryPoint> LibCEntries() { return kLibC; }
std::span<const TEntryPoint> LibMFXEntries() { return kLibMFX; }
