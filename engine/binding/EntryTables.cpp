/*
 * Defines the function pointers of namespace ff and, for each library, a table that pairs an
 * entry's name with a setter for its pointer. Both come from the same .inc lists, included twice
 * under different macro definitions, so pointers and tables cannot drift apart. The lists
 * therefore must not carry include guards.
 */
#include "engine/binding/EntryTables.h"

#include "engine/binding/FFEntries.h"

namespace ff {
#define FF_ENTRY(name) decltype(&::name) name = nullptr;
#define FF_OPTIONAL_ENTRY(name) decltype(&::name) name = nullptr;
// The type_identity_t wrapper lets a list spell a function pointer type in place: a declaration
// such as int (*)(int) name would not compile.
#define FF_TYPED_ENTRY(name, type) std::type_identity_t<type> name = nullptr;
#include "engine/binding/avutil.inc"
#include "engine/binding/swscale.inc"
#include "engine/binding/swresample.inc"
#include "engine/binding/avcodec.inc"
#include "engine/binding/avformat.inc"
#include "engine/binding/avfilter.inc"
#include "engine/binding/avdevice.inc"
#include "engine/binding/libc.inc"
#include "engine/binding/libmfx.inc"
#undef FF_ENTRY
#undef FF_OPTIONAL_ENTRY
#undef FF_TYPED_ENTRY
}  // namespace ff

// Each expansion ends in a comma, so the lists need no separators. The flag is true here and false
// for FF_OPTIONAL_ENTRY; the setter casts the untyped address to the pointer's own type.
#define FF_ENTRY(name) \
  {#name, true, [](void* p) { ff::name = reinterpret_cast<decltype(ff::name)>(p); }},
#define FF_OPTIONAL_ENTRY(name) \
  {#name, false, [](void* p) { ff::name = reinterpret_cast<decltype(ff::name)>(p); }},
#define FF_TYPED_ENTRY(name, type) FF_ENTRY(name)

namespace {
const TEntryPoint kAvUtil[] = {
#include "engine/binding/avutil.inc"
};
const TEntryPoint kSwScale[] = {
#include "engine/binding/swscale.inc"
};
const TEntryPoint kSwResample[] = {
#include "engine/binding/swresample.inc"
};
const TEntryPoint kAvCodec[] = {
#include "engine/binding/avcodec.inc"
};
const TEntryPoint kAvFormat[] = {
#include "engine/binding/avformat.inc"
};
const TEntryPoint kAvFilter[] = {
#include "engine/binding/avfilter.inc"
};
const TEntryPoint kAvDevice[] = {
#include "engine/binding/avdevice.inc"
};
const TEntryPoint kLibC[] = {
#include "engine/binding/libc.inc"
};
const TEntryPoint kLibMFX[] = {
#include "engine/binding/libmfx.inc"
};
}  // namespace

// The spans view arrays with static storage, so they stay valid while the program runs.
std::span<const TEntryPoint> AvUtilEntries() { return kAvUtil; }
std::span<const TEntryPoint> SwScaleEntries() { return kSwScale; }
std::span<const TEntryPoint> SwResampleEntries() { return kSwResample; }
std::span<const TEntryPoint> AvCodecEntries() { return kAvCodec; }
std::span<const TEntryPoint> AvFormatEntries() { return kAvFormat; }
std::span<const TEntryPoint> AvFilterEntries() { return kAvFilter; }
std::span<const TEntryPoint> AvDeviceEntries() { return kAvDevice; }
std::span<const TEntryPoint> LibCEntries() { return kLibC; }
std::span<const TEntryPoint> LibMFXEntries() { return kLibMFX; }
