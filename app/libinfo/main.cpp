// tamblor-libinfo: loads the FFmpeg set through the engine's binding, the way
// the recorder does, and tells for each library which file was opened, its
// version and its configuration, or why it could not be loaded.
#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/binding/FFLoader.h"

namespace {

void PrintUsage() {
  std::printf(
      "Usage: tamblor-libinfo [--libav FOLDER] | --help | --version\n"
      "Loads the FFmpeg libraries from FOLDER (default: \"LibAV\" beside this\n"
      "program) when they are there, else from the system, and prints for each\n"
      "library the file opened, its version and its configuration.\n"
      "Exit status: 0 when every library loaded, 1 otherwise.\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = DefaultLibAVFolder();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--libav") == 0 && i + 1 < argc) {
      folder = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tamblor-libinfo %s\n", TAMBLOR_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "tamblor-libinfo: unknown argument \"%s\"\n", argv[i]);
      PrintUsage();
      return 2;
    }
  }

  TFFLoader& loader = FFLoader();
  loader.SetLibraryPath(folder);
  std::printf("Library folder: %s\n", folder.c_str());
  int failures = 0;
  for (int i = 0; i < LibraryCount; ++i) {
    const TLibrary lib = static_cast<TLibrary>(i);
    if (!EncoderLibraries.Contains(lib) && lib != libMFX) continue;
    const bool ok = loader.Load(lib);
    std::printf("%s\n", TFFLoader::BaseName(lib));
    if (!ok) {
      // The media SDK dispatcher is optional: its absence is only a warning.
      std::printf("  %s: %s\n", lib == libMFX ? "warning" : "error", loader.LastErrMsg().c_str());
      if (lib != libMFX) ++failures;
      continue;
    }
    std::printf("  file: %s\n", TFFLoader::OpenedFile(lib).c_str());
    const std::string version = TFFLoader::VersionText(lib);
    if (!version.empty()) std::printf("  version: %s\n", version.c_str());
    const std::string configuration = TFFLoader::ConfigurationText(lib);
    if (!configuration.empty()) std::printf("  configuration: %s\n", configuration.c_str());
    std::printf("  entry points: %d\n", TFFLoader::EntryPointCount(lib));
  }
  return failures == 0 ? 0 : 1;
}
