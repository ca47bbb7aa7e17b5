// The common base of the engine components (encoder, logger).
#pragma once

#include <cstdint>
#include <string>

#include "foundation/ObjectBase.h"

class TFFBaseComponent : public TObjectBase {
public:
  explicit TFFBaseComponent(std::string AName = std::string());
  ~TFFBaseComponent() override = default;

  const std::string& Name() const { return FName; }
  void SetName(const std::string& AName) { FName = AName; }
  std::string LogPrefix() const override;

  std::string About;
  static constexpr const char* Version = "7.5";

  // Watchdogs of the tasks' inputs and outputs, in milliseconds.
  int32_t ReadTimeout() const { return FReadTimeout; }
  int32_t WriteTimeout() const { return FWriteTimeout; }
  virtual void SetReadTimeout(int32_t AValue) { FReadTimeout = AValue; }
  virtual void SetWriteTimeout(int32_t AValue) { FWriteTimeout = AValue; }

  // Floating-point exceptions, counted process-wide: the first
  // DisableFPUExceptions masks all of them (the FFmpeg libraries expect
  // that), the matching last RestoreFPUExceptions restores the environment
  // saved at program start; a Restore without a Disable does nothing. The
  // environment itself belongs to the calling thread and is inherited by the
  // threads it starts later, so call these on the main thread (at start,
  // before the workers exist). FPUExceptionsDisabled: any thread.
  static void DisableFPUExceptions();
  static void RestoreFPUExceptions();
  static bool FPUExceptionsDisabled();

protected:
  std::string FName;
  int32_t FReadTimeout = 30000;
  int32_t FWriteTimeout = 30000;
};
