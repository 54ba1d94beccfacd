// Knowledge file names as the Windows build takes them apart: either slash and a drive prefix end the
// folder part, and what remains is cleaned as on Linux.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "assistant/Ollama.h"

TEST(KnowledgeNamesWindows, LastComponentAfterEitherSlashOrDrive) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report 1.txt", "report 1.txt"},
        {"x*y?.txt", "x_y_.txt"},
        {"a\\b.txt", "b.txt"},
        {"C:x.txt", "x.txt"},
        {"c:x.txt", "x.txt"},
        {"C:\\dir\\x.txt", "x.txt"},
        {"C:/dir/x.txt", "x.txt"},
        {"a/b\\c.txt", "c.txt"},
        {"a\\b/c.txt", "c.txt"},
        {"..\\..\\Windows\\win.ini", "win.ini"},
        {"\\\\server\\share\\x.txt", "x.txt"},
        // Not a drive: the colon is only cleaned, so no stream of another file is named.
        {"1:x.txt", "1_x.txt"},
        {"ab:x.txt", "ab_x.txt"},
        {"x.txt:hidden", "x.txt_hidden"},
        {"dir\\x.txt:hidden", "x.txt_hidden"},
        // Nothing left, or only a folder name: refused.
        {"dir\\", ""},
        {"C:", ""},
        {"C:\\", ""},
        {"C:..", ""},
        {"C:.", ""},
        {"a\\..", ""},
        {"C:\\dir\\  ", ""},
        {"a\\" + std::string(129, 'a'), ""},
        {"C:" + std::string(128, 'a'), std::string(128, 'a')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Ollama::safeFileName(in), out) << in;
}
