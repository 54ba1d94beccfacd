// Appends: rewrite through the temporary file, names by range, rotation, old and odd files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "LoggerTestSupport.h"

using namespace loggertest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// Start of the stderr line an append prints when rows for id "dev" cannot be stored. Tests count
// the lines that begin with it, since the text after it depends on the cause.
const std::string kFail = "Logger::appendManyToFile failed for dev: ";

// An empty batch has to return before any directory is made or message printed: not even the base
// directory exists afterwards.
TEST_F(LoggerTest, EmptyAppendDoesNothing) {
  Logger log("dev", "Logs");
  CaptureStdout();
  CaptureStderr();
  log.appendManyToFile(std::vector<Rec>{});
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists("Logs"));
}

// A name holds the index, the first row's write second and the last row's, so a single row at
// 1700000000 gives the same number twice. The text is built with an explicit length of 3 because a
// plain "a\0b" would end after "a"; reading it back whole shows that zero bytes survive.
TEST_F(LoggerTest, FirstAppendMakesIndexZeroNamedByItsRange) {
  Logger log("dev", "Logs/Motors");
  EXPECT_EQ(log.ipAddress(), "dev");
  log.appendToFile(rec(1, std::string("a\0b", 3)));
  EXPECT_EQ(fileNames("Logs/Motors/dev"), std::vector<std::string>{"000000_1700000000_1700000000.parquet"});
  auto rows = Logger::readAllRows<Rec>("Logs/Motors/dev/000000_1700000000_1700000000.parquet");
  ASSERT_EQ(rows.size(), 1u);
  // The first half of a row is the second at which it was written, kept beside the record and
  // separate from the record's own timestamp.
  EXPECT_EQ(rows[0].first, 1'700'000'000);
  EXPECT_EQ(rows[0].second, rec(1, std::string("a\0b", 3)));
}

// Each case prepares the log directory, runs appends at given seconds and checks every file.
TEST_F(LoggerTest, AppendTable) {
  using Rows = std::vector<std::pair<std::int64_t, int>>;  // write time, count
  // The appends run in order on one Logger. The files in `want` and `untouched` together must be
  // the whole directory at the end, so an unexpected extra file fails the case too.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::vector<std::pair<std::int64_t, int>> appends;  // (second, rows appended)
    std::map<std::string, Rows> want;                   // Rec files and their rows
    std::map<std::string, std::string> untouched;       // files left byte for byte
    int failures;
  };
  // Long enough not to fall under the tiny-file case below, yet without a Parquet footer, so the
  // append has to report it as damaged.
  const std::string junk(100, 'j');
  // Exactly 5,000,000 bytes, which must already count as full. The content is no Parquet file
  // either, but the case expects no failure line: size has to be judged before the file is read.
  const std::string big(5'000'000, 'b');
  // The row has write time 50 and count 70, so after an append at 100 the file must hold {50, 70}
  // and {100, 0} and be named 000000_50_100.
  auto oldFile = [](const fs::path& dir) {
    OldRec o;
    o.timestamp = 7;
    o.count = 70;
    writeParquet<OldRec>(dir / "000000_50_50.parquet", {{50, o}});
  };
  // Rewriting this file as Rec would lose the columns Rec does not have, so the append must leave
  // it alone and start index 1.
  auto wideFile = [](const fs::path& dir) {
    WideRec w;
    w.count = 70;
    writeParquet<WideRec>(dir / "000000_50_50.parquet", {{50, w}});
  };
  auto otherTypes = [](const fs::path& dir) {
    writeParquet<OtherTypes>(dir / "000000_50_50.parquet", {{50, OtherTypes{}}});
  };
  // Counts restart at 0 with each append, so batches of 1 and 2 rows read back as 0, 0, 1. The
  // second time in a name is that of the last row, not the largest: writing at 200 and then 100
  // gives 000000_200_100. The damaged file costs one failure line for two appends, because the
  // second one already finds index 1 as the newest file and extends it to 100_101.
  const std::vector<Case> cases = {
      {"same second",
       nullptr,
       {{100, 1}, {100, 2}},
       {{"000000_100_100.parquet", {{100, 0}, {100, 0}, {100, 1}}}},
       {},
       0},
      {"later second", nullptr, {{100, 1}, {105, 1}}, {{"000000_100_105.parquet", {{100, 0}, {105, 0}}}}, {}, 0},
      {"clock set back", nullptr, {{200, 1}, {100, 1}}, {{"000000_200_100.parquet", {{200, 0}, {100, 0}}}}, {}, 0},
      {"rotation at 5,000,000 bytes",
       [&](const fs::path& dir) { writeFile(dir / "000000_1_2.parquet", big); },
       {{100, 2}},
       {{"000001_100_100.parquet", {{100, 0}, {100, 1}}}},
       {{"000000_1_2.parquet", big}},
       0},
      {"eleven-byte current file counts as empty",
       [](const fs::path& dir) { writeFile(dir / "000000.parquet", std::string(11, 'x')); },
       {{100, 1}},
       {{"000000_100_100.parquet", {{100, 0}}}},
       {},
       0},
      {"fewer columns come back complete",
       oldFile,
       {{100, 1}},
       {{"000000_50_100.parquet", {{50, 70}, {100, 0}}}},
       {},
       0},
      {"damaged newest file is left, rows go to the next index",
       [&](const fs::path& dir) { writeFile(dir / "000000_1_2.parquet", junk); },
       {{100, 1}, {101, 1}},
       {{"000001_100_101.parquet", {{100, 0}, {101, 0}}}},
       {{"000000_1_2.parquet", junk}},
       1},
      {"more columns", wideFile, {{100, 1}}, {{"000001_100_100.parquet", {{100, 0}}}}, {}, 1},
      {"other column types", otherTypes, {{100, 1}}, {{"000001_100_100.parquet", {{100, 0}}}}, {}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate id for each case gives it a separate directory, so files of one case cannot
    // become the current file of the next.
    const std::string id = "dev" + std::to_string(n++);
    const fs::path dir = fs::path("Logs") / id;
    fs::create_directories(dir);
    if (c.prepare) c.prepare(dir);
    // Keeps the prepared bytes, which for files made by the Parquet writer are not known when the
    // table is written.
    std::map<std::string, std::string> before;
    for (const auto& name : fileNames(dir)) before[name] = readFile(dir / name);

    // Built after the files are in place, so the Logger meets them as it would after a restart.
    Logger log(id, "Logs");
    CaptureStderr();
    for (const auto& [second, count] : c.appends) {
      setSeconds(second);
      log.appendManyToFile(recs(0, count));
    }
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, "Logger::appendManyToFile failed for " + id + ": "), c.failures) << err;

    std::vector<std::string> wantNames;
    for (const auto& [name, rows] : c.want) {
      wantNames.push_back(name);
      auto got = Logger::readAllRows<Rec>((dir / name).string());
      Rows gotRows;
      for (const auto& [t, r] : got) gotRows.emplace_back(t, r.count);
      EXPECT_EQ(gotRows, rows) << name;
    }
    for (const auto& [name, bytes] : c.untouched) {
      wantNames.push_back(name);
      EXPECT_EQ(readFile(dir / name), bytes) << name;
    }
    const std::vector<std::string> got = fileNames(dir);  // no temporary file is left either
    // These two prepared files cannot be listed in `untouched`, as their bytes come from the
    // Parquet writer; they are compared with the copy taken before the appends.
    if (std::string(c.name) == "more columns" || std::string(c.name) == "other column types") {
      wantNames.push_back("000000_50_50.parquet");
      EXPECT_EQ(readFile(dir / "000000_50_50.parquet"), before["000000_50_50.parquet"]);
    }
    // The names were gathered from two maps one after the other, so they need sorting before the
    // lists can be compared.
    std::sort(wantNames.begin(), wantNames.end());
    EXPECT_EQ(got, wantNames);
  }
}

