// tamblor-compare: runs our command and a peer's side by side and prints the
// medians of wall time, CPU time and peak memory with their ratios. bench/compare
// builds and starts it; --help gives the syntax.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

// main prints this text for --help. It repeats limits and defaults that live in the code, such as
// the 3 rounds in TOptions and the 1000 in ParseRounds, so change both together.
constexpr const char* kUsage =
    R"(Usage: bench/compare [--rounds N] [--show-output]
                     [--label NAME] [--recorded SECONDS] -- COMMAND [ARG...]
                     --vs [--label NAME] [--recorded SECONDS] -- COMMAND [ARG...]

Runs two commands, ours (the first) and the peer's (after --vs), N rounds
each, alternating between them (ours then peer in odd rounds, peer then ours
in even rounds, so neither side always runs second), and prints the median of
each measure for each side and the ratio ours/peer.

Options:
  --rounds N          rounds to run (default 3, at most 1000)
  --show-output       let the commands write to this terminal; otherwise each
                      run's output goes to a log file, kept only when it fails
  --label NAME        name of a side in the table (default "ours", "peer");
                      no blanks or "/", different for the two sides
  --recorded SECONDS  seconds of media one run of this side produces; adds CPU
                      seconds per recorded second (cpu_per_recorded_s)
  --help              show this text

Measures, per run: wall time from start to exit; user and system CPU seconds
of the command and every descendant it waited for; peak resident memory of
the largest single process among them (MiB). A run that exits non-zero or is
killed ends the comparison with exit status 1. Commands read /dev/null.

Output: progress lines on standard error, then on standard output a comment
line and a table whose cells are single words: a header
  metric <ours> <peer> <ours>/<peer>
and the rows wall_s, cpu_s (user + sys), user_s, sys_s, max_rss_mib and, when
a side has --recorded, cpu_per_recorded_s. A cell without a value reads n/a.

Exit status: 0 done, 1 a run failed (or the comparison could not run), 2 bad
usage.
)";

// A type of its own lets main answer bad arguments with exit status 2, while other exceptions end
// in status 1.
class TUsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TSide {
  // Goes into the table header, the progress lines and the log file names, which is why
  // ParseArguments restricts its characters.
  std::string Label;
  std::vector<std::string> Command;
  // Without a value, this side shows n/a in the cpu_per_recorded_s row.
  std::optional<double> RecordedSeconds;
};

struct TOptions {
  int Rounds = 3;
  bool ShowOutput = false;
  // Index 0 is ours and index 1 the peer. PrintTable divides side 0 by side 1, so the order
  // decides which way the ratio reads.
  TSide Sides[2];
};

// The measures of one run that exited with status 0; RunOnce throws for the others, so failed runs
// do not enter the medians.
struct TRun {
  double WallSeconds = 0;
  double UserSeconds = 0;
  double SysSeconds = 0;
  double MaxRssMiB = 0;
};

// The whole text has to be a number: "12x" fails because parsing stops at the x, "1e999" because
// strtod sets errno, and "inf" or "nan" through isfinite. Zero is refused as well, since
// PrintTable divides by the result.
double ParsePositive(const std::string& AOption, const std::string& AText) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(AText.c_str(), &end);
  if (AText.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0) {
    throw TUsageError(AOption + " needs a positive number, not \"" + AText + "\"");
  }
  return value;
}

// Reads base 10 and the whole text, so "3.5" fails at the point. The range check comes before the
// cast, so the value fits an int, and the lower bound of 1 gives Median at least one value.
int ParseRounds(const std::string& AText) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(AText.c_str(), &end, 10);
  if (AText.empty() || *end != '\0' || errno != 0 || value < 1 || value > 1000) {
    throw TUsageError("--rounds needs a whole number from 1 to 1000, not \"" + AText + "\"");
  }
  return static_cast<int>(value);
}

