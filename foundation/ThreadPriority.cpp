#include "foundation/ThreadPriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

int NiceValueOf(TThreadPriority APriority) {
  switch (APriority) {
    case tpIdle:
      return 19;
    case tpLowest:
      return 10;
    case tpLower:
      return 5;
    case tpNormal:
      return 0;
    case tpHigher:
      return -5;
    case tpHighest:
      return -10;
    case tpTimeCritical:
      return -20;
  }
  return 0;
}

bool ApplyThreadPriority(TThreadPriority APriority) {
  // On Linux the nice value belongs to the thread when set by thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  return ::setpriority(PRIO_PROCESS, tid, NiceValueOf(APriority)) == 0;
}