// An append reads the old rows as Rec and writes them back with the new one, so columns the old
// file lacked must be filled from the record's defaults and not from leftovers.
TEST_F(LoggerTest, FewerColumnsKeepDefaultsInAddedColumns) {
  OldRec o;
  o.timestamp = 7;
  o.count = 70;
  writeParquet<OldRec>("Logs/dev/000000_50_50.parquet", {{50, o}});
  Logger log("dev", "Logs");
  setSeconds(60);
  log.appendToFile(rec(1));
  auto rows = Logger::readAllRows<Rec>("Logs/dev/000000_50_60.parquet");
  ASSERT_EQ(rows.size(), 2u);
  Rec want;
  want.timestamp = 7;
  want.count = 70;
  EXPECT_EQ(rows[0].second, want);  // name empty, flag true, level 0: the record's defaults
  auto reader = pq::FileReader::OpenFile("Logs/dev/000000_50_60.parquet");
  // Looks at the file's own schema: reading through Rec would show the defaults even if the added
  // columns had never been written.
  EXPECT_EQ(reader->metadata()->num_columns(), 6);
}

// The second append rewrites the current file through path + ".tmp", where a link now waits.
// Opening that name in place would write through the link into the victim, so the link must be
// removed and a new file created.
TEST_F(LoggerTest, StaleTemporaryFileAndPlantedLinkAreReplaced) {
  Logger log("dev", "Logs");
  setSeconds(100);
  log.appendToFile(rec(1));
  const std::string path = "Logs/dev/000000_100_100.parquet";
  writeFile(work / "victim", "keep");
  fs::create_symlink(work / "victim", path + ".tmp");
  log.appendToFile(rec(2));
  EXPECT_EQ(readFile(work / "victim"), "keep");
  EXPECT_EQ(counts(log.getAllData<Rec>()), (std::vector<int>{1, 2}));
  // symlink_status examines the link itself; a plain exists would follow it and report on the
  // victim.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

// The append must neither read through the link nor replace it: the rows are refused with one
// line, and both link and target stay as they were. The target's 200 bytes keep it clear of the
// tiny-file case.
TEST_F(LoggerTest, CurrentFileThatIsALinkOnTheStickIsRefused) {
  plugStick();
  writeFile(work / "secret.parquet", std::string(200, 's'));
  fs::create_directories(usbLogs() / "dev");
  fs::create_symlink(work / "secret.parquet", usbLogs() / "dev/000000.parquet");
  Logger log("dev", "Logs");
  CaptureStderr();
  log.appendToFile(rec(1));
  EXPECT_EQ(linesStartingWith(GetCapturedStderr(), kFail), 1);
  EXPECT_EQ(readFile(work / "secret.parquet"), std::string(200, 's'));
  EXPECT_TRUE(fs::is_symlink(usbLogs() / "dev/000000.parquet"));
}

// The same Logger has to notice the stick on its next append and take its earlier file along. The
// row from 100 and the new one from 110 end up in one file, hence 000000_100_110, and the local
// directory is gone.
TEST_F(LoggerTest, RowsGoToTheStickOnceItAppears) {
  Logger log("dev", "Logs");
  setSeconds(100);
  log.appendToFile(rec(1));
  plugStick();
  setSeconds(110);
  CaptureStdout();
  log.appendToFile(rec(2));
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Logs for dev now going to " + usbLogs().string() + " (USB)\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists("Logs/dev"));
  EXPECT_EQ(fileNames(usbLogs() / "dev"), std::vector<std::string>{"000000_100_110.parquet"});
  EXPECT_EQ(counts(log.getAllData<Rec>()), (std::vector<int>{1, 2}));
}

