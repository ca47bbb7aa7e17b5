// Smoke tests of the benchmark tool: the shape of its output and how it
// refuses bad usage and failed runs. Timings and sizes are never checked
// beyond being numbers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// ExitCode stays -1 when the shell did not exit normally, so it cannot be taken for a real exit
// status.
struct TResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Inside single quotes the shell takes all characters literally except the quote itself, which
// needs the quoting closed, an escaped quote and a new opening: it's becomes 'it'\''s'.
std::string Quote(const std::string& AText) {
  std::string quoted = "'";
  for (const char c : AText) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A line break at the end adds no empty last line, so the result's size is the number of lines
// printed.
std::vector<std::string> Lines(const std::string& AText) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits at runs of blanks, so the column widths of the table do not matter.
std::vector<std::string> Words(const std::string& ALine) {
  std::vector<std::string> words;
  std::istringstream in(ALine);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool IsNumber(const std::string& AText) {
  char* end = nullptr;
  const double value = std::strtod(AText.c_str(), &end);
  // The whole text must be a number: "0.1s" stops at the s. An empty text has to be refused
  // explicitly, since strtod would leave end at its terminator and give 0.
  return !AText.empty() && *end == '\0' && value >= 0;
}

class BenchCompare : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tamblor-compare-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside the string itself, so the folder's name is known only
    // after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FFolder = pattern;
  }
  void TearDown() override { fs::remove_all(FFolder); }

  // Runs the tool with its runs' log folders inside this test's folder.
  TResult Run(const std::vector<std::string>& AArgs) {
    // The assignment in front of the command sets TMPDIR for the tool alone and leaves the test's
    // own environment unchanged.
    std::string command = "TMPDIR=" + Quote((FFolder / "tmp").string()) + " " + Quote(TAMBLOR_BENCH_COMPARE);
    for (const std::string& arg : AArgs) command += " " + Quote(arg);
    command += " >" + Quote((FFolder / "out").string()) + " 2>" + Quote((FFolder / "err").string());
    // Must precede the command, because the shell opens the two output files in this folder. It
    // also brings back a "tmp" that a test removed between two runs.
    fs::create_directories(FFolder / "tmp");
    const int status = std::system(command.c_str());
    TResult result;
    if (WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
    result.Out = ReadAll(FFolder / "out");
    result.Err = ReadAll(FFolder / "err");
    return result;
  }

  // What the tool left in its temporary folder.
  std::vector<fs::path> LeftBehind() const {
    std::vector<fs::path> found;
    // Lists folders as well as files. "tmp" has to exist, so Run must come first.
    for (const auto& entry : fs::recursive_directory_iterator(FFolder / "tmp")) found.push_back(entry.path());
    return found;
  }

  fs::path FFolder;
};

}  // namespace

TEST_F(BenchCompare, PrintsATableOfMediansAndAlternatesTheSides) {
  const TResult result = Run({"--rounds", "2", "--label", "engine", "--recorded", "2", "--", "sleep", "0.1", "--vs",
                              "--label", "ffmpeg", "--", "sleep", "0.2"});
  ASSERT_EQ(result.ExitCode, 0) << result.Err;

  // Odd rounds run ours first, even rounds the peer first.
  const std::vector<std::string> progress = Lines(result.Err);
  // Two rounds of two sides, one line each.
  ASSERT_EQ(progress.size(), 4u) << result.Err;
  const char* order[] = {"compare: engine round 1/2: ", "compare: ffmpeg round 1/2: ", "compare: ffmpeg round 2/2: ",
                         "compare: engine round 2/2: "};
  // rfind with position 0 can match only at the start, which makes it a prefix test; the measured
  // values behind it are not compared.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(progress[i].rfind(order[i], 0), 0u) << progress[i];

  const std::vector<std::string> lines = Lines(result.Out);
  // The title, the column names and six metrics; the metric of row r is therefore in line r + 2.
  ASSERT_EQ(lines.size(), 8u) << result.Out;
  EXPECT_EQ(lines[0], "# medians of 2 rounds");
  EXPECT_EQ(Words(lines[1]), (std::vector<std::string>{"metric", "engine", "ffmpeg", "engine/ffmpeg"}));
  const char* metrics[] = {"wall_s", "cpu_s", "user_s", "sys_s", "max_rss_mib", "cpu_per_recorded_s"};
  for (size_t row = 0; row < 6; ++row) {
    const std::vector<std::string> cells = Words(lines[row + 2]);
    ASSERT_EQ(cells.size(), 4u) << lines[row + 2];
    EXPECT_EQ(cells[0], metrics[row]);
    EXPECT_TRUE(IsNumber(cells[1])) << lines[row + 2];
    if (row == 5) {  // only ours gave --recorded
      EXPECT_EQ(cells[2], "n/a");
      EXPECT_EQ(cells[3], "n/a");
    } else {
      EXPECT_TRUE(IsNumber(cells[2])) << lines[row + 2];
      // A sleep uses hardly any CPU time, so the ratio of such a metric may be missing.
      EXPECT_TRUE(cells[3] == "n/a" || IsNumber(cells[3])) << lines[row + 2];
    }
  }
  // Both always have a wall time and a resident size, so their ratios exist.
  EXPECT_TRUE(IsNumber(Words(lines[2])[3]));
  EXPECT_TRUE(IsNumber(Words(lines[6])[3]));
  // When all runs succeed, their logs are removed together with their folder.
  EXPECT_TRUE(LeftBehind().empty());
}

