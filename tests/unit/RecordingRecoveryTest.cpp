// Crash-safe recordings: what the recorder reads of an MP4's layout, its
// marker files, and the finishing of a fragmented recording by the real
// encoder, checked packet by packet with ffprobe.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "EncoderTestSupport.h"
#include "app/recorder/EncoderEngine.h"
#include "app/recorder/RecordingRecovery.h"
#include "app/recorder/SessionStrings.h"
#include "tests/support/TestSupport.h"

using namespace encoder_test;
using namespace std::string_literals;

namespace {

// Builds an MP4 box: a 32-bit big-endian size that counts its own 8-byte header, the type, then
// the payload. Box("free") is the bytes 0, 0, 0, 8 and "free". AType must have four characters, as
// nothing here pads or checks it.
std::string Box(const std::string& AType, const std::string& APayload = std::string()) {
  const uint32_t size = static_cast<uint32_t>(8 + APayload.size());
  std::string box{char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  return box + AType + APayload;
}

// A box with a 64-bit size.
std::string LargeBox(const std::string& AType, const std::string& APayload) {
  // The header is 16 bytes here: the 32-bit field, the type and the 64-bit size. A payload of
  // "abc" gives 19.
  const uint64_t size = 16 + APayload.size();
  // A 32-bit size of 1 tells a reader that the real size follows the type as 64 bits.
  std::string box{0, 0, 0, 1};
  box += AType;
  for (int shift = 56; shift >= 0; shift -= 8) box += char(size >> shift);
  return box + APayload;
}

void WriteFile(const std::filesystem::path& APath, const std::string& ABytes) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read right after. Truncating lets the table tests reuse one file name.
  std::ofstream(APath, std::ios::binary | std::ios::trunc) << ABytes;
}

// Every packet as ffprobe reads it, stream by stream in file order: stream,
// pts, dts, size, flags and an MD5 of its data. The duration is left out:
// a fragment states it, an ordinary MP4 derives it from the next packet.
std::string Packets(const std::filesystem::path& AFile) {
  // The path stands in single quotes for the shell and so must not contain one. Errors of ffprobe
  // are dropped, which means a file it cannot read may give empty text; a test that compares two
  // results should also check that there are packets.
  std::stringstream lines(
      CommandOutput("ffprobe -v error -show_entries packet=stream_index,pts,dts,size,flags,data_hash "
                    "-show_data_hash MD5 -of csv=p=0 '" +
                    AFile.string() + "' 2>/dev/null"));
  // Sorting the lines by stream makes the result independent of how the streams are interleaved,
  // which a copy into another layout may change. Lines of stream 0 go to video and the rest to
  // audio, each keeping its file order.
  std::string video, audio;
  for (std::string line; std::getline(lines, line);) (line.rfind("0,", 0) == 0 ? video : audio) += line + "\n";
  return video + audio;
}

size_t LineCount(const std::string& AText) { return static_cast<size_t>(std::count(AText.begin(), AText.end(), '\n')); }

// AFinished holds AWritten's packets, less at most the last one of each
// stream when that was cut short in AWritten.
::testing::AssertionResult SamePacketsUpToACutSample(const std::string& AFinished, const std::string& AWritten) {
  // Groups the lines by the text before their first comma, the stream index.
  auto perStream = [](const std::string& AText) {
    std::map<std::string, std::vector<std::string>> streams;
    std::stringstream lines(AText);
    for (std::string line; std::getline(lines, line);) streams[line.substr(0, line.find(','))].push_back(line);
    return streams;
  };
  const auto finished = perStream(AFinished), written = perStream(AWritten);
  if (finished.size() != written.size()) return ::testing::AssertionFailure() << "streams differ";
  for (const auto& [stream, packets] : written) {
    const auto& copied = finished.at(stream);
    // One is added on the left because subtracting it from an unsigned size of 0 would wrap. With
    // 60 packets written, 59 or 60 copied ones pass, while 58 or 61 fail. The size tests must come
    // before std::equal, which is given no end for the written packets and would read past it if
    // more had been copied.
    if (copied.size() + 1 < packets.size() || copied.size() > packets.size() ||
        !std::equal(copied.begin(), copied.end(), packets.begin()))
      return ::testing::AssertionFailure()
             << "stream " << stream << ": " << copied.size() << " of " << packets.size() << " packets";
  }
  return ::testing::AssertionSuccess();
}

// The s suffix keeps the zero bytes, where a plain literal would end at the first one. The payload
// is 16 bytes, so the box is 24.
const std::string Ftyp = Box("ftyp", "isom\0\0\2\0isomiso2"s);
// 72 bytes with its header. Cut to 20 bytes, as in a case below, it keeps the header and 12 bytes
// of data.
const std::string Mdat = Box("mdat", std::string(64, '\x5a'));

}  // namespace

