/*
 * Keeps process-wide lists of demuxers and muxers, filled by registration and searched by their
 * whole name string. One mutex guards both lists, which hold borrowed pointers, so a registered
 * format must stay alive as long as lookups can return it. FFFormatContextClass offers a copy of
 * the library's format context class whose child iteration walks the same lists, making the
 * registered formats' options discoverable through it.
 */
#include "transcode/files/FormatRegistry.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/binding/FFEntries.h"

namespace {

struct TRegistry {
  std::mutex lock;
  std::vector<const AVInputFormat*> inputs;
  std::vector<const AVOutputFormat*> outputs;
};

// Built on first use, so registration also works from static initializers in other source files.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// The private classes of the registered formats, inputs first. AIter holds
// the position of the next child plus one.
const AVClass* ChildClassIterate(void** AIter) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A null iterator starts at position 0. With two inputs registered, position 2 is the first
  // output.
  auto pos = reinterpret_cast<uintptr_t>(*AIter);
  const size_t total = r.inputs.size() + r.outputs.size();
  while (pos < total) {
    const AVClass* cls =
        pos < r.inputs.size() ? r.inputs[pos]->priv_class : r.outputs[pos - r.inputs.size()]->priv_class;
    ++pos;
    if (cls) {
      *AIter = reinterpret_cast<void*>(pos);
      return cls;
    }
  }
  *AIter = reinterpret_cast<void*>(pos);
  return nullptr;
}

}  // namespace

void RegisterInputFormat(const AVInputFormat* AFormat) {
  if (!AFormat) return;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Registering the same pointer again changes nothing.
  if (std::find(r.inputs.begin(), r.inputs.end(), AFormat) == r.inputs.end()) r.inputs.push_back(AFormat);
}

void RegisterOutputFormat(const AVOutputFormat* AFormat) {
  if (!AFormat) return;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (std::find(r.outputs.begin(), r.outputs.end(), AFormat) == r.outputs.end()) r.outputs.push_back(AFormat);
}

const AVInputFormat* FindInputFormat(const char* AName) {
  if (!AName) return nullptr;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const AVInputFormat* f : r.inputs)
    if (f->name && std::strcmp(f->name, AName) == 0) return f;
  return nullptr;
}

const AVOutputFormat* FindOutputFormat(const char* AName) {
  if (!AName) return nullptr;
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (const AVOutputFormat* f : r.outputs)
    if (f->name && std::strcmp(f->name, AName) == 0) return f;
  return nullptr;
}

const AVClass* FFFormatContextClass() {
  static std::mutex lock;
  static AVClass copy;
  static const AVClass* source = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  const AVClass* library = ff::avformat_get_class();
  // The copy is made on the first call and renewed only if the library returns another class.
  // Callers share the one static copy, so its address never changes.
  if (library != source) {
    // Options, item name and the children of an opened context stay the
    // library's; only the class-level children are the engine's formats.
    copy = *library;
    copy.class_name = "FFFormatContext";
    copy.child_class_iterate = &ChildClassIterate;
    source = library;
  }
  return &copy;
}
