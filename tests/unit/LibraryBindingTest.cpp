/*
 * Tests the run-time binding of the FFmpeg libraries, where the ff:: entries are function pointers
 * that loading fills in and unloading sets back to null. The fixture tests drive the shared loader
 * through success, a library lacking an entry, a missing file and overridden names or folders, and
 * check that a failed load leaves nothing half bound. The remaining tests run other programs: the
 * libinfo tool, to see which files it opens, and ldd, to show that no FFmpeg library is linked in.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/EngineError.h"
#include "foundation/binding/FFEntries.h"
#include "foundation/binding/FFLoader.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder under the test's build directory, removed afterwards.

class LibraryBinding : public ::testing::Test {
protected:
  // Names and folder are kept in the loader, which outlives a test, so an override left behind
  // would steer the loads of the next one.
  void TearDown() override {
    for (int i = 0; i < LibraryCount; ++i) FFLoader().SetLibraryName(static_cast<TLibrary>(i), "");
    FFLoader().SetLibraryPath("");
  }
};

}  // namespace

TEST_F(LibraryBinding, EncoderSetLoadsFromTheSystemAndBindsEveryEntry) {
  // ASSERT, because the calls below go through pointers that are null if the load failed.
  ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg();
  EXPECT_TRUE(FFLoader().Loaded(EncoderLibraries));
  ASSERT_NE(ff::av_log, nullptr);
  ASSERT_NE(ff::avformat_version, nullptr);
  // The major number sits above the low 16 bits: 3876196 is 59.37.100 and gives 59. It must equal
  // that of the headers compiled against, since struct layouts may change between majors.
  EXPECT_EQ(AV_VERSION_MAJOR(ff::avcodec_version()), LIBAVCODEC_VERSION_MAJOR);
  EXPECT_NE(ff::strtol, nullptr);
  for (TLibrary lib : {avUtil, avCodec, avFormat, myUtil}) {
    const std::string file = TFFLoader::OpenedFile(lib);
    EXPECT_TRUE(fs::path(file).is_absolute()) << file;
    // A substring search, because the opened file may carry a longer version suffix than the
    // default name.
    EXPECT_NE(file.find(TFFLoader::DefaultFileName(lib)), std::string::npos) << file;
  }
  // Loading again binds nothing new and keeps the handles.
  const std::string before = TFFLoader::OpenedFile(avCodec);
  EXPECT_TRUE(FFLoader().Load(EncoderLibraries));
  EXPECT_EQ(TFFLoader::OpenedFile(avCodec), before);

  FFLoader().Unload(EncoderLibraries);
  EXPECT_FALSE(FFLoader().Loaded(avUtil));
  EXPECT_EQ(ff::av_log, nullptr);
  EXPECT_EQ(ff::avformat_version, nullptr);
}

TEST_F(LibraryBinding, LibraryWithoutAvLogFailsAndLeavesNothingBound) {
  const fs::path fake = fs::path(TAMBLOR_TEST_BINARY_DIR) / "fake_libav" / TFFLoader::DefaultFileName(avUtil);
  ASSERT_TRUE(fs::exists(fake)) << fake;
  FFLoader().SetLibraryPath(fake.parent_path().string());
  EXPECT_FALSE(FFLoader().Load(avUtil));
  const std::string expected = "Load function av_log@" + TFFLoader::DefaultFileName(avUtil) + " error: ";
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's own
  // error text follows the prefix.
  EXPECT_EQ(FFLoader().LastErrMsg().rfind(expected, 0), 0u) << FFLoader().LastErrMsg();
  EXPECT_NE(FFLoader().LastErrMsg().find("av_log"), std::string::npos);
  EXPECT_FALSE(FFLoader().Loaded(avUtil));
  EXPECT_EQ(ff::av_log, nullptr);
  EXPECT_EQ(ff::avutil_version, nullptr);
}

TEST_F(LibraryBinding, MissingLibraryUnloadsTheWholeSet) {
  // One name in the set is broken and the others keep theirs, so finding avutil and swscale
  // unloaded below shows that the set is undone as a whole.
  FFLoader().SetLibraryName(avCodec, "libavcodec-missing.so.59");
  EXPECT_FALSE(FFLoader().Load(EncoderLibraries));
  EXPECT_EQ(FFLoader().LastErrMsg().rfind("Load library libavcodec-missing.so.59 error(#", 0), 0u)
      << FFLoader().LastErrMsg();
  EXPECT_NE(FFLoader().LastErrMsg().find("cannot open shared object file"), std::string::npos);
  EXPECT_FALSE(FFLoader().Loaded(avUtil));
  EXPECT_FALSE(FFLoader().Loaded(swScale));
  EXPECT_EQ(ff::av_log, nullptr);
  EXPECT_EQ(ff::swscale_version, nullptr);
}

TEST_F(LibraryBinding, NeverLoadedLibrariesCountAsLoadedAndChecksNameTheMissingOne) {
  EXPECT_TRUE(FFLoader().Loaded(libSoundTouch));
  EXPECT_TRUE(FFLoader().Loaded(SDL2));
  // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
  try {
    FFLoader().CheckLibAV(TLibraries{avCodec});
    FAIL() << "CheckLibAV did not throw";
  } catch (const TEngineError& e) {
    EXPECT_STREQ(e.what(), "Library avcodec not loaded.");
  }
  // An empty set is refused by all three calls instead of counting as trivially loaded.
  EXPECT_THROW(FFLoader().Load(TLibraries{}), TEngineAssertion);
  EXPECT_THROW(FFLoader().Loaded(TLibraries{}), TEngineAssertion);
  EXPECT_THROW(FFLoader().Unload(TLibraries{}), TEngineAssertion);
}

TEST_F(LibraryBinding, FullPathNameIgnoresTheLibraryFolder) {
  ASSERT_TRUE(FFLoader().Load(avUtil)) << FFLoader().LastErrMsg();
  // The real path has to be read while the library is loaded, since setting the name unloads it.
  const std::string system = TFFLoader::OpenedFile(avUtil);
  FFLoader().SetLibraryName(avUtil, system);  // unloads first
  EXPECT_FALSE(FFLoader().Loaded(avUtil));
  // This folder holds the library without av_log, so the load below could not succeed if the
  // folder were used.
  FFLoader().SetLibraryPath((fs::path(TAMBLOR_TEST_BINARY_DIR) / "fake_libav").string());
  ASSERT_TRUE(FFLoader().Load(avUtil)) << FFLoader().LastErrMsg();
  EXPECT_EQ(TFFLoader::OpenedFile(avUtil), system);
}

TEST(LibraryFolder, LibInfoOpensTheLibAVFolderBesideTheProgram) {
  // Without a folder, the system's files.
  TCommandResult run = RunCommand(std::string(TAMBLOR_LIBINFO) + " 2>&1");
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("file: /"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("configuration: "), std::string::npos) << run.Output;

  // With "LibAV" beside a copy of the program, linking to the system's files.
  ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg();
  TTempFolder home("libav-home");
  const fs::path libav = home.Path() / "LibAV";
  fs::create_directories(libav);
  // OpenedFile supplies the link targets, hence the load in this process beforehand.
  for (TLibrary lib : {avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice})
    fs::create_symlink(TFFLoader::OpenedFile(lib), libav / TFFLoader::DefaultFileName(lib));
  const fs::path program = home.Path() / "tamblor-libinfo";
  // A real copy, so that the program's own path lies beside the LibAV folder.
  fs::copy_file(TAMBLOR_LIBINFO, program);
  run = RunCommand(program.string() + " 2>&1");
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  for (TLibrary lib : {avUtil, swScale, swResample, avCodec, avFormat, avFilter, avDevice}) {
    // The path expected is that of the link inside the folder, not the system file it points to.
    const std::string line = "file: " + (libav / TFFLoader::DefaultFileName(lib)).string();
    EXPECT_NE(run.Output.find(line), std::string::npos) << line << "\n" << run.Output;
  }
  // The C library is a system library: never taken from the folder.
  EXPECT_EQ(run.Output.find("file: " + (libav / "libc.so.6").string()), std::string::npos);
}

TEST(LibraryFolder, NoProgramOrTestLinksAnFFmpegLibrary) {
  // The link is read here, in the test process; handed to ldd as it stands, /proc/self/exe would
  // name a different process.
  for (const std::string& binary : {std::string(TAMBLOR_LIBINFO), fs::read_symlink("/proc/self/exe").string()}) {
    const TCommandResult ldd = RunCommand("ldd " + binary);
    const std::string& out = ldd.Output;
    // Without this a failed ldd, whose output names no library, would pass the search below.
    ASSERT_EQ(ldd.ExitCode, 0) << out;
    for (const char* lib :
         {"libavutil", "libavcodec", "libavformat", "libavfilter", "libavdevice", "libswscale", "libswresample"})
      EXPECT_EQ(out.find(lib), std::string::npos) << binary << " links " << lib;
  }
}