TEST(RecordingRecovery, LayoutIsReadFromTheTopLevelBoxes) {
  TTempFolder folder("layout");
  // The cases separate the layouts by their top-level boxes: a moof makes a file Fragmented
  // whether or not the moov has an mvex, an mvex without a moof makes it Empty, and a moov with
  // neither is Indexed. A moov whose stated size runs past the end of the file still counts as an
  // index.
  const struct {
    const char* Name;
    std::string Bytes;
    TMp4Layout Layout;
  } cases[] = {
      {"empty", "", TMp4Layout::Missing},
      {"ftyp and data, died before the index", Ftyp + Mdat, TMp4Layout::Unreadable},
      {"index at the front", Ftyp + Box("moov", Box("mvhd", "x") + Box("trak")) + Box("free") + Mdat,
       TMp4Layout::Indexed},
      {"index at the end", Ftyp + Mdat + Box("moov", Box("trak")), TMp4Layout::Indexed},
      {"index expecting fragments, none came", Ftyp + Box("moov", Box("trak") + Box("mvex", Box("trex"))),
       TMp4Layout::Empty},
      {"fragments", Ftyp + Box("moov", Box("trak")) + Box("moof", Box("mfhd")) + Mdat, TMp4Layout::Fragmented},
      {"64-bit data box before the fragments", Ftyp + Box("moov") + LargeBox("mdat", "abc") + Box("moof"),
       TMp4Layout::Fragmented},
      {"last fragment cut short", Ftyp + Box("moov", Box("mvex")) + Box("moof") + Mdat.substr(0, 20),
       TMp4Layout::Fragmented},
      {"box size beyond the file", Ftyp + "\x7f\xff\xff\xffmoov"s, TMp4Layout::Indexed},
      {"garbage", "not an mp4 at all, just text", TMp4Layout::Unreadable},
  };
  for (const auto& test : cases) {
    const auto file = folder.Path() / "file.mp4";
    WriteFile(file, test.Bytes);
    EXPECT_EQ(ReadMp4Layout(file), test.Layout) << test.Name;
  }
  // A file that does not exist reads the same as one of zero bytes.
  EXPECT_EQ(ReadMp4Layout(folder.Path() / "none.mp4"), TMp4Layout::Missing);
}

TEST(RecordingRecovery, FragmentedFileIsCutAfterItsLastWholeFragment) {
  TTempFolder folder("trim");
  const std::string head = Ftyp + Box("moov", Box("mvex"));
  // A fragment is whole only as a pair, the moof and the mdat behind it. The head is 40 bytes and
  // a fragment 88, so two whole ones make 216. With the last 5 bytes missing, the file is cut back
  // to 128.
  const std::string fragment = Box("moof", Box("mfhd")) + Mdat;
  const struct {
    const char* Name;
    std::string Bytes;
    size_t Kept;
  } cases[] = {
      {"whole fragments", head + fragment + fragment, head.size() + 2 * fragment.size()},
      {"data cut short", head + fragment + fragment.substr(0, fragment.size() - 5), head.size() + fragment.size()},
      {"index of a fragment without data", head + fragment + Box("moof", Box("mfhd")), head.size() + fragment.size()},
      {"header of the data only", head + fragment + Box("moof") + Mdat.substr(0, 6), head.size() + fragment.size()},
      {"no fragment yet", head, head.size()},
  };
  for (const auto& test : cases) {
    const auto file = folder.Path() / "file.mp4";
    WriteFile(file, test.Bytes);
    // The result tells whether something was cut off, so it is false for a file that already ends
    // on a whole fragment and for one that has only its head.
    EXPECT_EQ(TrimToWholeFragments(file), test.Kept < test.Bytes.size()) << test.Name;
    EXPECT_EQ(ReadAll(file), test.Bytes.substr(0, test.Kept)) << test.Name;
  }
}

