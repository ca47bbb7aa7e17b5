// The recorder's settings file and its single-instance lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/recorder/SettingsFile.h"
#include "app/recorder/SingleInstance.h"
#include "tests/support/TestSupport.h"

namespace {

// Writes settings files byte for byte, lets TSettingsFile read or change them, and compares both
// the value returned and the text left on disk, so that a change to an unrelated line shows as
// well. The last test does the same for the lock file of TSingleInstanceLock. Tests work in
// temporary folders of their own; only XDG_CONFIG_HOME, which one of them sets and unsets, belongs
// to the whole process. The stream here is a temporary that closes at the end of its statement, so
// the text is on disk before the next call reads it.
void WriteAll(const std::filesystem::path& APath, const std::string& AText) {
  std::ofstream(APath, std::ios::binary) << AText;
}

}  // namespace

TEST(RecorderSettings, MissingFileIsCreatedWithTheDefault) {
  TTempFolder folder("settings");
  const TSettingsFile settings(folder.Path() / "setting.ini");
  EXPECT_EQ(settings.ReadOutputFolder("/home/u/Videos"), "/home/u/Videos");
  EXPECT_EQ(ReadAll(settings.Path()), "[set]\npath=/home/u/Videos\n");
  // A different default now has no effect, which shows that the first read stored its value.
  EXPECT_EQ(settings.ReadOutputFolder("/elsewhere"), "/home/u/Videos");
}

TEST(RecorderSettings, FileWithoutTheKeyGivesTheDefaultAndStaysAsItWas) {
  TTempFolder folder("settings");
  const TSettingsFile settings(folder.Path() / "setting.ini");
  // The only path key lies in another section, so it must not be taken for the one in [set].
  const std::string text = "; mine\n[other]\npath=/not/this\n[set]\nwidth=3\n";
  WriteAll(settings.Path(), text);
  EXPECT_EQ(settings.ReadOutputFolder("/home/u"), "/home/u");
  EXPECT_EQ(ReadAll(settings.Path()), text);
}

TEST(RecorderSettings, FileIsReadAsIniFilesAreRead) {
  TTempFolder folder("settings");
  const TSettingsFile settings(folder.Path() / "setting.ini");
  // Blanks around a value are dropped, but those inside enclosing quotes are kept. Quotes count
  // only when they enclose the whole value, so /a/"b"/c keeps its own.
  const struct {
    const char* Text;
    const char* Folder;
  } cases[] = {
      {"[set]\npath = /home/u/Videos\n", "/home/u/Videos"},
      {"[set]\n  path\t=\t/home/u/Videos  \r\n", "/home/u/Videos"},
      {"[set]\npath=\"/home/u/My Videos\"\n", "/home/u/My Videos"},
      {"[set]\npath='/home/u/Videos'\n", "/home/u/Videos"},
      {"[set]\npath=\" /home/u/x \"\n", " /home/u/x "},
      {"[SET]\nPath=/home/u/Videos\n", "/home/u/Videos"},
      {"[ Set ]\nPATH=/home/u/Videos\n", "/home/u/Videos"},
      {"\xEF\xBB\xBF[set]\npath=/home/u/Videos\n", "/home/u/Videos"},
      {"[set]\n;path=/commented\npath=/home/u/Videos\n", "/home/u/Videos"},
      {"[set]\npath=/a/\"b\"/c\n", "/a/\"b\"/c"},
      // An empty value is the default folder, not the root.
      {"[set]\npath=\n", "/default"},
      {"[set]\npath =   \n", "/default"},
      {"[set]\npath=\"\"\n", "/default"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.Text);
    WriteAll(settings.Path(), entry.Text);
    EXPECT_EQ(settings.ReadOutputFolder("/default"), entry.Folder);
    // Reading must not tidy the file: spelling, blanks and line ends stay as they were, even where
    // the default was returned.
    EXPECT_EQ(ReadAll(settings.Path()), entry.Text);
  }
  // A key in another case is replaced, not added beside.
  WriteAll(settings.Path(), "[Set]\nPath = /old\n");
  ASSERT_TRUE(settings.StoreOutputFolder("/new"));
  // The key's line is written afresh as path=, without blanks, while the section's header keeps
  // its spelling.
  EXPECT_EQ(ReadAll(settings.Path()), "[Set]\npath=/new\n");
}

TEST(RecorderSettings, StoredFolderIsReadBackUnchangedAndOtherLinesKept) {
  TTempFolder folder("settings");
  const TSettingsFile settings(folder.Path() / "setting.ini");
  WriteAll(settings.Path(), "[set]\r\nwidth=3\r\n\r\n[other]\r\nx=1\r\n");
  // Each store replaces the one before, so a single path line is left at the end. The values hold
  // what could confuse a reader: bytes beyond ASCII, an equals sign, a semicolon and a blank at
  // the end.
  for (const std::string& chosen :
       {std::string("/home/u/视频 录像"), std::string("/tmp/a=b;c "), std::string("/home/u/Videos")}) {
    ASSERT_TRUE(settings.StoreOutputFolder(chosen));
    EXPECT_EQ(settings.ReadOutputFolder("/default"), chosen);
  }
  // The new key goes after the last key of its section, before the blank line that separates the
  // next one. Storing also turned the CRLF line ends into LF.
  EXPECT_EQ(ReadAll(settings.Path()), "[set]\nwidth=3\npath=/home/u/Videos\n\n[other]\nx=1\n");
  // Blanks at a folder's ends survive in quotes.
  ASSERT_TRUE(settings.StoreOutputFolder(" /tmp/x "));
  EXPECT_EQ(ReadAll(settings.Path()), "[set]\nwidth=3\npath=\" /tmp/x \"\n\n[other]\nx=1\n");

  // Without the section, it is added.
  WriteAll(settings.Path(), "[other]\nx=1\n");
  ASSERT_TRUE(settings.StoreOutputFolder("/v"));
  EXPECT_EQ(ReadAll(settings.Path()), "[other]\nx=1\n[set]\npath=/v\n");
}

