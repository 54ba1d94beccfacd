// Address, mask and interface-name texts, the interfaces-file rewrite and the installed files, as
// golden texts. Nothing here touches the host.
#include <gtest/gtest.h>

#include "network/HostCommand.h"
#include "network/InterfaceName.h"
#include "network/InterfaceSettings.h"

using namespace hostnet;

namespace {

TEST(InterfaceTexts, Ipv4Addresses) {
    struct Case {
        std::string text;
        bool valid;
        std::uint32_t word;
    };
    // Leading zeros are read as decimal, so "010" is ten (0x0A) and not octal eight. A part has
    // one to three digits: "0001" is refused although its value would fit. Signs, spaces, a line
    // feed and a prefix length are refused too, since the whole text has to be the address.
    const std::vector<Case> cases = {
        {"192.168.001.010", true, 0xC0A8010A},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"010.0.0.1", true, 0x0A000001},
        {"1.2.3", false, 0},
        {"1.2.3.4.", false, 0},
        {"1..2.3", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
        {"1.2.3.1000", false, 0},
        {"256.1.1.1", false, 0},
        {"0001.2.3.4", false, 0},
        {"", false, 0},
        {"1.2.3.-4", false, 0},
        {"1.2.3.4/24", false, 0},
        {"a.b.c.d", false, 0},
        {"1.2.3.4\n", false, 0},
        {"1.2.3.+4", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A value no case expects, so a store made before the text is found invalid would show.
        std::uint32_t word = 0x12345678;
        EXPECT_EQ(parseIpv4(c.text, &word), c.valid);
        EXPECT_EQ(word, c.valid ? c.word : 0x12345678u) << "nothing is stored for an invalid text";
        EXPECT_EQ(parseIpv4(c.text, nullptr), c.valid);
    }
    EXPECT_EQ(ipv4ToString(0xC0A8010A), "192.168.1.10");
    EXPECT_EQ(ipv4ToString(0), "0.0.0.0");
    EXPECT_EQ(ipv4ToString(0xFFFFFFFF), "255.255.255.255");
}

TEST(InterfaceTexts, Netmasks) {
    struct Case {
        std::string text;
        bool valid;
        int prefix;
    };
    const std::vector<Case> cases = {
        {"255.255.255.0", true, 24},   {"255.255.255.254", true, 31}, {"128.0.0.0", true, 1},
        {"255.255.0.0", true, 16},     {"255.255.255.128", true, 25}, {"255.255.255.000", true, 24},
        {"255.255.255.255", false, 0}, {"0.0.0.0", false, 0},         {"255.0.255.0", false, 0},
        {"255.255.255.1", false, 0},   {"127.0.0.0", false, 0},       {"255.255.256.0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint32_t word = 0;
        EXPECT_EQ(parseNetmask(c.text, &word), c.valid);
        if (c.valid) {
            EXPECT_EQ(netmaskToPrefix(word), c.prefix);
        }
    }
    // The conversion itself covers both ends, 0 and 32, although parseNetmask accepts neither as
    // text.
    EXPECT_EQ(netmaskToPrefix(0), 0);
    EXPECT_EQ(netmaskToPrefix(0xFFFFFFFF), 32);
}

TEST(InterfaceTexts, InterfaceNames) {
    struct Case {
        std::string name;
        bool onLinux, onWindows;
    };
    // Linux takes up to 15 characters, Windows up to 128 and also a space inside the name. Both
    // refuse a leading dash, which a tool would read as an option, as well as path parts, shell
    // characters, control characters and bytes beyond ASCII.
    const std::vector<Case> cases = {
        {"eth0", true, true},
        {"eth0.100", true, true},
        {"wlan_0-a#1", true, true},
        {"a", true, true},
        {"x-", true, true},
        {std::string(15, 'e'), true, true},
        {std::string(16, 'e'), false, true},
        {"Ethernet 2", false, true},
        {std::string(128, 'e'), false, true},
        {std::string(129, 'e'), false, false},
        {"-rf", false, false},
        {"--help", false, false},
        {"-", false, false},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {" eth0", false, false},
        {"eth0 ", false, false},
        {"a\tb", false, false},
        {"eth0\n", false, false},
        {"a/b", false, false},
        {"a:b", false, false},
        {"eth0;x", false, false},
        {"eth'0", false, false},
        {"$(x)", false, false},
        {"`x`", false, false},
        {"a\\b", false, false},
        {"eth0\"", false, false},
        {"\xc3\xa9", false, false},
    };
#ifdef _WIN32
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    // The table holds both platforms' answers, but a build can check only the column of the
    // platform it runs on.
    for (const auto& c : cases) EXPECT_EQ(isValidInterfaceName(c.name), windows ? c.onWindows : c.onLinux) << c.name;
}

TEST(InterfaceTexts, ShellQuoteIsOneWordForAnyValue) {
    EXPECT_EQ(hostcmd::shellQuote("eth0"), "'eth0'");
    EXPECT_EQ(hostcmd::shellQuote(""), "''");
    // A single quote can't appear inside single quotes, so it closes the word, adds an escaped
    // quote and opens again: it's becomes 'it', \' and 's', which the shell joins into one word.
    EXPECT_EQ(hostcmd::shellQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(hostcmd::shellQuote("''"), "''\\'''\\'''");
    // Inside single quotes the shell expands nothing, so dollar signs, backticks, backslashes and
    // double quotes pass through unchanged.
    EXPECT_EQ(hostcmd::shellQuote("$(x) `y` a;b \\ \"q\""), "'$(x) `y` a;b \\ \"q\"'");
}

const std::string kHeader = "# Managed by Talvek - regenerated on every address change.\n";
// The stanza that rebuild's default arguments give. The header comes directly above the iface line
// and below any auto line, so it belongs to the stanza and is replaced along with it.
const std::string kStanza50 = kHeader +
                              "iface eth0 inet static\n"
                              "        address 192.168.1.50\n"
                              "        network 192.168.1.0\n"
                              "        netmask 255.255.255.0\n"
                              "        broadcast 192.168.1.255\n";

// Fills in the words from the texts, because rebuildInterfacesFile takes each address in both
// forms and the two have to agree. Tests give only the arguments that differ from kStanza50.
std::string rebuild(const std::string& current, const std::string& name = "eth0",
                    const std::string& ip = "192.168.1.50", const std::string& mask = "255.255.255.0") {
    std::uint32_t ipWord = 0, maskWord = 0;
    EXPECT_TRUE(parseIpv4(ip, &ipWord));
    EXPECT_TRUE(parseNetmask(mask, &maskWord));
    return rebuildInterfacesFile(current, name, ip, mask, ipWord, maskWord);
}

TEST(InterfacesFile, GoldenRewrites) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // A stanza runs from its iface line to the next blank line or the next stanza, and everything
    // in between is replaced. Lines outside it are kept, apart from CRLF becoming LF. An auto line
    // is added only if no auto or allow-hotplug line names the interface as a whole word: "eth00"
    // does not count for eth0, while "auto lo eth0" does.
    const std::vector<Case> cases = {
        {"empty file: auto line, then the stanza", "", "auto eth0\n" + kStanza50},
        {"no line for the interface: appended at the end", "# loopback\nauto lo\niface lo inet loopback\n",
         "# loopback\nauto lo\niface lo inet loopback\nauto eth0\n" + kStanza50},
        {"allow-hotplug kept, DHCP stanza and its options replaced, no auto added",
         "source /etc/network/interfaces.d/*\n\nallow-hotplug eth0\niface eth0 inet dhcp\n\thostname gw\n    metric "
         "5\n",
         "source /etc/network/interfaces.d/*\n\nallow-hotplug eth0\n" + kStanza50},
        {"CRLF line ends come back as LF",
         "auto lo\r\niface lo inet loopback\r\n\r\nauto eth0\r\niface eth0 inet dhcp\r\n",
         "auto lo\niface lo inet loopback\n\nauto eth0\n" + kStanza50},
        {"a comment inside the stanza is dropped, one after an empty line stays",
         "auto eth0\niface eth0 inet dhcp\n# inside\n    metric 1\n\n# after\niface eth1 inet dhcp\n",
         "auto eth0\n" + kStanza50 + "\n# after\niface eth1 inet dhcp\n"},
        {"a blank line of spaces ends the stanza and is kept",
         "auto eth0\niface eth0 inet dhcp\n    metric 1\n  \t\n# kept\n", "auto eth0\n" + kStanza50 + "  \t\n# kept\n"},
        {"two stanzas of one interface: one stanza, at the first place",
         "auto eth0\niface eth0 inet dhcp\n    metric 1\niface eth1 inet manual\niface eth0 inet6 auto\n    privext "
         "2\n",
         "auto eth0\n" + kStanza50 + "iface eth1 inet manual\n"},
        {"old header and stanza: the header is not duplicated", "auto eth0\n" + kStanza50, "auto eth0\n" + kStanza50},
        {"last line without a line feed", "auto lo\niface lo inet loopback",
         "auto lo\niface lo inet loopback\nauto eth0\n" + kStanza50},
        {"an auto line naming another interface does not count", "auto eth1 eth00\niface eth1 inet dhcp\n",
         "auto eth1 eth00\niface eth1 inet dhcp\nauto eth0\n" + kStanza50},
        {"auto naming the interface among others counts", "auto lo eth0\n", "auto lo eth0\n" + kStanza50},
        {"an iface line of a longer name is another interface", "iface eth0.100 inet dhcp\n",
         "iface eth0.100 inet dhcp\nauto eth0\n" + kStanza50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rebuild(c.before), c.after);
        // The second pass reads a file that already has the header, the stanza and the auto line.
        // Each has to be recognised as its own, or every address change would make the file
        // longer.
        EXPECT_EQ(rebuild(rebuild(c.before)), c.after) << "a second run of the same change gives the same file";
    }
}

TEST(InterfacesFile, NetworkAndBroadcastFollowTheMask) {
    EXPECT_EQ(rebuild("", "Ethernet 2", "10.1.2.3", "255.255.0.0"), "auto Ethernet 2\n" + kHeader +
                                                                        "iface Ethernet 2 inet static\n"
                                                                        "        address 10.1.2.3\n"
                                                                        "        network 10.1.0.0\n"
                                                                        "        netmask 255.255.0.0\n"
                                                                        "        broadcast 10.1.255.255\n");
}

TEST(InstalledFiles, Golden) {
    // The unit and the hook below start the same path, so a move of the script has to change both
    // texts.
    EXPECT_EQ(subnetSplitUnit(),
              "[Unit]\n"
              "Description=Talvek source-based routing for overlapping subnets\n"
              "After=network-online.target\n"
              "Wants=network-online.target\n"
              "\n"
              "[Service]\n"
              "Type=oneshot\n"
              "RemainAfterExit=yes\n"
              "ExecStart=/usr/local/sbin/talvek-subnet-split\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    // The hook acts on the event in its second argument and ends with 0 for events it does not
    // handle. For the two it does, exec replaces the shell, so the script's own status is what the
    // caller sees.
    EXPECT_EQ(subnetSplitHook(),
              "#!/bin/sh\n"
              "# Installed by Talvek: an interface that gets a new address from DHCP would otherwise leave the\n"
              "# source rules of the subnet split pointing at the old address.\n"
              "case \"$2\" in\n"
              "    up|dhcp4-change) exec /usr/local/sbin/talvek-subnet-split >/dev/null 2>&1 ;;\n"
              "esac\n"
              "exit 0\n");
    // The script gives each interface its own table and rule priority, counting up from 100 and
    // 1000, so the second one gets 101 and 1001. It flushes the table and deletes the address's
    // old rules before adding new ones, so running it again does not pile up duplicates.
    const std::string& s = subnetSplitScript();
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(s.rfind("#!/bin/sh\n# Installed by Talvek (EthernetDevice::fixSubnetConflict).\n", 0), 0u);
    // Everything after the comment block, line for line.
    const std::string body =
        "PATH=\"/usr/sbin:/sbin:/usr/bin:/bin:$PATH\"\n"
        "export PATH\n"
        "TABLE=100\n"
        "PRIORITY=1000\n"
        "for IF in $(ip -o -4 addr show scope global | awk '{print $2}' | sort -u); do\n"
        "    ADDR=$(ip -o -4 addr show dev \"$IF\" scope global | awk 'NR == 1 {print $4}')\n"
        "    [ -n \"$ADDR\" ] || continue\n"
        "    SRC=\"${ADDR%%/*}\"\n"
        "    NET=$(ip -o -4 route show dev \"$IF\" scope link | awk 'NR == 1 {print $1}')\n"
        "    GW=$(ip -o -4 route show default dev \"$IF\" | awk 'NR == 1 {print $3}')\n"
        "    ip route flush table \"$TABLE\" 2>/dev/null\n"
        "    if [ -n \"$NET\" ]; then ip route add \"$NET\" dev \"$IF\" src \"$SRC\" table \"$TABLE\" 2>/dev/null; fi\n"
        "    if [ -n \"$GW\" ]; then ip route add default via \"$GW\" dev \"$IF\" table \"$TABLE\" 2>/dev/null; fi\n"
        "    while ip rule del from \"$SRC\" 2>/dev/null; do :; done\n"
        "    ip rule add from \"$SRC\" lookup \"$TABLE\" priority \"$PRIORITY\" 2>/dev/null\n"
        "    # Slashes keep a dotted name (eth0.100) one key.\n"
        "    sysctl -qw \"net/ipv4/conf/$IF/arp_ignore=1\" 2>/dev/null\n"
        "    sysctl -qw \"net/ipv4/conf/$IF/arp_announce=2\" 2>/dev/null\n"
        "    sysctl -qw \"net/ipv4/conf/$IF/rp_filter=2\" 2>/dev/null\n"
        "    TABLE=$((TABLE + 1))\n"
        "    PRIORITY=$((PRIORITY + 1))\n"
        "done\n"
        "ip rule show\n";
    // Fatal, because with a shorter script the subtraction below would wrap around and substr
    // would throw.
    ASSERT_GE(s.size(), body.size());
    EXPECT_EQ(s.substr(s.size() - body.size()), body);
    std::size_t commentEnd = s.find("\nPATH=");
    // Each step moves to the first character after the next line feed. The match at commentEnd is
    // the line feed that ends the last comment line, so the loop stops before it reaches PATH.
    for (std::size_t at = 0; at < commentEnd; at = s.find('\n', at) + 1)
        EXPECT_EQ(s[at], '#') << "only comment lines before the body";
    // With -n the shell only parses, so no route, rule or sysctl on the host changes. The quoting
    // passes the whole multi-line script as the single argument of -c.
    EXPECT_EQ(std::system(("sh -n -c " + hostcmd::shellQuote(s)).c_str()), 0) << "the script parses";
    EXPECT_EQ(std::system(("sh -n -c " + hostcmd::shellQuote(subnetSplitHook())).c_str()), 0);
}

}  // namespace