TEST(RecordingRecovery, MarkersAreFoundOldestFirstAndForgotten) {
  TTempFolder folder("markers");
  std::string error;
  // The names are marked out of date order on purpose, so the list found below cannot simply
  // follow the order of creation. The recordings themselves are not created here; a marker alone
  // is enough to be found.
  for (const char* name : {"261215090807Tamblor.mp4", "251231235959Tamblor.mp4", "my clip.mp4"})
    ASSERT_TRUE(MarkUnfinished(folder.Path() / name, error)) << error;
  EXPECT_TRUE(std::filesystem::exists(folder.Path() / ".261215090807Tamblor.mp4.recording"));
  // Neither a finishing file nor other hidden files are markers.
  WriteFile(FinishingFile(folder.Path() / "251231235959Tamblor.mp4"), "x");
  // This name would be a marker whose recording has an empty name.
  WriteFile(folder.Path() / ".recording", "x");
  WriteFile(folder.Path() / ".hidden", "x");
  // What comes back are the paths of the recordings, not of the markers. The names begin with
  // year, month, day and time, so 251231235959 sorts before 261215090807, and "my clip" comes
  // after the digits.
  EXPECT_EQ(
      FindUnfinished(folder.Path()),
      (std::vector<std::filesystem::path>{folder.Path() / "251231235959Tamblor.mp4",
                                          folder.Path() / "261215090807Tamblor.mp4", folder.Path() / "my clip.mp4"}));
  ForgetUnfinished(folder.Path() / "my clip.mp4");
  EXPECT_EQ(FindUnfinished(folder.Path()).size(), 2u);
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(FindUnfinished(folder.Path() / "missing").empty());

  EXPECT_FALSE(MarkUnfinished(folder.Path() / "missing" / "x.mp4", error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// The real encoder finishes recordings made by the real encoder with the
// recorder's own output options.
class RecordingFinisherTest : public ::testing::Test {
protected:
  // Runs once before the first test of this suite, so its tests share the loaded libraries.
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(EncoderLibraries)) << FFLoader().LastErrMsg(); }

  // A recording of ASeconds as the recorder writes it: fragmented.
  std::filesystem::path Record(const std::string& AName, int ASeconds) {
    const std::filesystem::path file = FFolder.Path() / AName;
    TFFEncoder encoder;
    const std::string seconds = std::to_string(ASeconds);
    // Synthetic sources stand for screen and sound: 15 pictures a second here, and a sine tone
    // added as the second input of the same task.
    const int task = encoder.AddTask("testsrc=size=320x240:rate=15:duration=" + seconds, "-f lavfi");
    EXPECT_GE(task, 0) << encoder.LastErrMsg();
    EXPECT_GE(encoder.AddInput(task, "sine=frequency=440:duration=" + seconds, "-f lavfi"), 0);
    // CrashSafeOutputOptions is what makes the file fragmented; the options before it are the
    // recorder's ordinary ones.
    EXPECT_GE(encoder.SetOutput(task, file.string(),
                                BuildOutputOptions("aac -strict experimental", "1000k") + CrashSafeOutputOptions),
              0)
        << encoder.LastErrMsg();
    bool ended = false;
    // A task reports with its own index, 0 or higher, and the whole run with a negative one. Only
    // the latter means the file is complete and may be read.
    encoder.OnTerminate = [&](TObjectBase*, const TTerminateInfo& AInfo) { ended |= AInfo.TaskIndex < 0; };
    encoder.Start(1);
    EXPECT_TRUE(PumpUntil([&] { return ended; }));
    return file;
  }

  // Runs a TRecordingFinisher over AFiles until it is no longer busy and returns its results in
  // the order they came. A recording with nothing to keep gives no result, so there may be fewer
  // results than files.
  std::vector<TFinishedRecording> Finish(const std::vector<std::filesystem::path>& AFiles, bool ARecovered) {
    std::vector<TFinishedRecording> results;
    std::vector<std::string> finishing;
    TRecordingFinisher finisher(FEngine);
    // The finisher does not listen to the engine itself. Progress and reports have to be passed on
    // to it, as is done here.
    FEngine.OnProgress = [&](const TRecordingProgress& AProgress) { finisher.HandleProgress(AProgress); };
    FEngine.OnTerminate = [&](const TRecordingTermination& AReport) { finisher.HandleTerminate(AReport); };
    finisher.OnFinishing = [&](const std::filesystem::path& AFile, bool) { finishing.push_back(AFile.string()); };
    finisher.OnFinished = [&](const TFinishedRecording& AResult) { results.push_back(AResult); };
    // As the window does: the next task after the last one's report.
    std::vector<std::function<void()>> deferred;
    finisher.Defer = [&](std::function<void()> ACall) { deferred.push_back(std::move(ACall)); };
    for (const auto& file : AFiles) finisher.Add(file, ARecovered);
    EXPECT_TRUE(PumpUntil([&] {
      while (!deferred.empty()) {
        // The call is moved out and erased before it runs, because it may defer another one, and
        // growing the vector would invalidate a reference into it.
        auto call = std::move(deferred.front());
        deferred.erase(deferred.begin());
        call();
      }
      return !finisher.Busy();
    }));
    // Only an upper bound, since a file with nothing to copy need not be announced.
    EXPECT_LE(finishing.size(), AFiles.size());
    // The handlers refer to the local finisher, while the engine lives as long as the fixture, so
    // they must be gone before this returns.
    FEngine.OnProgress = nullptr;
    FEngine.OnTerminate = nullptr;
    return results;
  }

  TTempFolder FFolder{"finisher"};
  TEncoderEngine FEngine;
};

TEST_F(RecordingFinisherTest, FinishedRecordingHasItsIndexInFrontAndTheSamePackets) {
  const auto file = Record("261215090807Tamblor.mp4", 6);
  ASSERT_EQ(ReadMp4Layout(file), TMp4Layout::Fragmented);
  const std::string written = Packets(file);
  // About 43 audio packets a second, 44100 samples in AAC frames of 1024, plus 15 pictures give
  // 348 for six seconds. It also keeps the comparison below from passing on two empty texts.
  ASSERT_GT(LineCount(written), 6u * (15 + 43));
  std::string error;
  ASSERT_TRUE(MarkUnfinished(file, error)) << error;

  const auto results = Finish({file}, false);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Error, "");
  EXPECT_TRUE(results[0].Indexed);
  // The duration is in microseconds. The tolerance leaves room for the last audio frame and
  // picture.
  EXPECT_NEAR(results[0].DurationUs / 1e6, 6.0, 0.2);
  EXPECT_EQ(ReadMp4Layout(file), TMp4Layout::Indexed);
  // The index right after the file type, before the data.
  const std::string bytes = ReadAll(file);
  ASSERT_EQ(bytes.substr(4, 4), "ftyp");
  // The low two bytes of the big-endian size are enough for so small a box. The next box starts at
  // that offset, and its type stands four bytes further on.
  const size_t ftypSize = (uint8_t(bytes[2]) << 8) | uint8_t(bytes[3]);
  EXPECT_EQ(bytes.substr(ftypSize + 4, 4), "moov");
  // The recording ended normally, so no packet may be missing, not even the last.
  EXPECT_EQ(Packets(file), written);
  EXPECT_NE(CommandOutput("ffprobe -v error -show_entries format_tags=title -of csv=p=0 '" + file.string() + "'"), "");
  EXPECT_FALSE(std::filesystem::exists(UnfinishedMarker(file)));
  EXPECT_FALSE(std::filesystem::exists(FinishingFile(file)));
}