TEST_F(BenchCompare, RefusesBadUsageWithExitStatus2) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const TCase cases[] = {
      {{"--", "true"}, "no \"--vs\" after the first command"},
      {{"--", "true", "--vs"}, "no \"--\" before the second command"},
      {{"--", "--vs", "--", "true"}, "the first command is empty"},
      {{"--", "true", "--vs", "--"}, "the second command is empty"},
      {{"--rounds", "0", "--", "true", "--vs", "--", "true"},
       "--rounds needs a whole number from 1 to 1000, not \"0\""},
      {{"--rounds", "2x", "--", "true", "--vs", "--", "true"},
       "--rounds needs a whole number from 1 to 1000, not \"2x\""},
      {{"--recorded", "-1", "--", "true", "--vs", "--", "true"}, "--recorded needs a positive number, not \"-1\""},
      {{"--label", "a b", "--", "true", "--vs", "--", "true"},
       "--label needs a name without blanks or \"/\", not \"a b\""},
      {{"--label", "x", "--", "true", "--vs", "--label", "x", "--", "true"},
       "the two sides need different labels, both are \"x\""},
      {{"--", "true", "--vs", "--rounds", "2", "--", "true"},
       "unexpected \"--rounds\" before the second command's \"--\""},
      {{"--label"}, "--label needs a value"},
  };
  for (const TCase& c : cases) {
    const TResult result = Run(c.Args);
    EXPECT_EQ(result.ExitCode, 2) << c.Message;
    // Compares the whole error output, so a progress line from a command started in spite of the
    // bad usage would fail the test.
    EXPECT_EQ(result.Err, "compare: " + c.Message + "\n(see bench/compare --help)\n");
    EXPECT_EQ(result.Out, "");
  }
  const TResult help = Run({"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Out.rfind("Usage: bench/compare ", 0), 0u);
}

// A failed run is never averaged into a table: the tool stops with status 1,
// names the run and keeps its output for reading.
TEST_F(BenchCompare, StopsAtAFailedRunAndKeepsItsOutput) {
  // No --rounds is given, so three rounds are the default, as "1/3" below shows. The first command
  // succeeds; the second fails in round 1 and ends the comparison there.
  const TResult failed =
      Run({"--", "true", "--vs", "--label", "bad", "--", "sh", "-c", "echo why it failed >&2; exit 3"});
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_EQ(failed.Out, "");
  const std::vector<std::string> left = [&] {
    std::vector<std::string> paths;
    // Converted to strings for the ends_with checks below.
    for (const fs::path& path : LeftBehind()) paths.push_back(path.string());
    return paths;
  }();
  ASSERT_EQ(left.size(), 2u);  // the folder and the failed run's log
  // The listing also contains the log's folder, so the entry is chosen by its ending and not by
  // its position.
  const std::string log = left[0].ends_with(".log") ? left[0] : left[1];
  // The log is named after the label and the round. The log of the successful first command is
  // gone, or there would be a third entry.
  EXPECT_TRUE(log.ends_with("/bad-1.log"));
  EXPECT_EQ(ReadAll(log), "why it failed\n");
  EXPECT_NE(failed.Err.find("compare: bad round 1/3: exited with status 3 (its output: " + log + ")\n"),
            std::string::npos)
      << failed.Err;
  // Clears what was kept on purpose, so that the last check of this test counts only what came
  // later.
  fs::remove_all(FFolder / "tmp");

  // Quote keeps "$$" from the outer shell, so the inner sh expands it and kills itself. Without
  // --label the first side is called "ours" and the second "peer".
  const TResult killed = Run({"--", "sh", "-c", "kill -9 $$", "--vs", "--", "true"});
  EXPECT_EQ(killed.ExitCode, 1);
  EXPECT_NE(killed.Err.find("compare: ours round 1/3: was killed by signal 9"), std::string::npos) << killed.Err;
  fs::remove_all(FFolder / "tmp");

  const TResult missing = Run({"--", "true", "--vs", "--", "/nonexistent/peer"});
  EXPECT_EQ(missing.ExitCode, 1);
  EXPECT_NE(missing.Err.find("compare: peer round 1/3: cannot run \"/nonexistent/peer\": No such file or directory"),
            std::string::npos)
      << missing.Err;
  // A command that could not be started has no output to keep, so here nothing is left.
  EXPECT_TRUE(LeftBehind().empty());
}