// A batch that cannot be stored is dropped as a whole: three rows give one line, not three, and no
// exception reaches the caller.
TEST_F(LoggerTest, UnwritableDirectoryLosesTheRowsWithOneLine) {
  if (::geteuid() == 0) {
    // root ignores directory modes: make the directory a file instead.
    writeFile("Logs/dev", "not a directory");
  } else {
    fs::create_directories("Logs/dev");
    // Without write permission the directory can still be listed and entered, so the failure comes
    // from creating a file in it.
    fs::permissions("Logs/dev", fs::perms::owner_read | fs::perms::owner_exec);
  }
  Logger log("dev", "Logs");
  CaptureStderr();
  log.appendManyToFile(recs(0, 3));
  const std::string err = GetCapturedStderr();
  EXPECT_EQ(linesStartingWith(err, kFail), 1) << err;
  // Gives the owner's rights back so that files in the directory can be deleted again.
  fs::permissions("Logs/dev", fs::perms::owner_all, fs::perm_options::add);
}

// The obstacle never goes away, so the attempts must end in an exception instead of looping. Only
// the start of the message is compared, because the system's error text follows it.
TEST_F(LoggerTest, OpenOutputGivesUpAfterItsRetries) {
  fs::create_directories("d");
  // A directory under the temporary name cannot be unlinked nor opened exclusively.
  fs::create_directories("d/x.tmp");
  try {
    Logger::openOutput("d/x.tmp");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(startsWith(e.what(), "Logger: could not open d/x.tmp for writing: ")) << e.what();
  }
}

