#include "app/recorder/WriteFailure.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct TCause {
  int Code;
  const char* Words;  // what the user reads before the system's own text
};

// The system's texts (strerror) that the engine's messages carry.
constexpr TCause Causes[] = {
    {ENOSPC, "磁盘已满"},     {EDQUOT, "磁盘配额已用完"}, {EFBIG, "文件达到大小上限"}, {EROFS, "文件夹变为只读"},
    {EACCES, "文件夹不可写"}, {ENOENT, "文件夹已不存在"}, {EIO, "磁盘读写出错"},
};

std::string Sentence(const TCause& ACause, const std::filesystem::path& AFile) {
  std::string text = std::string(ACause.Words) + " (" + std::strerror(ACause.Code) + ")";
  if (ACause.Code == ENOENT || ACause.Code == EROFS || ACause.Code == EACCES)
    text += ": " + AFile.parent_path().string();
  return text;
}

std::string Sentence(int ACode, const std::filesystem::path& AFile) {
  const TCause* cause = Causes;
  while (cause->Code != ACode) ++cause;
  return Sentence(*cause, AFile);
}

}  // namespace

std::string DescribeWriteFailure(const std::string& AEngineMessage, const std::filesystem::path& AFile) {
  for (const TCause& cause : Causes)
    if (AEngineMessage.find(std::strerror(cause.Code)) != std::string::npos) return Sentence(cause, AFile);

  // The engine said only that the file could not be finished: look at the
  // folder, in the order the causes hide each other.
  const std::filesystem::path folder = AFile.parent_path();
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return Sentence(ENOENT, AFile);
  struct statvfs space {};
  if (statvfs(folder.c_str(), &space) == 0) {
    if (space.f_flag & ST_RDONLY) return Sentence(EROFS, AFile);
    // What is left is less than one fragment: about a second of recording.
    if (static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < 256 * 1024) return Sentence(ENOSPC, AFile);
  }
  if (access(folder.c_str(), W_OK) != 0) return Sentence(EACCES, AFile);
  rlimit limit{};
  const uintmax_t size = std::filesystem::file_size(AFile, error);
  if (!error && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      size + 64 * 1024 >= limit.rlim_cur)
    return Sentence(EFBIG, AFile);
  return std::string();
}