TEST(RecorderSettings, RestoreTokenIsKeptBesideTheFolder) {
  TTempFolder folder("settings");
  const TSettingsFile settings(folder.Path() / "setting.ini");
  // This first read creates the file, without which nothing can be stored.
  ASSERT_EQ(settings.ReadOutputFolder("/v"), "/v");
  EXPECT_EQ(settings.ReadRestoreToken(), "");
  ASSERT_TRUE(settings.StoreRestoreToken("7c3d0f83-757f"));
  ASSERT_TRUE(settings.StoreRestoreToken("9a1b"));
  EXPECT_EQ(settings.ReadRestoreToken(), "9a1b");
  // Gives /v and not the new default, so storing tokens left the folder's line alone.
  EXPECT_EQ(settings.ReadOutputFolder("/other"), "/v");
  EXPECT_EQ(ReadAll(settings.Path()), "[set]\npath=/v\nrestore_token=9a1b\n");
}

TEST(RecorderSettings, NothingIsStoredWithoutAFileOrIntoAnUnwritableFolder) {
  TTempFolder folder("settings");
  const TSettingsFile settings(folder.Path() / "setting.ini");
  // Storing does not create the file; only reading the output folder does.
  EXPECT_FALSE(settings.StoreOutputFolder("/v"));
  EXPECT_FALSE(settings.Exists());

  // Permission bits do not stop root, so the rest would fail there; the check above has already
  // run.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  WriteAll(settings.Path(), "[set]\npath=/old\n");
  // Only the folder loses its write permission, the file keeps its own, so the refusal depends on
  // the folder.
  chmod(folder.Path().c_str(), 0500);
  EXPECT_FALSE(settings.StoreOutputFolder("/new"));
  // Given back at once, so that the temporary folder can be cleaned up.
  chmod(folder.Path().c_str(), 0700);
  EXPECT_EQ(settings.ReadOutputFolder("/default"), "/old");
}

TEST(RecorderSettings, FileLivesBesideTheProgramUnlessThatFolderIsReadOnly) {
  TTempFolder program("program"), config("config");
  EXPECT_EQ(SettingsFilePath(program.Path()), program.Path() / "setting.ini");
  // A folder that cannot be written (root may write anywhere, but not into
  // a folder that is not there).
  setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);
  EXPECT_EQ(SettingsFilePath("/nonexistent-program-folder"), config.Path() / "tamblor" / "setting.ini");
  // An installed program's folder, whoever may write into it.
  EXPECT_EQ(SettingsFilePath("/usr/bin"), config.Path() / "tamblor" / "setting.ini");
  // Nothing in this test makes the tamblor folder, so asking for the path must have done it.
  EXPECT_TRUE(std::filesystem::is_directory(config.Path() / "tamblor"));
  unsetenv("XDG_CONFIG_HOME");
}

TEST(RecorderSingleInstance, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TTempFolder folder("lock");
  const auto path = folder.Path() / "tamblor.lock";
  std::string error;
  // Held by pointer so that the test can choose the moment at which the lock is destroyed and let
  // go.
  auto first = std::make_unique<TSingleInstanceLock>();
  ASSERT_TRUE(first->Acquire(path, error)) << error;
  // flock belongs to the open file, so a second open in this process
  // stands for a second instance.
  TSingleInstanceLock second;
  EXPECT_FALSE(second.Acquire(path, error));
  // A lock held by another is an expected answer, not a failure, so the text stays empty. A file
  // that cannot be opened, as at the end of this test, is reported with its path.
  EXPECT_EQ(error, "");
  // The holder is named in the file while it holds the lock, and only then.
  EXPECT_EQ(TSingleInstanceLock::Holder(path), getpid());
  first.reset();
  EXPECT_EQ(TSingleInstanceLock::Holder(path), 0);
  // The same object that was refused before may try again.
  EXPECT_TRUE(second.Acquire(path, error)) << error;
  EXPECT_EQ(TSingleInstanceLock::Holder(path), getpid());
  // A file that does not exist has no holder, which gives 0 as well.
  EXPECT_EQ(TSingleInstanceLock::Holder(folder.Path() / "none.lock"), 0);

  TSingleInstanceLock nowhere;
  EXPECT_FALSE(nowhere.Acquire("/nonexistent-folder/tamblor.lock", error));
  EXPECT_NE(error.find("/nonexistent-folder/tamblor.lock"), std::string::npos) << error;
}
