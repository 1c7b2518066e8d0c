#include "shell_test.h"

#include "common/handles.h"
#include "common/paths_win32.h"
#include "guard/firewall_win32.h"
#include "guard/webprotect_win32.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string read_hosts()
{
    HandleHolder h(CreateFileW(system_hosts_path().c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (h.ok() && ReadFile(h.get(), buf, sizeof(buf), &n, nullptr) && n > 0)
        text.append(buf, n);
    return text;
}

std::string logs(const TempDir& dir)
{
    std::string out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir.file("logs") + "\\*.log").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do
        out += read_file(dir.file("logs") + "\\" + fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
}

DWORD WINAPI write_section(LPVOID)
{
    return static_cast<DWORD>(webprotect_write_section({"turns.example"}));
}

// A feed and the fleet server's addresses as the fleet client would give them.
int g_resolved = 0;

char* feed_with_the_servers_address()
{
    const char text[] = "{\"domains\":[],\"ips\":[\"198.51.100.20\",\"203.0.113.9\","
                        "\"198.51.100.0/24\",\"192.0.2.7\"]}";
    char* out = new char[sizeof(text)];
    memcpy(out, text, sizeof(text));
    return out;
}

void server_resolves_to(std::vector<std::string>* out)
{
    g_resolved++;
    *out = {"198.51.100.20", "::ffff:192.0.2.7"};
}

} // namespace

// A writer waits while another process of the agent holds the hosts file's
// lock, and writes once it is let go.
TEST(GuardShell, HostsWritersTakeTurns)
{
    TempDir dir;
    use_data_dir(dir.path);
    const std::string before = "127.0.0.1 localhost\r\n";
    const std::string saved = read_hosts();
    write_wide(system_hosts_path(), before);
    HANDLE lock = CreateMutexA(nullptr, TRUE, "Global\\Tallowguard_Hosts_Mutex");
    ASSERT_NE(lock, nullptr);
    HANDLE writer = CreateThread(nullptr, 0, write_section, nullptr, 0, nullptr);
    ASSERT_NE(writer, nullptr);
    // Held: nothing is written however long the writer waits.
    EXPECT_EQ(WaitForSingleObject(writer, 700), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(read_hosts(), before);
    ReleaseMutex(lock);
    EXPECT_EQ(WaitForSingleObject(writer, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD rc = 1;
    GetExitCodeThread(writer, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(read_hosts(),
              before + "# >>> Tallowguard Web Protection BEGIN\r\n0.0.0.0 turns.example\r\n"
                       "# <<< Tallowguard Web Protection END\r\n");
    CloseHandle(writer);
    CloseHandle(lock);
    write_wide(system_hosts_path(), saved);
}

// The block list decides before netsh runs: a text that is no address, a
// full list, or a list that cannot be read make no rule and change no list.
TEST(GuardShell, NoRuleWithoutARecord)
{
    TempDir dir;
    use_data_dir(dir.path);
    const std::string list_file = dir.file("fw_blocked.txt");
    EXPECT_EQ(firewall_block("1.2.3.4 action=allow"), -1);
    EXPECT_EQ(firewall_block("1.2.3.4\" dir=in"), -1);
    EXPECT_EQ(GetFileAttributesA(list_file.c_str()), INVALID_FILE_ATTRIBUTES);

    std::string full;
    for (int i = 0; i < 128; i++)
        full += "198.51.100." + std::to_string(i) + "\r\n";
    write_file(list_file, full);
    EXPECT_EQ(firewall_block("203.0.113.9"), -1);
    EXPECT_EQ(read_file(list_file), full);
    // Listed already: the rule is made again, the list stays as it is.
    EXPECT_EQ(firewall_block("198.51.100.7"), 0);
    EXPECT_EQ(read_file(list_file), full);
    // Unblocking makes room; the new address is recorded in its canonical form.
    EXPECT_EQ(firewall_unblock("198.51.100.0"), 0);
    EXPECT_EQ(firewall_block("2001:DB8:0:0::9"), 0);
    EXPECT_EQ(read_file(list_file), full.substr(full.find("198.51.100.1\r\n")) + "2001:db8::9\r\n");

    // Held open by another program without sharing: not read, so not rewritten.
    const std::string before = read_file(list_file);
    {
        HandleHolder busy(
            CreateFileA(list_file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(busy.ok());
        EXPECT_EQ(firewall_block("203.0.113.10"), -1);
        firewall_clear_all();
    }
    EXPECT_EQ(read_file(list_file), before);

    std::string log = logs(dir);
    for (const char* line :
         {"[WARN] firewall: not an IP address, skipped: 1.2.3.4 action=allow\n",
          "[WARN] firewall: block list full (128 addresses), 203.0.113.9 not "
          "blocked\n",
          "[INFO] firewall: unblocked 198.51.100.0\n", "[INFO] firewall: blocked 2001:db8::9\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_EQ(log.find("cleared"), std::string::npos) << log;
}

// A mode switch carries the other mode's rule list into this mode's, so
// that the list that stays names every rule the agent made.
TEST(GuardShell, AModeSwitchCarriesTheRuleList)
{
    TempDir machine, user;
    write_file(machine.file("fw_blocked.txt"), "198.51.100.7\r\n2001:db8::/32\r\n");
    write_file(user.file("fw_blocked.txt"), "203.0.113.9\r\n198.51.100.7\r\n");
    use_data_dir(user.path);
    firewall_take_list(machine.path.c_str());
    EXPECT_EQ(read_file(user.file("fw_blocked.txt")),
              "203.0.113.9\r\n198.51.100.7\r\n2001:db8::/32\r\n");
    EXPECT_EQ(read_file(machine.file("fw_blocked.txt")), "");
    // Nothing to carry: nothing is written.
    TempDir empty;
    use_data_dir(empty.path);
    firewall_take_list(machine.path.c_str());
    EXPECT_FALSE(
        exists_wide(std::wstring(empty.path.begin(), empty.path.end()) + L"\\fw_blocked.txt"));
}

// The feed sync asks the fleet client where the fleet server is and never
// blocks it, nor a range that holds it; the feed's other addresses are blocked.
TEST(GuardShell, TheFeedNeverBlocksTheFleetServer)
{
    TempDir dir;
    use_data_dir(dir.path);
    write_file(dir.file("config.ini"), "firewall=1\nwebprotect=0\n");
    const GuardFeedHooks saved = g_guard_feed;
    g_guard_feed.fetch_threat_feed = feed_with_the_servers_address;
    g_guard_feed.server_addresses = server_resolves_to;
    g_resolved = 0;
    const int applied = webprotect_feed_sync("https://localhost:9");
    g_guard_feed = saved;
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(g_resolved, 1);
    EXPECT_EQ(read_file(dir.file("fw_blocked.txt")), "203.0.113.9\r\n");
    const std::string log = logs(dir);
    for (const char* line :
         {"[WARN] firewall: not blocked (the fleet server's address): 198.51.100.20\n",
          "[WARN] firewall: not blocked (the fleet server's address): 198.51.100.0/24\n",
          "[WARN] firewall: not blocked (the fleet server's address): 192.0.2.7\n",
          "[INFO] firewall: blocked 203.0.113.9\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// A feed domain that cannot stand in the hosts file is named whole in its
// WARN line (a NUL would end it early); the others are written.
TEST(GuardShell, SkippedDomainsAreNamedWhole)
{
    TempDir dir;
    use_data_dir(dir.path);
    const std::string saved = read_hosts();
    write_wide(system_hosts_path(), "127.0.0.1 localhost\r\n");
    const int rc = webprotect_write_section(
        {"ok.example", std::string("evil.example\0.bad", 17), "two\r\nlines.example"});
    const std::string now = read_hosts();
    write_wide(system_hosts_path(), saved);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(now, "127.0.0.1 localhost\r\n# >>> Tallowguard Web Protection BEGIN\r\n"
                   "0.0.0.0 ok.example\r\n# <<< Tallowguard Web Protection END\r\n");
    const std::string log = logs(dir);
    for (const char* line :
         {"[WARN] webprotect: feed domain skipped (not a host name): evil.example\\x00.bad\n",
          "[WARN] webprotect: feed domain skipped (not a host name): two\\x0d\\x0alines.example\n",
          "[INFO] webprotect: hosts blocklist updated (1 domains)\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}
