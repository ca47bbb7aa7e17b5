/*
 * Opens the FFmpeg libraries and a few others with dlopen, points the ff:: variables at their
 * symbols and undoes both on unload. A constant table says per library what to open, bind and
 * call; a process-wide state keeps handles, file names and the last error, so every TFFLoader
 * object acts on the same libraries. Load opens, then binds, and reports success only when both
 * worked. Unload goes the other way, clearing the pointers before it closes the handle. Nothing
 * here locks, so calls must not overlap.
 */
#include "foundation/binding/FFLoader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

#include "foundation/EngineError.h"
#include "foundation/Format.h"
#include "foundation/binding/EntryTables.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/logger/Logger.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC sets this macro under AddressSanitizer. Clang answers through __has_feature, tested in a
// nested #if because a preprocessor that lacks it cannot parse the call.
#define TAMBLOR_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAMBLOR_LEAK_CHECKED 1
#endif
#endif
#ifdef TAMBLOR_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What the initialisers of a library allocate stays reachable only from the
// library's own data; once the library is unloaded, LeakSanitizer reports it
// as a leak of an unknown module (libjack, libgomp and libpixman, pulled in
// by FFmpeg, do so). Those blocks are not ours to free, so the leak check
// ignores what is allocated while a library opens.
void* OpenLibrary(const std::string& AFile) {
#ifdef TAMBLOR_LEAK_CHECKED
  // The guard lives until the return, so it covers the initialisers that dlopen runs.
  __lsan::ScopedDisabler leakCheckOff;
#endif
  // Unloading keeps the file mapped (RTLD_NODELETE): the codec libraries
  // FFmpeg pulls in keep threads and static state that do not survive being
  // unmapped, and a reload then finds the same code.
  return dlopen(AFile.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

// One row of the library table. Major < 0: no version suffix.
struct TLibraryRow {
  const char* BaseName;
  // True: LibraryPath is not applied, and a plain name goes straight to the system's search.
  bool SystemLibrary;
  // True: Load and Loaded answer true without opening anything.
  bool NeverLoaded;
  const char* DefaultFile;
  // Compared with the version the opened library reports; a negative value also turns that check
  // off.
  int Major;
  std::span<const TEntryPoint> (*Entries)();
  unsigned (*Version)();           // null: the library has no version function
  const char* (*Configuration)();  // null: no configuration text
  // Runs after all entries are bound and the version has matched, so it may call through ff::.
  void (*AfterBind)();
  // Runs while the pointers are still set, but also after a failed bind, so it must cope with
  // entries that are null.
  void (*BeforeUnbind)();
};

// Rows are picked by the enumeration value, so they must stand in the order of TLibrary. The
// lambdas read their ff:: pointer when called, not when the table is built, and may be called only
// once the library is bound.
const TLibraryRow& Row(TLibrary ALib) {
  static const std::array<TLibraryRow, LibraryCount> rows = {{
      {"avutil", false, false, "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), LIBAVUTIL_VERSION_MAJOR,
       AvUtilEntries, [] { return ff::avutil_version(); }, [] { return ff::avutil_configuration(); }, nullptr, nullptr},
      {"swscale", false, false, "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR), LIBSWSCALE_VERSION_MAJOR,
       SwScaleEntries, [] { return ff::swscale_version(); }, [] { return ff::swscale_configuration(); }, nullptr,
       nullptr},
      {"swresample", false, false, "libswresample.so." AV_STRINGIFY(LIBSWRESAMPLE_VERSION_MAJOR),
       LIBSWRESAMPLE_VERSION_MAJOR, SwResampleEntries, [] { return ff::swresample_version(); },
       [] { return ff::swresample_configuration(); }, nullptr, nullptr},
      {"avcodec", false, false, "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), LIBAVCODEC_VERSION_MAJOR,
       AvCodecEntries, [] { return ff::avcodec_version(); }, [] { return ff::avcodec_configuration(); }, nullptr,
       nullptr},
      {"avformat", false, false, "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), LIBAVFORMAT_VERSION_MAJOR,
       AvFormatEntries, [] { return ff::avformat_version(); }, [] { return ff::avformat_configuration(); },
       [] { ff::avformat_network_init(); },
       [] {
         // Null when binding failed before reaching this entry.
         if (ff::avformat_network_deinit) ff::avformat_network_deinit();
       }},
      {"avfilter", false, false, "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR), LIBAVFILTER_VERSION_MAJOR,
       AvFilterEntries, [] { return ff::avfilter_version(); }, [] { return ff::avfilter_configuration(); }, nullptr,
       nullptr},
      {"avdevice", false, false, "libavdevice.so." AV_STRINGIFY(LIBAVDEVICE_VERSION_MAJOR), LIBAVDEVICE_VERSION_MAJOR,
       AvDeviceEntries, [] { return ff::avdevice_version(); }, [] { return ff::avdevice_configuration(); },
       [] { ff::avdevice_register_all(); }, nullptr},
      {"c", true, false, "libc.so.6", -1, LibCEntries, nullptr, nullptr, nullptr, nullptr},
      {"SDL2", false, true, "", -1, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"SoundTouch", false, true, "", -1, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"mfx", false, false, "libmfx.so.1", -1, LibMFXEntries, nullptr, nullptr, nullptr, nullptr},
  }};
  return rows[ALib];
}

struct TLibraryStatus {
  std::string Name;  // set by the application; empty = default file name
  void* Handle = nullptr;
  // True once the entries are bound. When Load returns, Handle and this flag are either both set
  // or both clear.
  bool Fixuped = false;
};

// Process-wide state shared by every loader.
struct TLoaderState {
  std::array<TLibraryStatus, LibraryCount> Status;
  std::string LibraryPath;
  std::string LastErrMsg;
};

// Built on the first call, which lets TProcessLoader fix the order of destruction.
TLoaderState& State() {
  static TLoaderState state;
  return state;
}

// The hook comes first because it calls through the very pointers that the loop clears.
void UnbindEntries(const TLibraryRow& ARow) {
  if (ARow.BeforeUnbind) ARow.BeforeUnbind();
  if (!ARow.Entries) return;
  for (const TEntryPoint& entry : ARow.Entries()) entry.Set(nullptr);
}

// Binds every entry of the library; the first missing required entry throws.
void BindEntries(const TLibraryRow& ARow, const std::string& AFileName, void* AHandle) {
  if (!ARow.Entries) return;
  for (const TEntryPoint& entry : ARow.Entries()) {
    // Clears any older error, so that the text read after dlsym belongs to this lookup.
    dlerror();
    void* address = dlsym(AHandle, entry.Name);
    if (!address && entry.Required) {
      const char* reason = dlerror();
      // Entries set before this one keep their addresses here; Load clears them when it catches
      // the exception.
      throw TEngineError(
          Format("Load function %s@%s error: %s", entry.Name, AFileName.c_str(), reason ? reason : "symbol not found"));
    }
    // A missing optional entry is stored as null, so its callers must test it before the call.
    entry.Set(address);
  }
  // Structure layouts follow the compiled headers: a library of another major
  // version would read and write them wrongly.
  if (ARow.Version && ARow.Major >= 0) {
    // Calls through an entry bound by the loop above, so the check cannot come earlier.
    const unsigned version = ARow.Version();
    if (static_cast<int>(AV_VERSION_MAJOR(version)) != ARow.Major)
      throw TEngineError(Format("Library %s has version %u.%u.%u, but the program was built for major version %d",
                                AFileName.c_str(), AV_VERSION_MAJOR(version), AV_VERSION_MINOR(version),
                                AV_VERSION_MICRO(version), ARow.Major));
  }
  if (ARow.AfterBind) ARow.AfterBind();
}

// Keeps the slash, so that folder and file part join up again: "/opt/av/a.so" gives "/opt/av/",
// and "a.so" gives an empty string.
std::string FolderPart(const std::string& AName) {
  const size_t slash = AName.rfind('/');
  return slash == std::string::npos ? std::string() : AName.substr(0, slash + 1);
}

std::string FilePart(const std::string& AName) {
  const size_t slash = AName.rfind('/');
  return slash == std::string::npos ? AName : AName.substr(slash + 1);
}

// An empty folder stays empty; a slash added to it would name the root directory.
std::string WithTrailingSlash(const std::string& AFolder) {
  if (AFolder.empty() || AFolder.back() == '/') return AFolder;
  return AFolder + '/';
}

}  // namespace

TFFLoader::TFFLoader() = default;

// Opening and binding are skipped when already done, so a repeated call succeeds without
// reopening. Loads are not counted: a single Unload releases the library.
bool TFFLoader::Load(TLibrary ALib) {
  const TLibraryRow& row = Row(ALib);
  if (row.NeverLoaded) return true;
  TLoaderState& state = State();
  TLibraryStatus& status = state.Status[ALib];

  if (!status.Handle) {
    const std::string name = GetLibraryName(ALib);
    std::string folder = FolderPart(name);
    // A folder in the name itself wins over LibraryPath.
    if (folder.empty() && !row.SystemLibrary && !state.LibraryPath.empty())
      folder = WithTrailingSlash(state.LibraryPath);
    const std::string file = FilePart(name);

    // The file from the folder when it is there, else the system's own.
    std::string tried = file;
    // With folder "/opt/av/" and file "a.so", "/opt/av/a.so" is opened if it exists; otherwise
    // plain "a.so" goes to dlopen, which then searches the system's folders. The error code keeps
    // exists from throwing, and a failed test counts as not there.
    std::error_code ec;
    if (!folder.empty() && std::filesystem::exists(folder + file, ec)) tried = folder + file;
    errno = 0;
    dlerror();
    void* handle = OpenLibrary(tried);
    if (!handle) {
      // Read before dlerror and Format, which could change errno.
      const int code = errno;
      const char* reason = dlerror();
      state.LastErrMsg =
          Format("Load library %s error(#%d): %s", tried.c_str(), code, reason ? reason : "unknown error");
      return false;
    }
    status.Handle = handle;
  }

  if (!status.Fixuped) {
    try {
      BindEntries(row, GetLibraryName(ALib), status.Handle);
      status.Fixuped = true;
    } catch (const std::exception& e) {
      // Takes back the entries bound before the failure, while the library is still open for the
      // BeforeUnbind hook.
      UnbindEntries(row);
      state.LastErrMsg = e.what();
    }
  }

  // A library that could not be bound is closed, so the next Load starts again from the file,
  // perhaps under a new name or path.
  if (!status.Fixuped) {
    dlclose(status.Handle);
    status.Handle = nullptr;
  } else if (ALib == avUtil && FInstallLogger) {
    CurrentLogger()->InstallAVLogCallback();
  }
  return status.Fixuped;
}

// A failure also unloads members that were loaded before this call. LastErrMsg keeps the cause,
// since Unload does not touch it.
bool TFFLoader::Load(TLibraries ALibs) {
  EngineAssert(!ALibs.Empty(), "library set is not empty");
  for (int i = 0; i < LibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (ALibs.Contains(lib) && !Load(lib)) {
      Unload(ALibs);
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary ALib) const {
  if (Row(ALib).NeverLoaded) return true;
  const TLibraryStatus& status = State().Status[ALib];
  return status.Handle && status.Fixuped;
}

bool TFFLoader::Loaded(TLibraries ALibs) const {
  EngineAssert(!ALibs.Empty(), "library set is not empty");
  for (int i = 0; i < LibraryCount; ++i)
    if (ALibs.Contains(static_cast<TLibrary>(i)) && !Loaded(static_cast<TLibrary>(i))) return false;
  return true;
}

// Unlike the set forms of Load and Loaded, this accepts an empty set and then does nothing.
void TFFLoader::CheckLibAV(TLibraries ALibs) const {
  for (int i = 0; i < LibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (ALibs.Contains(lib) && !Loaded(lib)) throw TEngineError(Format("Library %s not loaded.", BaseName(lib)));
  }
}

// Does nothing for a library that is not open, so it can be repeated.
void TFFLoader::Unload(TLibrary ALib) {
  TLibraryStatus& status = State().Status[ALib];
  if (status.Fixuped) {
    UnbindEntries(Row(ALib));
    status.Fixuped = false;
  }
  if (status.Handle) {
    dlclose(status.Handle);
    status.Handle = nullptr;
  }
}

void TFFLoader::Unload(TLibraries ALibs) {
  EngineAssert(!ALibs.Empty(), "library set is not empty");
  // Dependants first, so that no library outlives what it was bound against.
  for (int i = LibraryCount - 1; i >= 0; --i)
    if (ALibs.Contains(static_cast<TLibrary>(i))) Unload(static_cast<TLibrary>(i));
}

std::string TFFLoader::GetLibraryName(TLibrary ALib) const {
  const TLibraryStatus& status = State().Status[ALib];
  return status.Name.empty() ? DefaultFileName(ALib) : status.Name;
}

// The open handle belongs to the old name; dropping it makes the next Load open the new file. An
// empty name brings back the default.
void TFFLoader::SetLibraryName(TLibrary ALib, const std::string& AName) {
  Unload(ALib);
  State().Status[ALib].Name = AName;
}

std::string TFFLoader::LibraryPath() const { return State().LibraryPath; }
// Leaves open libraries alone: the path is read only when Load opens a file.
void TFFLoader::SetLibraryPath(const std::string& APath) { State().LibraryPath = APath; }
// Tells of the latest failure; a later success does not clear it.
std::string TFFLoader::LastErrMsg() const { return State().LastErrMsg; }

std::string TFFLoader::OpenedFile(TLibrary ALib) {
  void* handle = State().Status[ALib].Handle;
  if (!handle) return std::string();
  link_map* map = nullptr;
  // The link map holds the path under which the dynamic linker opened the file, which may differ
  // from the name asked for.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return std::string();
  std::error_code ec;
  // Completes a relative path from the current directory; symbolic links are not resolved.
  const std::filesystem::path canonical = std::filesystem::absolute(map->l_name, ec);
  return ec ? std::string(map->l_name) : canonical.string();
}

std::string TFFLoader::VersionText(TLibrary ALib) {
  const TLibraryRow& row = Row(ALib);
  // Version calls through an ff:: pointer, which is null until the library is bound.
  if (!row.Version || !State().Status[ALib].Fixuped) return std::string();
  const unsigned v = row.Version();
  // The number packs major above bit 15, minor in bits 8 to 15 and micro in the low eight:
  // 0x010203 gives "1.2.3".
  return Format("%u.%u.%u", AV_VERSION_MAJOR(v), AV_VERSION_MINOR(v), AV_VERSION_MICRO(v));
}

std::string TFFLoader::ConfigurationText(TLibrary ALib) {
  const TLibraryRow& row = Row(ALib);
  if (!row.Configuration || !State().Status[ALib].Fixuped) return std::string();
  const char* text = row.Configuration();
  return text ? text : "";
}

const char* TFFLoader::BaseName(TLibrary ALib) { return Row(ALib).BaseName; }
std::string TFFLoader::DefaultFileName(TLibrary ALib) { return Row(ALib).DefaultFile; }

// Counts table rows, optional ones included, whether or not the library is loaded.
int TFFLoader::EntryPointCount(TLibrary ALib) {
  const TLibraryRow& row = Row(ALib);
  return row.Entries ? static_cast<int>(row.Entries().size()) : 0;
}

namespace {
// Unloads everything when the program ends.
struct TProcessLoader {
  TFFLoader Loader;
  // The state must be built first so that it is destroyed after this.
  TProcessLoader() { (void)State(); }
  // Runs while State() still exists.
  ~TProcessLoader() {
    Loader.Unload(AllLibraries);
    State().LibraryPath.clear();
    State().LastErrMsg.clear();
  }
};
}  // namespace

// The unload at program end is set up by the first call; a TFFLoader made elsewhere shares the
// state but does not arrange it.
TFFLoader& FFLoader() {
  static TProcessLoader instance;
  return instance.Loader;
}

// For "/opt/app/run" this gives "/opt/app/LibAV"; if the link cannot be read, a path relative to
// the current directory. Whether the folder exists is not checked.
std::string DefaultLibAVFolder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "LibAV";
  return (exe.parent_path() / "LibAV").string();
}