// Returns nullopt when --help was asked for.
std::optional<TOptions> ParseArguments(const std::vector<std::string>& AArgs) {
  TOptions options;
  options.Sides[0].Label = "ours";
  options.Sides[1].Label = "peer";
  // One position shared by both sides and by the value lambda. In "--label a -- x 1 --vs --label b
  // -- y" side 0 stops its options at index 2, takes x and 1, and meets "--vs" at 5; side 1 goes
  // on from 6.
  size_t i = 0;
  // Moves i onto the option's value, and the ++i of the calling loop then steps past it. The value
  // is taken as it stands, so "--label --" names the side "--" and does not start the command.
  const auto value = [&](const std::string& AOption) -> const std::string& {
    if (i + 1 >= AArgs.size()) throw TUsageError(AOption + " needs a value");
    return AArgs[++i];
  };
  for (int side = 0; side < 2; ++side) {
    TSide& current = options.Sides[side];
    // Options up to the "--" that starts this side's command.
    for (; i < AArgs.size() && AArgs[i] != "--"; ++i) {
      const std::string& arg = AArgs[i];
      // Looked for only among options. After a "--" the word belongs to the command being
      // measured, and an error in an earlier argument is reported before a later --help is seen.
      if (arg == "--help" || arg == "-h") return std::nullopt;
      if (arg == "--label") {
        current.Label = value(arg);
        // Labels name log files and head the ratio column "ours/peer".
        if (current.Label.empty() || current.Label.find_first_of(" \t\n/") != std::string::npos) {
          throw TUsageError("--label needs a name without blanks or \"/\", not \"" + current.Label + "\"");
        }
      } else if (arg == "--recorded") {
        // arg refers to the element itself, not to position i, so it still names the option in an
        // error message after value has moved i.
        current.RecordedSeconds = ParsePositive(arg, value(arg));
      } else if (side == 0 && arg == "--rounds") {
        // This and --show-output apply to the whole comparison and are accepted only before the
        // first command; on the second side they end in the "unexpected" error.
        options.Rounds = ParseRounds(value(arg));
      } else if (side == 0 && arg == "--show-output") {
        options.ShowOutput = true;
      } else {
        throw TUsageError("unexpected \"" + arg + "\" before the " + (side == 0 ? "first" : "second") +
                          " command's \"--\"");
      }
    }
    if (i == AArgs.size())
      throw TUsageError(std::string("no \"--\" before the ") + (side == 0 ? "first" : "second") + " command");
    // Steps over the "--". The words after it are copied unread, so another "--" or "--rounds"
    // there is an argument of the command. The first command cannot contain the word "--vs", while
    // the second can.
    ++i;
    // The command runs to "--vs" (first side) or to the end (second side).
    for (; i < AArgs.size() && !(side == 0 && AArgs[i] == "--vs"); ++i) current.Command.push_back(AArgs[i]);
    if (current.Command.empty())
      throw TUsageError(std::string("the ") + (side == 0 ? "first" : "second") + " command is empty");
    if (side == 0) {
      if (i == AArgs.size()) throw TUsageError("no \"--vs\" after the first command");
      ++i;
    }
  }
  // Checked after both sides are parsed, because a given label can also collide with a default:
  // "--label peer" on the first side alone fails here. Equal labels would give both runs of a
  // round the same log file name.
  if (options.Sides[0].Label == options.Sides[1].Label) {
    throw TUsageError("the two sides need different labels, both are \"" + options.Sides[0].Label + "\"");
  }
  return options;
}

double Seconds(const timeval& ATime) { return static_cast<double>(ATime.tv_sec) + ATime.tv_usec / 1e6; }

// Uses the monotonic clock, so setting the system time during a run does not change its wall time.
// Only differences between two calls mean something.
double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Owns a posix_spawn_file_actions_t.
class TSpawnActions {
public:
  TSpawnActions() { posix_spawn_file_actions_init(&FActions); }
  ~TSpawnActions() { posix_spawn_file_actions_destroy(&FActions); }
  // A copy would make two destructors destroy the same actions.
  TSpawnActions(const TSpawnActions&) = delete;
  TSpawnActions& operator=(const TSpawnActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &FActions; }

private:
  posix_spawn_file_actions_t FActions;
};

