/*
 * Refuses in two ways: LoadAVLib returns false and leaves its reason for LastErrMsg, while AddTask
 * throws TEngineError.
 */
#include "app/recorder/UnavailableEngine.h"

#include "engine/EngineError.h"

bool TUnavailableEngine::LoadAVLib(const std::string&) {
  FLastErrMsg = "This build of Tamblor has no encoder component: recording is not available.";
  return false;
}

int TUnavailableEngine::AddTask(const std::string&, const std::string&) {
  throw TEngineError("FFmpeg libraries not loaded.");
}
