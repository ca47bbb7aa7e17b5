// Many tasks in one process: every way a run can end releases what it
// opened. Leaks are found by LeakSanitizer in the sanitizer build; open
// codecs by the codec lists.
#include "RunTestSupport.h"

using namespace run_test;

TEST_F(RunTest, TwoHundredTasksLeaveNoCodecOpen) {
  // The tasks read a file the engine wrote (not a lavfi source), so that
  // every packet and frame they handle is the engine's to free.
  const std::string source = Path("source.mkv");
  OpenInput("-f lavfi", AudioVideoSource(0.3, 15, "64x48"));
  OpenOutput("-c:v libx264rgb -preset ultrafast -c:a aac", source);
  RunToEnd();
  ExpectCompleted();

  const std::string out = Path("many.mkv");
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("task " + std::to_string(i));
    NewTask();
    OpenInput("", source);
    switch (i % 5) {
      case 0:  // to its end on the worker
        OpenOutput(kRecorderOutput, out);
        RunToEnd();
        ExpectCompleted();
        break;
      case 1:  // to its end on the calling thread
        OpenOutput(kRecorderOutput, out);
        FTask->StartConvert(false);
        ExpectCompleted();
        break;
      case 2:  // stopped at once
        OpenOutput(kRecorderOutput, out);
        FTask->StartConvert(true);
        FTask->Stop(true);
        EXPECT_EQ(FReports->Terminations(), 1);
        break;
      case 3:  // an encoder that refuses its options: the initialisation fails
        OpenOutput("-c:v libx264rgb -profile:v nosuchprofile -c:a aac", out);
        RunToEnd();
        EXPECT_TRUE(FTask->FatalException());
        EXPECT_EQ(FReports->Terminations(), 1);
        break;
      case 4:  // opened, never run
        OpenOutput(kRecorderOutput, out);
        break;
    }
    FTask.reset();
    ASSERT_EQ(OpenCodecCount(), 0u);
  }
}