// On failure the temporary file must be deleted before the exception leaves, or it would stay
// behind, and the target must keep its content. The second half shows the normal case, an existing
// file replaced by the new one.
TEST_F(LoggerTest, ReplaceFileFailureRemovesTheTemporaryAndKeepsTheTarget) {
  writeFile("t.tmp", "new");
  fs::create_directories("target/inside");  // a non-empty directory cannot be replaced by a file
  try {
    Logger::replaceFile("t.tmp", "target");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(startsWith(e.what(), "Logger: could not replace target: ")) << e.what();
  }
  EXPECT_FALSE(fs::exists("t.tmp"));
  EXPECT_TRUE(fs::is_directory("target/inside"));
  writeFile("u.tmp", "new");
  writeFile("u", "old");
  Logger::replaceFile("u.tmp", "u");
  EXPECT_EQ(readFile("u"), "new");
}

// Rows are written under the old name first and the file is renamed to its new range afterwards,
// so a failed rename loses nothing. Here the row from 105 stays in 000000_100_100, and the append
// at 106 renames straight to 000000_100_106.
TEST_F(LoggerTest, FailedRenameKeepsOldNameAndNextAppendRenamesAgain) {
  Logger log("dev", "Logs");
  setSeconds(100);
  log.appendToFile(rec(1));
  // A directory under the next target name makes the rename fail.
  fs::create_directories("Logs/dev/000000_100_105.parquet/x");
  setSeconds(105);
  CaptureStderr();
  log.appendToFile(rec(2));
  // The rename has a message of its own, not the kFail line, because the rows themselves were
  // stored.
  EXPECT_TRUE(startsWith(GetCapturedStderr(), "Logger: could not rename Logs/dev/000000_100_100.parquet to "));
  EXPECT_EQ(Logger::readAllRows<Rec>("Logs/dev/000000_100_100.parquet").size(), 2u);
  // The obstacle bears a log file's name, so it has to go before the directory is listed and all
  // data is read.
  fs::remove_all("Logs/dev/000000_100_105.parquet");
  setSeconds(106);
  log.appendToFile(rec(3));
  EXPECT_EQ(fileNames("Logs/dev"), std::vector<std::string>{"000000_100_106.parquet"});
  EXPECT_EQ(counts(log.getAllData<Rec>()), (std::vector<int>{1, 2, 3}));
}

// Dropping all rows must still write a footer, since a file without one could not be read as
// Parquet. The name keeps its old range 5 to 6.
TEST_F(LoggerTest, RewriteWithNoRowsLeavesAValidEmptyFile) {
  writeParquet<Rec>("Logs/dev/000000_5_6.parquet", {{5, rec(1)}, {6, rec(2)}});
  Logger::rewriteRows<Rec>("Logs/dev/000000_5_6.parquet", {});
  EXPECT_TRUE(Logger::readAllRows<Rec>("Logs/dev/000000_5_6.parquet").empty());
  EXPECT_TRUE(Logger::hasFooter("Logs/dev/000000_5_6.parquet"));
}

}  // namespace