TEST_F(RecordingFinisherTest, RecordingsCutShortAreRecoveredOneAfterAnother) {
  // As a killed recorder leaves them: the last fragment cut anywhere, and
  // a stale finishing file from a finishing that died too.
  const auto first = Record("251231235959Tamblor.mp4", 4);
  const auto second = Record("261215090807Tamblor.mp4", 4);
  const std::string whole = ReadAll(second);
  // Two thirds of the bytes most likely end inside a fragment, as when the process dies in the
  // middle of a write.
  WriteFile(second, whole.substr(0, whole.size() * 2 / 3));
  // The copy has to replace this leftover and must not fail on it or take it for a finished file.
  WriteFile(FinishingFile(first), "half an mp4");
  // Taken now, because finishing replaces both files.
  const std::string firstPackets = Packets(first), secondPackets = Packets(second);
  // Makes sure the cut really cost packets; otherwise the recovery below would prove nothing.
  ASSERT_LT(LineCount(secondPackets), LineCount(Packets(first)));
  // Killed before its first fragment: a header and nothing to keep.
  const auto third = Record("261215090808Tamblor.mp4", 1);
  const std::string header = ReadAll(third);
  ASSERT_NE(header.find("moof"), std::string::npos);
  // The size field of a box precedes its type by four bytes, so the cut falls exactly where the
  // first moof box begins and leaves only the header.
  WriteFile(third, header.substr(0, header.find("moof") - 4));
  std::string error;
  ASSERT_TRUE(MarkUnfinished(first, error) && MarkUnfinished(second, error) && MarkUnfinished(third, error)) << error;

  const auto results = Finish(FindUnfinished(FFolder.Path()), true);
  // Three recordings were marked. The one with only a header is removed without a result, and the
  // other two come oldest first, as FindUnfinished lists them.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].File, first);
  EXPECT_EQ(results[1].File, second);
  for (const auto& result : results) {
    EXPECT_EQ(result.Error, "") << result.File;
    EXPECT_TRUE(result.Recovered);
    EXPECT_EQ(ReadMp4Layout(result.File), TMp4Layout::Indexed) << result.File;
  }
  EXPECT_EQ(Packets(first), firstPackets);
  // The cut may have fallen inside a sample, which ffprobe can still list in the damaged file
  // though the copy drops it. One packet less per stream is therefore accepted.
  EXPECT_TRUE(SamePacketsUpToACutSample(Packets(second), secondPackets));
  EXPECT_NEAR(results[0].DurationUs / 1e6, 4.0, 0.2);
  EXPECT_LT(results[1].DurationUs, results[0].DurationUs);
  // Above one second, so a recovery that kept next to nothing would not pass.
  EXPECT_GT(results[1].DurationUs, 1000000);
  EXPECT_TRUE(FindUnfinished(FFolder.Path()).empty());
  EXPECT_FALSE(std::filesystem::exists(third));
  // Decodes to the end without an error.
  EXPECT_EQ(CommandOutput("ffmpeg -v error -nostdin -i '" + second.string() + "' -map 0 -f null - 2>&1"), "");
}

