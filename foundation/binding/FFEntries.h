// The entry points of the FFmpeg libraries and the C library, one variable
// per function, null until the loader (FFLoader.h) binds its library.
//
// Engine code calls ff::av_log(...), never ::av_log: no FFmpeg library is
// linked at build time, so a direct call is a link error.
//
// Thread contract: the variables are written only by the loader, while no
// conversion runs; every engine thread reads them freely.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <type_traits>

#include "foundation/binding/FFHeaders.h"

namespace ff {
#define FF_ENTRY(name) extern decltype(&::name) name;
#define FF_OPTIONAL_ENTRY(name) extern decltype(&::name) name;
#define FF_TYPED_ENTRY(name, type) extern std::type_identity_t<type> name;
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
