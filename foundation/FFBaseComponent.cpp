#include "foundation/FFBaseComponent.h"

#include <atomic>
#include <cfenv>

namespace {
// The environment of the program start, restored by the last
// RestoreFPUExceptions.
struct TSavedFPUState {
  std::fenv_t Environment;
  TSavedFPUState() { std::fegetenv(&Environment); }
};
const TSavedFPUState& SavedFPUState() {
  static const TSavedFPUState state;
  return state;
}
// Taken at program start, before anything could have changed it.
const TSavedFPUState& kStartState = SavedFPUState();
std::atomic<int> FPUDisableCount{0};
}  // namespace

TFFBaseComponent::TFFBaseComponent(std::string AName) : FName(std::move(AName)) {}

std::string TFFBaseComponent::LogPrefix() const {
  return FName.empty() ? "[" + ClassName() + "] " : "[" + ClassName() + "." + FName + "] ";
}

void TFFBaseComponent::DisableFPUExceptions() {
  // Saved before the first masking even when a static initialiser of
  // another file gets here before kStartState is set up.
  (void)SavedFPUState();
  if (FPUDisableCount.fetch_add(1) == 0) {
    // Non-stop mode: every floating-point exception masked.
    std::fenv_t previous;
    std::feholdexcept(&previous);
  }
}

void TFFBaseComponent::RestoreFPUExceptions() {
  int count = FPUDisableCount.load();
  while (count > 0 && !FPUDisableCount.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1) std::fesetenv(&SavedFPUState().Environment);
}

bool TFFBaseComponent::FPUExceptionsDisabled() { return FPUDisableCount.load() > 0; }
