// Handles for objects that argument strings refer to. A string that carried
// an object's address would let any caller make the engine read or write
// arbitrary memory; a handle names only what its owner registered, and an
// unknown handle is refused.
//
// Ownership: the registry holds a std::shared_ptr to each registered object,
// and a lookup hands out another. A user that looked an object up keeps it
// alive for as long as it holds the pointer, so the owner may unregister (and
// drop its own pointer) at any time, also while a user is working with it.
//
// Handles are positive 32-bit integers (they travel in int options and in
// "%d" names), given out in increasing order and never reused by a registry,
// so a stale handle never reaches an object registered later. Once the last
// handle is given out, Register refuses further objects.
//
// Thread contract: every operation may be called from any thread; each takes
// the registry's lock only for the map access and never calls out while
// holding it (the objects' destructors run outside the lock).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "foundation/EngineError.h"

template <typename T>
class THandleRegistry {
public:
  // The first handle given out is AHandlesBefore + 1. Only tests start
  // anywhere else than 0, to reach the end of the handle range.
  explicit THandleRegistry(int32_t AHandlesBefore = 0) : FLastHandle(AHandlesBefore) {}
  THandleRegistry(const THandleRegistry&) = delete;
  THandleRegistry& operator=(const THandleRegistry&) = delete;

  // Returns the new handle. A null object is a programming error
  // (TEngineAssertion); running out of handles is a TEngineError.
  int32_t Register(std::shared_ptr<T> AObject) {
    EngineAssert(AObject != nullptr, "a registered object is not null");
    std::lock_guard<std::mutex> guard(FLock);
    if (FLastHandle == std::numeric_limits<int32_t>::max()) {
      throw TEngineError("No more handles: every handle of this process has been given out");
    }
    ++FLastHandle;
    FObjects.emplace(FLastHandle, std::move(AObject));
    return FLastHandle;
  }

  // Removes the registry's reference. False when the handle is not
  // registered (never was, or already removed); that is harmless.
  bool Unregister(int64_t AHandle) {
    if (AHandle < 1 || AHandle > std::numeric_limits<int32_t>::max()) return false;
    std::shared_ptr<T> released;  // destroyed after the lock is released
    std::lock_guard<std::mutex> guard(FLock);
    const auto found = FObjects.find(static_cast<int32_t>(AHandle));
    if (found == FObjects.end()) return false;
    released = std::move(found->second);
    FObjects.erase(found);
    return true;
  }

  // The object registered under AHandle, or null for any other value. Takes
  // a 64-bit value so that a number from a wider option is never truncated
  // into some other valid handle.
  std::shared_ptr<T> Lookup(int64_t AHandle) const {
    if (AHandle < 1 || AHandle > std::numeric_limits<int32_t>::max()) return nullptr;
    std::lock_guard<std::mutex> guard(FLock);
    const auto found = FObjects.find(static_cast<int32_t>(AHandle));
    return found == FObjects.end() ? nullptr : found->second;
  }

private:
  mutable std::mutex FLock;
  std::unordered_map<int32_t, std::shared_ptr<T>> FObjects;
  int32_t FLastHandle;
};

// Registers an object for the lifetime of this value and unregisters it on
// destruction: an owner that keeps one as a member cannot forget to.
// Move-only. Thread contract: the owner's thread; the registry's operations
// it calls are thread-safe.
template <typename T>
class THandleRegistration {
public:
  THandleRegistration(THandleRegistry<T>& ARegistry, std::shared_ptr<T> AObject)
      : FRegistry(&ARegistry), FObject(std::move(AObject)), FHandle(ARegistry.Register(FObject)) {}
  ~THandleRegistration() { Release(); }
  THandleRegistration(THandleRegistration&& AOther) noexcept
      : FRegistry(AOther.FRegistry), FObject(std::move(AOther.FObject)), FHandle(std::exchange(AOther.FHandle, 0)) {}
  THandleRegistration& operator=(THandleRegistration&& AOther) noexcept {
    if (this != &AOther) {
      Release();
      FRegistry = AOther.FRegistry;
      FObject = std::move(AOther.FObject);
      FHandle = std::exchange(AOther.FHandle, 0);
    }
    return *this;
  }
  THandleRegistration(const THandleRegistration&) = delete;
  THandleRegistration& operator=(const THandleRegistration&) = delete;

  // 0 after the registration was moved away.
  int32_t Handle() const { return FHandle; }
  // The registered object; null after the registration was moved away.
  const std::shared_ptr<T>& Object() const { return FObject; }

private:
  void Release() noexcept {
    if (FHandle != 0) FRegistry->Unregister(FHandle);
    FHandle = 0;
    FObject.reset();
  }

  THandleRegistry<T>* FRegistry;  // borrowed: registries are process-wide
  std::shared_ptr<T> FObject;
  int32_t FHandle;
};
