// Helpers for the desktop tests: waiting with a deadline, processes of the
// test's own (a private X server or sound server, stopped by PID), and tones.
// Include after gtest; Xlib is not included here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

extern char** environ;

namespace desktop_test {

// Ends the test program with AMessage unless disarmed (or destroyed) within
// ASeconds: a step that may hang fails the run instead of stopping it.
class THangWatchdog {
public:
  THangWatchdog(int ASeconds, const char* AMessage)
      : FThread([finished = FDone.get_future(), ASeconds, AMessage] {
          if (finished.wait_for(std::chrono::seconds(ASeconds)) != std::future_status::ready) {
            std::fprintf(stderr, "%s\n", AMessage);
            std::_Exit(1);
          }
        }) {}
  ~THangWatchdog() { Disarm(); }
  THangWatchdog(const THangWatchdog&) = delete;
  THangWatchdog& operator=(const THangWatchdog&) = delete;

  void Disarm() {
    if (!FThread.joinable()) return;
    FDone.set_value();
    FThread.join();
  }

private:
  std::promise<void> FDone;
  std::thread FThread;
};

// Polls ACondition every 20 ms until it holds or ATimeoutMs passed.
inline bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
  for (;;) {
    if (ACondition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// True when AFrequency stands out a hundredfold over a few others.
inline ::testing::AssertionResult HasTone(const std::vector<double>& ASamples, double AFrequency, double ARate) {
  const double tone = ToneLevel(ASamples, AFrequency, ARate);
  if (tone <= 0) return ::testing::AssertionFailure() << "silence";
  for (double other : {AFrequency / 2, AFrequency * 0.75, AFrequency * 1.25, AFrequency * 2, 1000.0 + AFrequency}) {
    const double level = ToneLevel(ASamples, other, ARate);
    if (tone < 100 * level)
      return ::testing::AssertionFailure()
             << AFrequency << " Hz is not dominant: " << tone << " against " << level << " at " << other << " Hz";
  }
  return ::testing::AssertionSuccess();
}

// A process the test started, stopped by its PID (TERM, then KILL).
class TChildProcess {
public:
  TChildProcess() = default;
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;
  ~TChildProcess() { Stop(); }

  // AEnvironment: "NAME=value" entries added to (or replacing) the test's
  // own; "NAME" alone removes it.
  bool Start(const std::vector<std::string>& AArguments, const std::vector<std::string>& AEnvironment = {},
             const std::string& AOutputFile = "/dev/null") {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const std::string& change : AEnvironment) replaced |= change.substr(0, change.find('=')) == name;
      if (!replaced) environment.push_back(text);
    }
    for (const std::string& change : AEnvironment)
      if (change.find('=') != std::string::npos) environment.push_back(change);
    std::vector<char*> argv, envp;
    for (const std::string& argument : AArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, AOutputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) FPid = -1;
    return FPid > 0;
  }

  bool Running() {
    if (FPid <= 0) return false;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      FExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }

  // The exit code of a process that ended by itself (-1 when killed by a
  // signal, or before it ended).
  int ExitCode() const { return FExitCode; }

  // SIGKILL at once: the process gets no chance to say goodbye.
  void Kill() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = -1;
  }

