/*
 * Exercises the knowledge side of Ollama: which names and contents it stores, how it lists and
 * removes them, and how they end up in the system prompt. The tests reach the same folder from two
 * sides, through the Ollama methods and by writing straight into the relative path Knowledge, so
 * they depend on the current directory. Prompt tests compare whole strings or exact sizes, which
 * pins section order, separators and the cut. The last part needs Linux features: one test drops
 * capabilities in a helper thread, another mounts a tiny tmpfs over the folder.
 */
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "../../OwnNamespaces.h"
#include "OllamaTestSupport.h"

namespace fs = std::filesystem;

namespace {

// The prompt tests compare against this text byte for byte, so a change of wording in the class
// has to be repeated here, including the closing newline.
const std::string kPreamble =
    "You are an assistant embedded in Talvek, an industrial controller that monitors variable-frequency drives and "
    "PLCs. Answer concisely and only from the information provided. If the information does not cover the "
    "question, say so.\n";

// The temporary stream is destroyed at the end of the statement, so the content is flushed and the
// file closed before put returns. An existing file is truncated first.
void put(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

}  // namespace

TEST_F(OllamaTest, SafeFileNames) {
  // The part after the last "/" counts, outer blanks go, and each byte outside the accepted set
  // becomes "_". The two bytes of "\xc3\xa9" therefore give two underscores, and "a/b\\c.txt"
  // gives "b_c.txt". An empty result means the name is refused; 128 bytes is the longest that
  // passes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report 1.txt", "report 1.txt"},
      {"a/b/c.md", "c.md"},
      {"../../etc/x.txt", "x.txt"},
      // Only "/" separates on Linux; a backslash or a colon is a byte of the name.
      {"a\\b.txt", "a_b.txt"},
      {"C:x.txt", "C_x.txt"},
      {"C:\\dir\\x.txt", "C__dir_x.txt"},
      {"a/b\\c.txt", "b_c.txt"},
      {"x*y?.txt", "x_y_.txt"},
      {"dir/", ""},
      {"  ..", ""},
      {"..", ""},
      {".", ""},
      {"   ", ""},
      {" padded.txt  ", "padded.txt"},
      {"\xc3\xa9.txt", "__.txt"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Ollama::safeFileName(in), out) << in;
}

TEST_F(OllamaTest, StoringAndRemovingKnowledgeFiles) {
  Ollama o(configFor(1));
  struct Case {
    std::string name;
    std::string content;
    bool ok;
    std::string error;
  };
  // This content breaks two rules at once, one byte too long and a zero byte inside. The expected
  // message is the one about size, which fixes the order in which the reasons are reported.
  std::string bigWithZero(Ollama::kMaxKnowledgeFileBytes + 1, 'x');
  bigWithZero[5] = '\0';
  // The limit itself is still accepted and one byte more is not. The zero.bin content needs the
  // explicit length 3, because a plain literal would end at the zero byte and look like valid
  // text.
  const std::vector<Case> cases = {
      {"limit.txt", std::string(Ollama::kMaxKnowledgeFileBytes, 'x'), true, ""},
      {"over.txt", std::string(Ollama::kMaxKnowledgeFileBytes + 1, 'x'), false, "file exceeds 256 KB"},
      {"overzero.txt", bigWithZero, false, "file exceeds 256 KB"},
      {"zero.bin", std::string("a\0b", 3), false, "only text files are accepted"},
      {"../", "x", false, "invalid file name"},
      {"empty.txt", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh string per case, so the empty error expected for accepted files also shows that
    // success leaves no message.
    std::string err;
    EXPECT_EQ(o.addKnowledgeFile(c.name, c.content, &err), c.ok);
    EXPECT_EQ(err, c.error);
  }
  ASSERT_TRUE(o.addKnowledgeFile("empty.txt", "now full", nullptr));  // replaces
  auto files = o.knowledgeFiles();
  // Two of the six cases were accepted, and replacing empty.txt adds no entry. The list is ordered
  // by name: limit.txt was stored first but comes second.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "empty.txt");
  EXPECT_EQ(files[0].bytes, 8u);
  EXPECT_EQ(files[1].name, "limit.txt");
  EXPECT_EQ(files[1].bytes, Ollama::kMaxKnowledgeFileBytes);

  // A link planted under a stored name is replaced, never written through.
  put(base_ / "outside.txt", "keep");
  fs::create_symlink(base_ / "outside.txt", "Knowledge/planted.txt");
  EXPECT_TRUE(o.addKnowledgeFile("planted.txt", "inside", nullptr));
  // Had the content gone through the link, this file would now read "inside".
  std::ifstream outside(base_ / "outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "keep");

  // Removal reduces the name in the same way as storing, so "dir/empty.txt" hits empty.txt. The
  // next call finds nothing left, and ".." yields no usable name at all.
  EXPECT_TRUE(o.removeKnowledgeFile("dir/empty.txt"));
  EXPECT_FALSE(o.removeKnowledgeFile("empty.txt"));
  EXPECT_FALSE(o.removeKnowledgeFile(".."));
}

TEST_F(OllamaTest, PromptPreambleKnowledgeAndDeviceState) {
  Ollama o(configFor(1));
  EXPECT_EQ(o.systemPrompt(), kPreamble);
  // A provider that returns an empty string adds no section, not even a heading.
  o.setContextProvider([] { return std::string(); });
  EXPECT_EQ(o.systemPrompt(), kPreamble);

  o.setKnowledge("Line 3 makes bottles.");
  // Written in reverse order, so the expected prompt shows sorting by name and not by creation.
  put("Knowledge/b.txt", "second");
  put("Knowledge/a.txt", "first");
  fs::create_directory("Knowledge/sub.txt");  // not a regular file
  put(base_ / "secret", "SECRET");
  // The name sorts ahead of a.txt, so a followed link would show up as the first file section.
  fs::create_symlink(base_ / "secret", "Knowledge/0link.txt");
  o.setContextProvider([] { return std::string("drive 1: running"); });
  // Each section starts with a blank line and a heading, and its text is closed with a newline
  // that the stored content doesn't have.
  EXPECT_EQ(o.systemPrompt(), kPreamble +
                                  "\n## General knowledge\nLine 3 makes bottles.\n"
                                  "\n## File: a.txt\nfirst\n"
                                  "\n## File: b.txt\nsecond\n"
                                  "\n## Live device state\ndrive 1: running\n");
  // The listing applies the same filter as the prompt: the directory and the link are left out.
  EXPECT_EQ(o.knowledgeFiles().size(), 2u);

  o.setKnowledge("");
  EXPECT_EQ(o.systemPrompt().find("## General knowledge"), std::string::npos);
}

TEST_F(OllamaTest, PromptBudget) {
  Ollama o(configFor(1));
  int calls = 0;
  o.setContextProvider([&] {
    ++calls;
    return std::string("STATE");
  });
  put("Knowledge/a.txt", "aaa");
  // 3000 bytes exceed the budget on their own, so a.txt is not reached, yet the provider is still
  // called once.
  o.setKnowledge(std::string(3000, 'k'));
  std::string p = o.systemPrompt();
  EXPECT_EQ(calls, 1);
  // The text is cut at 2048 bytes and the 13-byte marker is added after the cut: 2048 + 13 = 2061.
  // ASSERT stops the test here because substr would throw on a shorter string.
  ASSERT_EQ(p.size(), 2061u);
  EXPECT_EQ(p.substr(2048), "\n[truncated]\n");
  EXPECT_EQ(p.find("## File:"), std::string::npos);

  // The file that crosses the budget is appended; the next one is not read and the state is cut away.
  o.setKnowledge("");
  // The preamble plus 2000 bytes passes 2048, so this file is the one that crosses the budget.
  put("Knowledge/a.txt", std::string(2000, 'a'));
  put("Knowledge/b.txt", "bbb");
  p = o.systemPrompt();
  EXPECT_EQ(p.size(), 2061u);
  EXPECT_EQ(p.find("b.txt"), std::string::npos);
  EXPECT_EQ(p.find("STATE"), std::string::npos);
  EXPECT_EQ(calls, 2);

  // A large file placed by other means is read only up to the file limit.
  fs::remove("Knowledge/b.txt");
  put("Knowledge/a.txt", std::string(4 * Ollama::kMaxKnowledgeFileBytes, 'a'));
  EXPECT_EQ(o.systemPrompt().size(), 2061u);
}

// Root reads every file through its file-access capabilities. Capabilities belong to a thread, so a
// thread that drops them reads as the file modes say, and the rest of the process keeps them.
std::string promptAsTheModesSay(Ollama& o) {
  std::string out;
  std::thread([&] {
    // Version 3 of the interface describes capabilities in two 32-bit words, hence the array of
    // two. Pid 0 means the calling thread.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &head, data) != 0) {
      // The text names neither file, so a failed system call makes the caller's check for b.txt
      // fail instead of passing unnoticed.
      out = "<capget failed>";
      return;
    }
    // The division picks the word and the remainder the bit. CAP_DAC_OVERRIDE is 1 and
    // CAP_DAC_READ_SEARCH is 2, so bits 1 and 2 of word 0 are cleared. The other bits keep what
    // capget returned.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
    if (::syscall(SYS_capset, &head, data) != 0) {
      out = "<capset failed>";
      return;
    }
    out = o.systemPrompt();
  }).join();
  // The thread writes to out by reference; the join above guarantees that it has finished before
  // the value is returned.
  return out;
}

TEST_F(OllamaTest, UnreadableFileIsSkipped) {
  Ollama o(configFor(1));
  put("Knowledge/a.txt", "hidden");
  put("Knowledge/b.txt", "shown");
  ::chmod("Knowledge/a.txt", 0);
  std::string p = promptAsTheModesSay(o);
  EXPECT_EQ(p.find("hidden"), std::string::npos);
  EXPECT_NE(p.find("\n## File: b.txt\nshown\n"), std::string::npos);
}

TEST(KnowledgeOnAFullDisk, RunsInItsOwnNamespaces) {
  talvek_test::runInOwnNamespaces("KnowledgeOnAFullDiskInside.*", talvek_test::kNetworkAndMounts);
}

// A file that does not fit is refused with a reason and leaves nothing behind: an older file of the
// name keeps its text, a new name is not listed, and no partial copy stays in the folder.
class KnowledgeOnAFullDiskInside : public OllamaTest {};

TEST_F(KnowledgeOnAFullDiskInside, RefusedFileLeavesNothingBehind) {
  if (!talvek_test::insideOwnNamespaces(talvek_test::kNetworkAndMounts))
    GTEST_SKIP() << "runs inside the namespaces that KnowledgeOnAFullDisk sets up";
  Ollama o(configFor(1));
  // The 3 bytes of "old" fit into 16k and the 64 KiB below do not. Those 64 KiB stay under the 256
  // KB file limit, so the refusal has to come from the write itself.
  ASSERT_EQ(::mount("tmpfs", "Knowledge", "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  ASSERT_TRUE(o.addKnowledgeFile("kept.txt", "old", nullptr));
  const std::string big(64 * 1024, 'x');
  // The first name covers a failed replacement, the second a failed new file.
  for (const std::string name : {"kept.txt", "new.txt"}) {
    SCOPED_TRACE(name);
    std::string err;
    EXPECT_FALSE(o.addKnowledgeFile(name, big, &err));
    EXPECT_EQ(err, "could not write " + name);
  }
  const auto files = o.knowledgeFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "kept.txt");
  EXPECT_EQ(files[0].bytes, 3u);
  std::vector<std::string> entries;
  // Reads the folder directly, since knowledgeFiles leaves some kinds of entries out and could
  // hide a leftover.
  for (const auto& e : fs::directory_iterator("Knowledge")) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"kept.txt"});
  ::umount2("Knowledge", MNT_DETACH);
}
