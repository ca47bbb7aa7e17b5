// tamblor-av-offsets: reads back the marks of tamblor-av-marks from a
// recording: when each flash shows in the picture and when each beep starts
// in the sound, on the file's own time line, and how far each beep is from
// its flash. The file is read through the ffmpeg and ffprobe command lines
// (as black boxes).
//
//   tamblor-av-offsets FILE X,Y SIZE [HZ]
//
// X,Y and SIZE give the flashing square in the recorded picture; HZ the
// beep's pitch (default 3000, tamblor-av-marks' own; 5000 for its
// --also-sink beeps). Prints one
// line per mark ("mark <n> flash <s> beep <s> offset_ms <ms>"; positive: the
// beep comes after its flash), then the summary lines
// "marks <n>", "lone_steps <marks left out of start and end>",
// "start_ms <largest offset of the first five>", "end_ms <largest offset of
// the last five>", "drift_ms <end - start>" and "worst_ms <largest offset
// from zero>". Exit status 1 when no mark pairs up.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int Rate = 44100;

std::string Run(const std::string& ACommand) {
  std::string text;
  FILE* pipe = ::popen(ACommand.c_str(), "r");
  if (!pipe) return text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  ::pclose(pipe);
  return text;
}

// Where the picture turns bright: the time of the first bright frame after
// a dark one.
std::vector<double> Flashes(const std::string& AFile, int AX, int AY, int ASize) {
  const std::string inner = std::to_string(ASize / 2) + ":" + std::to_string(ASize / 2) + ":" +
                            std::to_string(AX + ASize / 4) + ":" + std::to_string(AY + ASize / 4);
  const std::string text = Run("ffprobe -v error -f lavfi -i \"movie='" + AFile + "',crop=" + inner +
                               ",signalstats\" -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG "
                               "-of csv=p=0");
  std::vector<double> flashes;
  bool bright = true;  // the first flash needs a dark frame before it
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    double time = 0, luma = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &time, &luma) != 2) continue;
    const bool now = luma > 128;
    if (now && !bright) flashes.push_back(time);
    bright = now;
  }
  return flashes;
}

// Where each beep starts: the 3 kHz level over 2 ms windows rises above a
// quarter of the beep's.
std::vector<double> Beeps(const std::string& AFile, double AFrequency) {
  const std::string startText =
      Run("ffprobe -v error -select_streams a:0 -show_entries stream=start_time -of csv=p=0 '" + AFile + "'");
  const double start = std::atof(startText.c_str());
  const std::string pcm = Run("ffmpeg -v error -i '" + AFile + "' -vn -ac 1 -ar 44100 -f s16le -");
  const size_t count = pcm.size() / 2;
  auto sample = [&](size_t AIndex) {
    return static_cast<double>(
        static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * AIndex]) | static_cast<uint8_t>(pcm[2 * AIndex + 1]) << 8));
  };
  constexpr size_t window = Rate / 500;  // 2 ms
  const double w = 2 * M_PI * AFrequency / Rate;
  std::vector<double> levels;
  for (size_t from = 0; from + window <= count; from += window / 4) {
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < window; ++i) {
      const double s0 = sample(from + i) + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    levels.push_back(2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2)) / window);
  }
  // A beep lasts 30 ms: a rise that is gone 8 ms later is a click.
  constexpr size_t sustain = 16;
  constexpr double threshold = 32767.0 / 3 / 4;
  std::vector<double> beeps;
  double lastBeep = -1;
  for (size_t i = 0; i + sustain < levels.size(); ++i) {
    const double time = start + static_cast<double>(i * (window / 4)) / Rate;
    if (levels[i] > threshold && levels[i + sustain] > threshold && time - lastBeep > 0.5) {
      beeps.push_back(time);
      lastBeep = time;
    }
  }
  return beeps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: tamblor-av-offsets FILE X,Y SIZE [HZ]\n");
    return 2;
  }
  int x = 0, y = 0;
  std::sscanf(argv[2], "%d,%d", &x, &y);
  const std::vector<double> flashes = Flashes(argv[1], x, y, std::atoi(argv[3]));
  const std::vector<double> beeps = Beeps(argv[1], argc == 5 ? std::atof(argv[4]) : 3000);
  std::vector<double> offsets;
  for (double flash : flashes) {
    const double* nearest = nullptr;
    for (const double& beep : beeps)
      if (!nearest || std::fabs(beep - flash) < std::fabs(*nearest - flash)) nearest = &beep;
    // Marks are a second apart: within half of that a beep is its flash's.
    if (!nearest || std::fabs(*nearest - flash) > 0.45) continue;
    offsets.push_back((*nearest - flash) * 1000);
    std::printf("mark %zu flash %.4f beep %.4f offset_ms %.1f\n", offsets.size(), flash, *nearest, offsets.back());
  }
  if (offsets.empty()) {
    std::printf("marks 0\n");
    return 1;
  }
  // A flash shows in the first frame grabbed after it, up to a frame late,
  // so an offset is the beep's true distance or less by up to a frame; when
  // the flashes fall near a grab, neighbouring marks land on both sides of
  // it and a middle value jumps by the 33 ms step (the picture's, not the
  // sound's moving). The largest of five is the one whose frame came right
  // after its flash: the nearest to the true offset.
  // A grab that came late on a busy machine holds a picture newer than its
  // time stamp: its flash shows a frame early, one mark alone, and the
  // largest of five would take it. Such a lone step (more than half a frame
  // away from both neighbours, on the same side) is left out of the start
  // and the end; a lasting step is the picture's phase and stays.
  constexpr double HalfFrameMs = 1000.0 / 30 / 2;
  std::vector<double> steady;
  for (size_t i = 0; i < offsets.size(); ++i) {
    const bool inner = i > 0 && i + 1 < offsets.size();
    const double fromBefore = inner ? offsets[i] - offsets[i - 1] : 0,
                 fromAfter = inner ? offsets[i] - offsets[i + 1] : 0;
    const bool lone = std::min(fromBefore, fromAfter) > HalfFrameMs || std::max(fromBefore, fromAfter) < -HalfFrameMs;
    if (!lone) steady.push_back(offsets[i]);
  }
  auto largest = [&](size_t AFrom, size_t ATo) {
    return *std::max_element(steady.begin() + static_cast<std::ptrdiff_t>(AFrom),
                             steady.begin() + static_cast<std::ptrdiff_t>(ATo));
  };
  const size_t five = std::min<size_t>(5, steady.size());
  const double startMs = largest(0, five), endMs = largest(steady.size() - five, steady.size());
  double worst = 0;
  for (double offset : offsets) worst = std::max(worst, std::fabs(offset));
  std::printf("marks %zu\nlone_steps %zu\nstart_ms %.1f\nend_ms %.1f\ndrift_ms %.1f\nworst_ms %.1f\n", offsets.size(),
              offsets.size() - steady.size(), startMs, endMs, endMs - startMs, worst);
  return 0;
}