// Runs the command once and waits for it. ALogFile: where its output goes
// (empty: inherited). Throws std::runtime_error when it cannot start or
// does not exit with status 0.
TRun RunOnce(const TSide& ASide, const std::string& ALogFile) {
  TSpawnActions actions;
  // The child carries out these actions in the order they are added. Reading /dev/null gives a
  // command that reads its input an immediate end of file instead of the terminal.
  posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!ALogFile.empty()) {
    posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, ALogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Has to follow the open above, or standard error would go to the inherited standard output.
    // Sharing one open file also means one write position, so the two streams do not overwrite
    // each other.
    posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO);
  }
  // Holds pointers into ASide.Command, which must stay unchanged until the spawn. The closing
  // nullptr marks the end of the list.
  std::vector<char*> argv;
  for (const std::string& arg : ASide.Command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const double start = MonotonicSeconds();
  pid_t pid = 0;
  // Searches PATH for a name without a slash. It returns the error number itself, so the message
  // uses spawnError and not errno.
  const int spawnError = posix_spawnp(&pid, argv[0], actions.Get(), nullptr, argv.data(), environ);
  if (spawnError != 0) {
    if (!ALogFile.empty()) std::remove(ALogFile.c_str());  // nothing ran that could have written to it
    throw std::runtime_error("cannot run \"" + ASide.Command[0] + "\": " + std::strerror(spawnError));
  }
  int status = 0;
  rusage usage{};
  // The child's usage includes every descendant it waited for.
  while (wait4(pid, &status, 0, &usage) < 0) {
    // A signal that interrupts the wait does not end the run, so the wait is repeated; any other
    // error gives up.
    if (errno != EINTR) throw std::runtime_error(std::string("wait4 failed: ") + std::strerror(errno));
  }
  const double end = MonotonicSeconds();

  const std::string where = ALogFile.empty() ? "" : " (its output: " + ALogFile + ")";
  // Comes before the exit status check, because a killed process has no exit status to report.
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    throw std::runtime_error("was killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")" + where);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("exited with status " + std::to_string(WEXITSTATUS(status)) + where);
  }
  TRun run;
  run.WallSeconds = end - start;
  run.UserSeconds = Seconds(usage.ru_utime);
  run.SysSeconds = Seconds(usage.ru_stime);
  run.MaxRssMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux counts KiB
  return run;
}

// Takes the values by copy, so sorting leaves the caller's order alone. They must not be empty.
// {3, 1, 2} gives 2, and the even count {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> AValues) {
  std::sort(AValues.begin(), AValues.end());
  const size_t n = AValues.size();
  return n % 2 == 1 ? AValues[n / 2] : (AValues[n / 2 - 1] + AValues[n / 2]) / 2;
}

// Turns a missing or non-finite value into "n/a", a single word, so the table can still be split
// at blanks. AFormat must take exactly one double.
std::string Cell(std::optional<double> AValue, const char* AFormat) {
  if (!AValue || !std::isfinite(*AValue)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, AFormat, *AValue);
  return text;
}

// Takes the median of each measure separately, so the rows need not come from the same round or
// add up. With user/sys of 1/0.2, 0.2/1 and 0.2/0.2, cpu_s is 1.2 while user_s and sys_s are both
// 0.2.
void PrintTable(const TOptions& AOptions, const std::vector<TRun> (&ARuns)[2]) {
  struct TRow {
    std::string Metric;
    std::optional<double> Values[2];
    const char* Format;
  };
  std::vector<TRow> rows;
  const auto add = [&](const char* AMetric, const char* AFormat, auto AMeasure) {
    TRow row{AMetric, {}, AFormat};
    for (int side = 0; side < 2; ++side) {
      std::vector<double> values;
      for (const TRun& run : ARuns[side]) values.push_back(AMeasure(run));
      row.Values[side] = Median(values);
    }
    rows.push_back(row);
  };
  add("wall_s", "%.4f", [](const TRun& ARun) { return ARun.WallSeconds; });
  add("cpu_s", "%.4f", [](const TRun& ARun) { return ARun.UserSeconds + ARun.SysSeconds; });
  // A copy, taken while cpu_s is still the last row. A reference could dangle once the next add
  // makes the vector grow.
  const TRow cpu = rows.back();
  add("user_s", "%.4f", [](const TRun& ARun) { return ARun.UserSeconds; });
  add("sys_s", "%.4f", [](const TRun& ARun) { return ARun.SysSeconds; });
  add("max_rss_mib", "%.1f", [](const TRun& ARun) { return ARun.MaxRssMiB; });
  // One side with --recorded is enough for the row; the other side and the ratio then read n/a. A
  // median of 12 CPU seconds for 60 recorded seconds gives 0.2000.
  if (AOptions.Sides[0].RecordedSeconds || AOptions.Sides[1].RecordedSeconds) {
    TRow row{"cpu_per_recorded_s", {}, "%.4f"};
    for (int side = 0; side < 2; ++side) {
      if (AOptions.Sides[side].RecordedSeconds)
        row.Values[side] = *cpu.Values[side] / *AOptions.Sides[side].RecordedSeconds;
    }
    rows.push_back(row);
  }

  std::vector<std::vector<std::string>> table;
  const std::string& ours = AOptions.Sides[0].Label;
  const std::string& peer = AOptions.Sides[1].Label;
  table.push_back({"metric", ours, peer, ours + "/" + peer});
  for (const TRow& row : rows) {
    // Computed from the unrounded medians, so it can differ slightly from dividing the printed
    // cells.
    std::optional<double> ratio;
    // A peer value of 0 (a command too short to register CPU time) has no ratio.
    if (row.Values[0] && row.Values[1] && *row.Values[1] > 0) ratio = *row.Values[0] / *row.Values[1];
    table.push_back(
        {row.Metric, Cell(row.Values[0], row.Format), Cell(row.Values[1], row.Format), Cell(ratio, "%.3f")});
  }
  // Each column becomes as wide as its longest cell, header included, so long labels widen the
  // table and are not cut.
  size_t widths[4] = {};
  for (const auto& line : table) {
    for (size_t c = 0; c < 4; ++c) widths[c] = std::max(widths[c], line[c].size());
  }
  std::cout << "# medians of " << AOptions.Rounds << (AOptions.Rounds == 1 ? " round\n" : " rounds\n");
  for (const auto& line : table) {
    // The metric name is padded behind and so aligned left; the other cells are padded in front,
    // which lines the numbers up on the right.
    std::string text = line[0] + std::string(widths[0] - line[0].size(), ' ');
    for (size_t c = 1; c < 4; ++c) text += "  " + std::string(widths[c] - line[c].size(), ' ') + line[c];
    std::cout << text << '\n';
  }
  std::cout.flush();
}

