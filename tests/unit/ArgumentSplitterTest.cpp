/*
 * Feeds command-line texts to SplitArguments and compares the resulting arguments with a table,
 * one row for each quoting rule or edge case. Split turns the returned list into plain strings, so
 * that a row can be compared as a whole. A second test moves a list and reads it through its new
 * owner.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcode/options/ArgumentSplitter.h"

namespace {

struct TSplitCase {
  const char* name;
  std::string text;
  std::vector<std::string> args;
};

// Copies the arguments while the list that holds them is alive. argv ends with a null entry that
// argc does not count, as in main.
std::vector<std::string> Split(const std::string& AText) {
  const TArgumentList list = SplitArguments(AText);
  std::vector<std::string> result;
  for (int i = 0; i < list.argc(); ++i) result.emplace_back(list.argv[i]);
  EXPECT_EQ(list.argv.back(), nullptr);
  return result;
}

}  // namespace

TEST(ArgumentSplitter, SplitsByTheQuotingRules) {
  // Backslashes count only in front of a quote, where each pair gives one. The text a\\"b c" thus
  // gives one backslash and an opening quote, which keeps the blank; a third backslash makes the
  // quote literal and the blank splits.
  const TSplitCase cases[] = {
      {"empty", "", {}},
      {"only blanks", " \t  \t", {}},
      {"first word is an argument", "-f mp4", {"-f", "mp4"}},
      {"runs of spaces and tabs", "  -a\t\t b   c  ", {"-a", "b", "c"}},
      {"quoted spaces kept", "-metadata \"title=a b\tc\"", {"-metadata", "title=a b\tc"}},
      {"quotes inside a word", "ab\"c d\"e", {"abc de"}},
      {"empty quoted argument", "-a \"\" b", {"-a", "", "b"}},
      {"one backslash before a quote is a literal quote", "a\\\"b", {"a\"b"}},
      {"two backslashes before a quote give one and a quoting mark", "a\\\\\"b c\"", {"a\\b c"}},
      {"three backslashes give one and a literal quote", "a\\\\\\\"b c", {"a\\\"b", "c"}},
      {"four backslashes give two and a quoting mark", "\\\\\\\\\"x y\"", {"\\\\x y"}},
      {"backslashes without a quote stay", "C:\\dir\\\\file x", {"C:\\dir\\\\file", "x"}},
      {"trailing backslashes stay", "a\\\\", {"a\\\\"}},
      {"doubled quote inside closes and copies nothing", "\"a\"\"b\"", {"ab"}},
      {"doubled quote inside then blank", "\"a\"\" b", {"a b"}},
      {"doubled quote ending the string copies one quote", "x \"abc\"\"", {"x", "abc\""}},
      {"doubled quote at the very start of a quoted end", "\"\"\"", {"\""}},
      {"unterminated quote runs to the end", "\"a b", {"a b"}},
      {"utf-8 bytes are plain bytes",
       "-metadata title=Tamblor\xE5\xBD\x95\xE5\x88\xB6",
       {"-metadata", "title=Tamblor\xE5\xBD\x95\xE5\x88\xB6"}},
  };
  for (const TSplitCase& c : cases) EXPECT_EQ(Split(c.text), c.args) << c.name << ": [" << c.text << "]";
}

TEST(ArgumentSplitter, ListStaysValidWhenMoved) {
  TArgumentList list = SplitArguments("-a b");
  TArgumentList moved = std::move(list);
  // The argv pointers must still lead to the texts after the move, so only moved is read.
  ASSERT_EQ(moved.argc(), 2);
  EXPECT_STREQ(moved.argv[0], "-a");
  EXPECT_STREQ(moved.argv[1], "b");
}
