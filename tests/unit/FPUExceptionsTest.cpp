#include <fenv.h>  // feenableexcept, fegetexcept (glibc)
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/FFBaseComponent.h"

namespace {

// The environment this program started with, as the engine saw it.
struct TStartEnvironment {
  int Traps = fegetexcept();
  int Rounding = fegetround();
};
const TStartEnvironment kStart;

class FPUExceptions : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
    fegetenv(&FEnvironment);
  }
  void TearDown() override {
    while (TFFBaseComponent::FPUExceptionsDisabled()) TFFBaseComponent::RestoreFPUExceptions();
    fesetenv(&FEnvironment);
  }

  // Divides by zero: infinity when the exception is masked, SIGFPE when it
  // traps. Call only after checking that nothing traps.
  static double DivideByZero() {
    volatile double zero = 0.0;
    return 1.0 / zero;
  }

  fenv_t FEnvironment;
};

}  // namespace

TEST_F(FPUExceptions, DisableMasksAnEnabledTrapUntilTheLastRestore) {
  feenableexcept(FE_DIVBYZERO);
  ASSERT_EQ(fegetexcept(), FE_DIVBYZERO);

  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  ASSERT_EQ(fegetexcept(), 0);
  feclearexcept(FE_ALL_EXCEPT);
  EXPECT_TRUE(std::isinf(DivideByZero()));
  EXPECT_TRUE(fetestexcept(FE_DIVBYZERO));

  // Nested: only the last Restore undoes the masking.
  TFFBaseComponent::DisableFPUExceptions();
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), 0);

  // The last Restore brings back the start environment, not the one of the
  // first Disable (whose trap the start environment did not have).
  fesetround(kStart.Rounding == FE_UPWARD ? FE_DOWNWARD : FE_UPWARD);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), kStart.Traps);
  EXPECT_EQ(fegetround(), kStart.Rounding);
}

TEST_F(FPUExceptions, RestoreWithoutDisableChangesNothing) {
  fesetround(FE_TOWARDZERO);
  feenableexcept(FE_DIVBYZERO);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetround(), FE_TOWARDZERO);
  EXPECT_EQ(fegetexcept(), FE_DIVBYZERO);

  // The counter did not go below zero: one Disable masks again, one Restore
  // ends it.
  TFFBaseComponent::DisableFPUExceptions();
  EXPECT_TRUE(TFFBaseComponent::FPUExceptionsDisabled());
  EXPECT_EQ(fegetexcept(), 0);
  TFFBaseComponent::RestoreFPUExceptions();
  EXPECT_FALSE(TFFBaseComponent::FPUExceptionsDisabled());
}
