// Errors raised by the engine's operations.
#pragma once

#include <stdexcept>
#include <string>

// Misuse of an engine object (an operation refused while working, libraries
// not loaded, a failed binding). Fatal errors of a conversion run have their
// own class in the conversion core.
class TEngineError : public std::runtime_error {
public:
  explicit TEngineError(const std::string& AMessage) : std::runtime_error(AMessage) {}
};

// A programming error (the engine's assertions): a caller broke a contract.
class TEngineAssertion : public std::logic_error {
public:
  explicit TEngineAssertion(const std::string& AMessage) : std::logic_error(AMessage) {}
};

inline void EngineAssert(bool ACondition, const char* AWhat) {
  if (!ACondition) throw TEngineAssertion(std::string("Assertion failed: ") + AWhat);
}
