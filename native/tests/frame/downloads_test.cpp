/*
 * Checks how a suggested download name becomes a plain file name, how a free name is found beside
 * existing files, and which folder receives the downloads. The name tests work on strings and a
 * lambda that says what is taken, without touching the disk. The folder test points the
 * environment at a temporary home.
 */
#include "frame/downloads.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

using namespace qox::frame;

TEST(DownloadNames, SafeFileNameKeepsOnlyAPlainName) {
  const struct {
    const char* suggested;
    const char* expected;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"a/b/../c.txt", "c.txt"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"dir/", "download"},
      {".bashrc", "bashrc"},
      {"line\nbreak\r\t.txt", "linebreak.txt"},
      {"bell\x07\x7f.bin", "bell.bin"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"Отчёт за май.docx", "Отчёт за май.docx"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_file_name(QString::fromUtf8(c.suggested)), QString::fromUtf8(c.expected)) << c.suggested;
  // a right-to-left override would disguise the extension
  EXPECT_EQ(safe_file_name(QString::fromUtf8("invoice\u202Efdp.exe")), QString::fromUtf8("invoicefdp.exe"));
  // The input is 307 bytes long. The limit is counted in UTF-8 bytes, not characters, and the cut
  // must spare the last extension.
  const QString longName = safe_file_name(QString(300, 'x') + ".tar.gz");
  EXPECT_LE(longName.toUtf8().size(), 200);
  EXPECT_TRUE(longName.endsWith(".gz"));
}

// The counter goes before the last extension only, so archive.tar.gz becomes archive.tar (1).gz; a
// name without an extension gets it at the end.
TEST(DownloadNames, UnusedFileNameCountsUpAndKeepsTheExtension) {
  const struct {
    const char* name;
    QSet<QString> taken;
    const char* expected;
  } cases[] = {
      {"a.txt", {}, "a.txt"},
      {"a.txt", {"a.txt"}, "a (1).txt"},
      {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {"README", {"README"}, "README (1)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unused_file_name(c.name, [&](const QString& n) { return c.taken.contains(n); }), QString(c.expected))
        << c.name;
  // With every name taken the search has to give up and return an empty string, not loop for ever.
  EXPECT_TRUE(unused_file_name("x", [](const QString&) { return true; }).isEmpty());
}

TEST(DownloadFolder, XdgFolderElseDownloadsInHome) {
  QTemporaryDir home;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());
  // No user-dirs.dirs exists yet, so this is the fallback.
  EXPECT_EQ(download_folder(), home.path() + "/Downloads");
  QDir(home.path()).mkpath(".config");
  QFile dirs(home.path() + "/.config/user-dirs.dirs");
  ASSERT_TRUE(dirs.open(QIODevice::WriteOnly));
  dirs.write("XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  // Closing flushes the line to disk before download_folder() reads it.
  dirs.close();
  QDir(home.path()).mkpath("Fetched");
  EXPECT_EQ(download_folder(), home.path() + "/Fetched");
}