// A fresh folder for the runs' output; removed when every run succeeded.
std::string MakeLogFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be created in the root directory.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamblor-compare-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real path afterwards and can
  // be returned.
  if (!mkdtemp(pattern.data())) {
    throw std::runtime_error("cannot create a folder for the runs' output: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

int Compare(const TOptions& AOptions) {
  // Empty means the commands write to this terminal. The checks below rely on that to skip
  // creating and removing log files.
  const std::string logFolder = AOptions.ShowOutput ? "" : MakeLogFolder();
  std::vector<TRun> runs[2];
  for (int round = 1; round <= AOptions.Rounds; ++round) {
    for (int step = 0; step < 2; ++step) {
      // Odd rounds run side 0 and then 1, even rounds 1 and then 0: round 2 has step 0 give side 1
      // and step 1 give side 0.
      const int side = round % 2 == 1 ? step : 1 - step;
      const TSide& current = AOptions.Sides[side];
      const std::string logFile =
          logFolder.empty() ? "" : logFolder + "/" + current.Label + "-" + std::to_string(round) + ".log";
      const std::string name =
          current.Label + " round " + std::to_string(round) + "/" + std::to_string(AOptions.Rounds);
      try {
        runs[side].push_back(RunOnce(current, logFile));
      } catch (const std::runtime_error& e) {
        std::cerr << "compare: " << name << ": " << e.what() << '\n';
        // rmdir removes only an empty folder. Logs of earlier runs are already gone, so a failed
        // start leaves nothing behind, while a failed run keeps its log and the folder.
        if (!logFolder.empty()) rmdir(logFolder.c_str());  // stays when it holds the failed run's output
        // The first failure ends the comparison: the remaining rounds are not run and no table is
        // printed.
        return 1;
      }
      const TRun& run = runs[side].back();
      char line[160];
      std::snprintf(line, sizeof line, "wall %.3f s, cpu %.3f s, max RSS %.1f MiB", run.WallSeconds,
                    run.UserSeconds + run.SysSeconds, run.MaxRssMiB);
      // Progress goes to standard error, so standard output holds only the table and can be piped
      // on.
      std::cerr << "compare: " << name << ": " << line << '\n';
      // Deleting each log right after its successful run keeps the folder empty for the rmdir at
      // the end.
      if (!logFile.empty()) std::remove(logFile.c_str());
    }
  }
  if (!logFolder.empty()) rmdir(logFolder.c_str());
  PrintTable(AOptions, runs);
  return 0;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  const std::vector<std::string> args(AArgv + 1, AArgv + AArgc);
  std::optional<TOptions> options;
  try {
    options = ParseArguments(args);
  } catch (const TUsageError& e) {
    std::cerr << "compare: " << e.what() << "\n(see bench/compare --help)\n";
    return 2;
  }
  // An empty result without an exception means help was asked for, which counts as success.
  if (!options) {
    std::cout << kUsage;
    return 0;
  }
  try {
    // Compare reports failed runs itself and returns 1. What reaches the handler below are errors
    // outside a run, such as a log folder that cannot be created.
    return Compare(*options);
  } catch (const std::exception& e) {
    std::cerr << "compare: " << e.what() << '\n';
    return 1;
  }
}