TEST_F(RecordingFinisherTest, FailedFinishingLeavesTheFragmentedFileAsItWas) {
  const struct {
    const char* Name;
    // Damages the recording or its surroundings before it is finished; Error is a part of the
    // message expected from that.
    std::function<void(const std::filesystem::path&)> Spoil;
    const char* Error;
  } cases[] = {
      // The output cannot be created: a folder holds its name.
      {"output refused",
       [](const std::filesystem::path& AFile) {
         // The folder has another one inside it, so removing it as if it were an empty folder or a
         // plain file does not clear the way.
         std::filesystem::create_directories(FinishingFile(AFile) / "in the way");
       },
       "Is a directory"},
      // Died before the index was written: nothing to copy from.
      {"no index", [](const std::filesystem::path& AFile) { WriteFile(AFile, Ftyp + Mdat); }, "no index"},
  };
  for (const auto& test : cases) {
    const auto file = Record("261215090807Tamblor.mp4", 2);
    test.Spoil(file);
    // Read after the spoiling, since this is the state that must survive the failure.
    const std::string before = ReadAll(file);
    std::string error;
    ASSERT_TRUE(MarkUnfinished(file, error)) << error;
    const auto results = Finish({file}, true);
    ASSERT_EQ(results.size(), 1u) << test.Name;
    EXPECT_FALSE(results[0].Indexed) << test.Name;
    EXPECT_NE(results[0].Error.find(test.Error), std::string::npos) << test.Name << ": " << results[0].Error;
    EXPECT_EQ(ReadAll(file), before) << test.Name;
    // Tried once: the next start does not try again.
    EXPECT_TRUE(FindUnfinished(FFolder.Path()).empty()) << test.Name;
    // The folder of the first case would otherwise block the same name in the next one.
    std::filesystem::remove_all(FinishingFile(file));
  }
}
