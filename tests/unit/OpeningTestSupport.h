// Shared by the tests of opening inputs and outputs: the FFmpeg libraries,
// a task, a scratch folder, and open calls bracketed as the encoder
// component brackets them (init, open, uninit; a raised error caught).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/binding/FFLoader.h"
#include "tests/support/TestSupport.h"
#include "transcode/files/CustomFFmpegFiles.h"

namespace opening_test {

// Sources of the lavfi input format. Video and audio come from two inputs:
// a lavfi graph with two outputs leaks a frame inside the libraries (5.1)
// when it is closed after probing.
inline const char* kVideoSource = "testsrc=size=320x240:rate=15";
inline const char* kAudioSource = "sine=frequency=440:sample_rate=44100";

// The recorder's output string (the native AAC encoder case).
inline const char* kRecorderOutput =
    "-c:a aac -strict experimental -b:a 192k -ar 44100   -max_muxing_queue_size 999999 "
    "-metadata title=Tamblor\xE5\xBD\x95\xE5\x88\xB6 -c:v libx264rgb  -preset   ultrafast  -b:v 1000k   -g 15 -tune zerolatency -vsync vfr   ";

struct TOpenResult {
  int ret = 0;
  std::string raised;  // the FFmpegException's text, empty when none
};

class FilesTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    FFolder = std::make_unique<TTempFolder>("open");
    ASSERT_FALSE(FFolder->Path().empty());
    FDir = FFolder->Path();
    NewTask();
  }
  // The task closes its files before the folder goes.
  void TearDown() override {
    FTask.reset();
    FFolder.reset();
  }

  void NewTask() {
    FTask = std::make_unique<TCustomFFmpegFiles>();
    FTask->BuildOptionTable();
  }

  TOpenResult Open(bool AInput, const std::string& AArgs, const std::string& AName) {
    TOpenResult result;
    TFileOptions options;
    options.init(*FTask);
    try {
      result.ret =
          AInput ? FTask->OpenInputFile(options, AArgs, AName, "") : FTask->OpenOutputFile(options, AArgs, AName, "");
    } catch (const FFmpegException& e) {
      result.ret = -1;
      result.raised = e.what();
    }
    options.uninit(*FTask);
    return result;
  }
  TOpenResult OpenInput(const std::string& AArgs, const std::string& AName) { return Open(true, AArgs, AName); }
  TOpenResult OpenOutput(const std::string& AArgs, const std::string& AName) { return Open(false, AArgs, AName); }
  // Opens AName (a lavfi description) and expects success.
  void OpenLavfi(const std::string& ASource, const std::string& AExtraArgs = "") {
    const TOpenResult r = OpenInput("-f lavfi " + AExtraArgs, ASource);
    ASSERT_GE(r.ret, 0) << FTask->FLastErrMsg << r.raised;
  }

  // Input 0: the video source, input 1: the audio source.
  void OpenAudioVideo(const std::string& AExtraArgs = "") {
    OpenLavfi(kVideoSource, AExtraArgs);
    OpenLavfi(kAudioSource, AExtraArgs);
  }

  std::string Path(const std::string& AName) const { return FDir + "/" + AName; }
  static bool Exists(const std::string& APath) {
    struct stat info;
    return stat(APath.c_str(), &info) == 0;
  }
  static long long FileSize(const std::string& APath) {
    struct stat info;
    return stat(APath.c_str(), &info) == 0 ? info.st_size : -1;
  }
  static void WriteFile(const std::string& APath, const std::string& AContent) {
    std::ofstream(APath, std::ios::binary) << AContent;
  }
  // A silent WAV file: 8000 Hz, 16-bit, ASeconds long, AChannels channels
  // without a channel mask.
  static void WriteWav(const std::string& APath, int ASeconds, uint16_t AChannels = 1) {
    const uint32_t data_size = 8000 * 2 * AChannels * ASeconds;
    std::string header = "RIFF";
    auto u32 = [&](uint32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { header.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + data_size);
    header += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(AChannels);
    u32(8000);
    u32(16000 * AChannels);
    u16(2 * AChannels);
    u16(16);
    header += "data";
    u32(data_size);
    WriteFile(APath, header + std::string(data_size, '\0'));
  }
  static std::string ReadFile(const std::string& APath) { return ReadAll(APath); }
  static std::string DictValue(AVDictionary* ADict, const char* AKey) {
    // Any case: containers differ in how they spell tag names.
    const AVDictionaryEntry* e = ff::av_dict_get(ADict, AKey, nullptr, 0);
    return e ? e->value : "<none>";
  }

  TOutputStream& Ost(size_t AIndex) { return *FTask->Foutput_streams.at(AIndex); }
  TInputStream& Ist(size_t AIndex) { return *FTask->Finput_streams.at(AIndex); }

  std::unique_ptr<TTempFolder> FFolder;
  std::string FDir;
  std::unique_ptr<TCustomFFmpegFiles> FTask;
};

}  // namespace opening_test
