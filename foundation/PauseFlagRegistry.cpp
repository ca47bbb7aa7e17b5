/*
 * Keeps one registry of pause flags, created on first use, which registrations and lookups share.
 */
#include "foundation/PauseFlagRegistry.h"

#include "foundation/Format.h"

THandleRegistry<TPauseFlag>& PauseFlagRegistry() {
  static THandleRegistry<TPauseFlag> registry;
  return registry;
}

TPauseFlagRegistration::TPauseFlagRegistration()
    : THandleRegistration<TPauseFlag>(PauseFlagRegistry(), std::make_shared<TPauseFlag>(0)) {}

// The handle is passed on in full width, so 4294967297 yields null instead of being cut to handle
// 1.
std::shared_ptr<TPauseFlag> LookupPauseFlag(int64_t AHandle) { return PauseFlagRegistry().Lookup(AHandle); }

std::string InvalidPauseFlagHandleMessage(int64_t AHandle) {
  return Format("Invalid pause_pointer handle %lld: no pause flag is registered under it",
                static_cast<long long>(AHandle));
}
