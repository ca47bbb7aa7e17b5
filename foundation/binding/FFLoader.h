// Run-time loading and binding of the FFmpeg libraries (and the C library).
//
// Files are lib<base>.so.<major>, the major taken from the compiled headers.
// A library is opened from LibraryPath when the file exists there, else by
// plain name through the system's search order. Sets load in enumeration
// order with RTLD_GLOBAL, so a library taken from the folder finds its FFmpeg
// dependencies already loaded.
//
// Thread contract: load and unload on the application's main thread while no
// conversion runs. The state is process-wide and shared by every loader.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

enum TLibrary : uint8_t {
  avUtil,
  swScale,
  swResample,
  avCodec,
  avFormat,
  avFilter,
  avDevice,
  myUtil,
  SDL2,
  libSoundTouch,
  libMFX,
};
constexpr int LibraryCount = libMFX + 1;

// A set of libraries: bit n stands for the n-th TLibrary.
class TLibraries {
public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> ALibs) {
    for (TLibrary lib : ALibs) FBits |= static_cast<uint16_t>(1u << lib);
  }
  constexpr bool Contains(TLibrary ALib) const { return (FBits >> ALib) & 1u; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr uint16_t Bits() const { return FBits; }

private:
  uint16_t FBits = 0;
};

// The sets the components load.
constexpr TLibraries EncoderLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice, myUtil};
constexpr TLibraries DecoderLibraries{avUtil, swScale, swResample, avCodec, avFormat, avFilter, myUtil};
constexpr TLibraries AllLibraries{avUtil, swScale,  swResample, avCodec,       avFormat, avFilter,
                                  avDevice, myUtil, SDL2,       libSoundTouch, libMFX};

class TFFLoader {
public:
  TFFLoader();

  // Loads and binds one library; false with LastErrMsg set on failure.
  bool Load(TLibrary ALib);
  // Loads the members in enumeration order; on the first failure every member
  // of the set is unloaded again.
  bool Load(TLibraries ALibs);
  // Opened and bound; libraries that are never loaded count as loaded.
  bool Loaded(TLibrary ALib) const;
  bool Loaded(TLibraries ALibs) const;
  // Throws TEngineError "Library %s not loaded." for the first member not loaded.
  void CheckLibAV(TLibraries ALibs) const;
  void Unload(TLibrary ALib);
  void Unload(TLibraries ALibs);

  // The file name set by the application, else the default file name.
  std::string GetLibraryName(TLibrary ALib) const;
  // Setting a name unloads that library first. A name with a folder part
  // ignores LibraryPath.
  void SetLibraryName(TLibrary ALib, const std::string& AName);

  std::string LibraryPath() const;
  void SetLibraryPath(const std::string& APath);
  std::string LastErrMsg() const;

  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool AValue) { FInstallLogger = AValue; }

  // What the application can show about a loaded library: the full path of
  // the file actually opened, and the library's own version and
  // configuration texts (empty when it has none or is not bound).
  static std::string OpenedFile(TLibrary ALib);
  static std::string VersionText(TLibrary ALib);
  static std::string ConfigurationText(TLibrary ALib);
  static const char* BaseName(TLibrary ALib);
  static std::string DefaultFileName(TLibrary ALib);
  static int EntryPointCount(TLibrary ALib);

private:
  bool FInstallLogger = true;
};

// The process-wide loader; it unloads every library at program end.
TFFLoader& FFLoader();

// The folder "LibAV" beside the running program (from /proc/self/exe).
std::string DefaultLibAVFolder();