  void Stop() {
    if (FPid <= 0) return;
    kill(FPid, SIGTERM);
    for (int i = 0; i < 50 && Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Kill();
  }

  pid_t Pid() const { return FPid; }

private:
  pid_t FPid = -1;
  int FExitCode = -1;
};

// A private folder, removed with everything in it.

// An X server of the test's own (for what the shared desktop cannot be:
// without MIT-SHM, another depth). Display numbers from 150 up, skipping
// those in use. Start returns once the server accepts clients: its socket
// appears before that, and a client that connects in between may be turned
// away. Output() is what the server printed, for a failure message.
class TPrivateXServer {
public:
  bool Start(const std::vector<std::string>& AOptions) {
    for (int number = 150; number < 250; ++number) {
      const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(lock) || std::filesystem::exists(socket)) continue;
      // The server writes its number on this pipe when it is ready.
      int ready[2];
      if (pipe2(ready, O_CLOEXEC) != 0) return false;
      const int serverEnd = fcntl(ready[1], F_DUPFD, 3);  // inherited across exec
      close(ready[1]);
      std::vector<std::string> arguments{"Xvfb",       ":" + std::to_string(number), "-nolisten", "tcp",
                                         "-displayfd", std::to_string(serverEnd)};
      arguments.insert(arguments.end(), AOptions.begin(), AOptions.end());
      const bool started = serverEnd >= 0 && FProcess.Start(arguments, {}, (FFolder.Path() / "Xvfb.log").string());
      if (serverEnd >= 0) close(serverEnd);
      if (!started) {
        close(ready[0]);
        return false;
      }
      FNumber = number;
      FName = ":" + std::to_string(number);
      std::string said;
      pollfd wait{ready[0], POLLIN, 0};
      char buffer[16];
      ssize_t count = 0;
      while (said.find('\n') == std::string::npos && poll(&wait, 1, 10000) == 1 &&
             (count = read(ready[0], buffer, sizeof buffer)) > 0)
        said.append(buffer, static_cast<size_t>(count));
      close(ready[0]);
      return said == std::to_string(number) + "\n" && FProcess.Running();
    }
    return false;
  }
  ~TPrivateXServer() {
    FProcess.Stop();
    if (FNumber >= 0) {
      std::error_code ignored;
      std::filesystem::remove("/tmp/.X" + std::to_string(FNumber) + "-lock", ignored);
      std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(FNumber), ignored);
    }
  }
  const std::string& Name() const { return FName; }
  std::string Output() const { return ReadAll(FFolder.Path() / "Xvfb.log"); }
  // Gone at once, as when the X server crashes.
  void Kill() { FProcess.Kill(); }

private:
  TTempFolder FFolder{"xserver"};
  TChildProcess FProcess;
  int FNumber = -1;
  std::string FName;
};

// A PulseAudio daemon of the test's own, configured like the desktop's (a
// unix socket with anonymous access) with a null sink whose monitor is the
// default source. Server() is its address for the backends.
class TPrivateSoundServer {
public:
  bool Start() {
    if (FFolder.Path().empty()) return false;
    const std::string root = FFolder.Path().string();
    std::filesystem::create_directories(root + "/pulse");
    std::filesystem::create_directories(root + "/home");
    chmod(root.c_str(), 0700);
    FServer = "unix:" + root + "/pulse/native";
    std::ofstream(root + "/test.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << root
                                     << "/pulse/native\n"
                                     << "load-module module-null-sink sink_name=quiet\n"
                                     << "set-default-source quiet.monitor\n";
    if (!FProcess.Start({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n", "-F",
                         root + "/test.pa", "--log-target=file:" + root + "/pulseaudio.log"},
                        {"DISPLAY", "HOME=" + root + "/home", "PULSE_RUNTIME_PATH=" + root + "/pulse"}))
      return false;
    return WaitUntil([&] { return FProcess.Running() && std::filesystem::exists(root + "/pulse/native"); }, 10000);
  }
  void Kill() { FProcess.Kill(); }
  const std::string& Server() const { return FServer; }

private:
  TTempFolder FFolder;
  TChildProcess FProcess;
  std::string FServer;
};

// The sound of a recording from AFrom for ASeconds (ffmpeg's time syntax),
// mixed to one channel, as samples at the file's own rate.
inline std::vector<double> DecodedSound(const std::string& AFile, const std::string& AFrom,
                                        const std::string& ASeconds) {
  const std::vector<uint8_t> pcm =
      CommandBytes("ffmpeg -v error -i '" + AFile + "' -ss " + AFrom + " -t " + ASeconds + " -ac 1 -f s16le -");
  std::vector<double> samples;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) samples.push_back(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8));
  return samples;
}

inline void Sleep(int AMilliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds)); }

// Runs xdotool with AArguments; what it prints is dropped.
inline void Xdo(const std::string& AArguments) { CommandOutput("xdotool " + AArguments + " 2>/dev/null"); }

// The recordings in AFolder ("yymmddhhmmssTamblor.mp4"), by name, which is
// by time.
inline std::vector<std::filesystem::path> Recordings(const std::filesystem::path& AFolder) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(AFolder, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 23 && name.substr(12) == "Tamblor.mp4" && name.find_first_not_of("0123456789") == 12)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The "duration=" in what ffprobe printed, -1 without one.
inline double ProbedDuration(const std::string& AProbe) {
  const auto at = AProbe.find("duration=");
  return at == std::string::npos ? -1 : std::atof(AProbe.c_str() + at + 9);
}

}  // namespace desktop_test
