/*
 * Checks the in-memory stream and the registry that lets such a stream be opened by a name like a
 * file's. A registration object puts a shared stream under a numeric handle, the handle and a free
 * text are joined into "memory:<handle>:<text>", and the lookup takes that name apart to return
 * the stream or an error text. The handle is valid for as long as its registration lives, but a
 * stream that was looked up is shared and outlasts it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemoryStreamRegistry.h"
#include "foundation/Stream.h"

namespace {

// Copies by length rather than up to a terminator, so zero bytes inside the text are kept.
std::vector<uint8_t> Bytes(const std::string& AText) { return {AText.begin(), AText.end()}; }

}  // namespace

TEST(MemoryStream, ReadsWritesAndSeeksLikeAFile) {
  TMemoryStream stream(Bytes("hello world"));
  char buffer[16] = {};
  EXPECT_EQ(stream.Read(buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(stream.Read(buffer, 16), 6);  // short read at the end
  EXPECT_EQ(stream.Read(buffer, 16), 0);  // then end of stream

  // Five before the end of 11 bytes is position 6. Writing six bytes there replaces "world" and
  // adds one, which makes 12.
  EXPECT_EQ(stream.Seek(-5, TSeekOrigin::End), 6);
  EXPECT_EQ(stream.Write("WORLD!", 6), 6);  // overwrites and grows
  EXPECT_EQ(stream.Size(), 12);
  EXPECT_EQ(stream.Seek(2, TSeekOrigin::Current), 14);  // past the end
  EXPECT_EQ(stream.Read(buffer, 4), 0);
  // Writing at 14 in a stream of 12 bytes fills positions 12 and 13 with zeros, so the size
  // becomes 15.
  EXPECT_EQ(stream.Write("x", 1), 1);
  // The explicit length is needed because the literal contains zero bytes, at which the string
  // would otherwise end.
  EXPECT_EQ(stream.Data(), Bytes(std::string("hello WORLD!\0\0x", 15)));

  EXPECT_EQ(stream.Seek(0, TSeekOrigin::Beginning), 0);
  EXPECT_EQ(stream.Seek(-1, TSeekOrigin::Current), -EINVAL);
  // The size is 15, so 16 before the end would be position -1.
  EXPECT_EQ(stream.Seek(-16, TSeekOrigin::End), -EINVAL);
  // Fits the type but is still refused, so seeking past the end has an upper limit.
  EXPECT_EQ(stream.Seek(INT64_MAX, TSeekOrigin::Beginning), -EINVAL);
  EXPECT_EQ(stream.Position(), 0);  // a refused seek leaves the position
  EXPECT_EQ(stream.Read(buffer, -1), -EINVAL);
  EXPECT_EQ(stream.Write(nullptr, 3), -EINVAL);
  // The refused calls must not have changed the contents either.
  EXPECT_EQ(stream.Size(), 15);
}

TEST(MemoryStreamName, BuildsTheNameAndFindsTheStreamAgain) {
  const auto stream = std::make_shared<TMemoryStream>(Bytes("data"));
  TMemoryStreamRegistration registration(stream);
  const std::string name = MemoryStreamName(registration.Handle(), "part:1");
  EXPECT_EQ(name, "memory:" + std::to_string(registration.Handle()) + ":part:1");

  const TMemoryStreamLookup found = LookupMemoryStreamName(name);
  EXPECT_EQ(found.Stream, stream);
  EXPECT_EQ(found.Handle, registration.Handle());
  EXPECT_EQ(found.PrivateData, "part:1");  // the text may hold colons
  EXPECT_EQ(found.Error, "");

  // The text may be empty, but the colon before it is still required.
  const TMemoryStreamLookup empty = LookupMemoryStreamName(MemoryStreamName(registration.Handle(), ""));
  EXPECT_EQ(empty.Stream, stream);
  EXPECT_EQ(empty.PrivateData, "");
}

TEST(MemoryStreamName, RefusesMalformedNamesAndUnknownHandles) {
  // The registration stays alive through the table, so names built on its handle fail for their
  // form and not because the handle is unknown.
  TMemoryStreamRegistration registration(std::make_shared<TMemoryStream>());
  const std::string handle = std::to_string(registration.Handle());
  struct TCase {
    std::string Name;
    std::string Error;
  };
  const std::string notNumber = "the handle is not a decimal number (expected memory:<handle>:<text>)";
  // The value 2147483648 is one more than a signed 32-bit handle can hold. The handle plus 2 to
  // the power of 32 would turn back into the valid handle if it were cut to 32 bits, so the range
  // has to be checked before narrowing.
  const TCase cases[] = {
      {"file.mp4", "it does not start with \"memory:\""},
      {"Memory:" + handle + ":x", "it does not start with \"memory:\""},
      {"memory:", notNumber},
      {"memory::x", notNumber},
      {"memory:-" + handle + ":x", notNumber},
      {"memory:+" + handle + ":x", notNumber},
      {"memory: " + handle + ":x", notNumber},
      {"memory:0x10:x", notNumber},
      {"memory:" + handle + "x:y", notNumber},
      {"memory:0:x", "the handle is out of range"},
      {"memory:2147483648:x", "the handle is out of range"},
      {"memory:" + std::to_string((int64_t{1} << 32) + registration.Handle()) + ":x", "the handle is out of range"},
      {"memory:99999999999999999999999:x", "the handle is out of range"},
      {"memory:" + handle, "no colon after the handle (expected memory:<handle>:<text>)"},
  };
  for (const TCase& c : cases) {
    const TMemoryStreamLookup result = LookupMemoryStreamName(c.Name);
    EXPECT_EQ(result.Stream, nullptr) << c.Name;
    EXPECT_EQ(result.Error, "Invalid memory stream name \"" + c.Name + "\": " + c.Error);
  }

  // Just the prefix is tested here: "memory:" counts as a memory stream name although the lookup
  // above refuses it.
  EXPECT_TRUE(IsMemoryStreamName("memory:"));
  EXPECT_FALSE(IsMemoryStreamName("memory"));
  EXPECT_FALSE(IsMemoryStreamName("/tmp/memory:1:x"));

  const int32_t gone = registration.Handle();
  // The new stream is registered before the assignment lets go of the old one, so the two handles
  // differ and the saved one no longer leads to a stream.
  registration = TMemoryStreamRegistration(std::make_shared<TMemoryStream>());
  const std::string name = MemoryStreamName(gone, "x");
  const TMemoryStreamLookup stale = LookupMemoryStreamName(name);
  EXPECT_EQ(stale.Stream, nullptr);
  EXPECT_EQ(stale.Error,
            "No memory stream is registered under handle " + std::to_string(gone) + " (file \"" + name + "\")");
}

// A task that opened the stream keeps writing into it after the owner has
// unregistered it and let go; the data ends up in the stream it opened.
TEST(MemoryStreamName, UnregisteringWhileOpenLeavesTheOpenStreamUsable) {
  auto stream = std::make_shared<TMemoryStream>();
  // Watches the stream without owning it, and is taken before the pointer is moved into the
  // registration.
  std::weak_ptr<TMemoryStream> watch = stream;
  std::shared_ptr<TStream> opened;
  {
    TMemoryStreamRegistration registration(std::move(stream));
    // From here the lookup's result shares ownership, which keeps the stream alive when the
    // registration ends with this block.
    opened = LookupMemoryStreamName(MemoryStreamName(registration.Handle(), "")).Stream;
    ASSERT_NE(opened, nullptr);
  }
  EXPECT_EQ(opened->Write("abc", 3), 3);
  EXPECT_EQ(opened->Size(), 3);
  opened.reset();
  // Releasing the opened stream frees it, so the ended registration has left no reference behind.
  EXPECT_TRUE(watch.expired());
}
