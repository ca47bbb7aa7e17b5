/*
 * Builds names of the form "memory:<handle>:<text>" and resolves them back to registered streams.
 * The lookup checks prefix, digits, range and colon in that order before it asks the registry, so
 * the first failing check decides the message. On success the result shares ownership of the
 * stream, which keeps it alive after an unregister.
 */
#include "foundation/MemoryStreamRegistry.h"

#include <charconv>
#include <limits>

#include "foundation/Format.h"

namespace {

constexpr std::string_view kPrefix = "memory:";

}  // namespace

THandleRegistry<TStream>& MemoryStreamRegistry() {
  static THandleRegistry<TStream> registry;
  return registry;
}

std::string MemoryStreamName(int32_t AHandle, std::string_view APrivateData) {
  std::string name = Format("memory:%d:", AHandle);
  name.append(APrivateData);
  return name;
}

bool IsMemoryStreamName(std::string_view AName) { return AName.starts_with(kPrefix); }

TMemoryStreamLookup LookupMemoryStreamName(std::string_view AName) {
  TMemoryStreamLookup result;
  // A string_view need not end in a null character, which %s in the messages relies on.
  const std::string name(AName);
  const auto refuse = [&](const std::string& AReason) {
    result.Error = Format("Invalid memory stream name \"%s\": %s", name.c_str(), AReason.c_str());
    return result;
  };
  if (!IsMemoryStreamName(AName)) return refuse("it does not start with \"memory:\"");

  const std::string_view rest = AName.substr(kPrefix.size());
  const size_t colon = rest.find(':');
  // Without a colon, find gives npos and substr takes the whole rest, so "memory:12" passes the
  // digit checks and is refused for the missing colon.
  const std::string_view digits = rest.substr(0, colon);
  // from_chars alone would take a minus sign.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return refuse("the handle is not a decimal number (expected memory:<handle>:<text>)");
  }
  int64_t handle = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), handle);
  // A number too large for 64 bits is reported through error and leaves handle at 0.
  if (error != std::errc() || handle < 1 || handle > std::numeric_limits<int32_t>::max()) {
    return refuse("the handle is out of range");
  }
  if (colon == std::string_view::npos) return refuse("no colon after the handle (expected memory:<handle>:<text>)");

  result.Stream = MemoryStreamRegistry().Lookup(handle);
  if (!result.Stream) {
    result.Error = Format("No memory stream is registered under handle %lld (file \"%s\")",
                          static_cast<long long>(handle), name.c_str());
    return result;
  }
  result.Handle = static_cast<int32_t>(handle);
  // Only the first colon separates: "memory:7:a:b" gives handle 7 and the text "a:b".
  result.PrivateData = std::string(rest.substr(colon + 1));
  return result;
}
