// The allow lists in the inspection: a change of this process counts at
// once, one made by another process once the file is looked at again, and
// a file too large for the signature lookup is hashed for the list.
#include "shell_test.h"

#include "detect/allowlist_win32.h"
#include "detect/inspect_win32.h"
#include "detect/sha256.h"
#include "detect/sha256_win32.h"

#include <string>

namespace {

// An MZ file naming three API keywords: the heuristic fires on it.
std::string suspicious(const std::string& tail)
{
    return "MZ" + std::string(64, '\0') + "VirtualAllocEx" + std::string(1, '\0') +
           "WriteProcessMemory" + std::string(1, '\0') + "CreateRemoteThread" + tail;
}

int verdict(const std::string& path)
{
    char threat[160];
    return inspect_file(path.c_str(), threat, sizeof(threat));
}

void digest_of(const std::string& path, uint8_t d[SHA256_DIGEST_SIZE])
{
    char hex[65];
    ASSERT_EQ(sha256_file(path.c_str(), hex), 0);
    ASSERT_EQ(sha256_parse_hex(hex, d), 1);
}

} // namespace

TEST(AllowShell, OwnChangesAtOnceOthersOnceSeen)
{
    TempDir dir;
    const std::string data = dir.file("data");
    make_dir_path(data.c_str());
    use_data_dir(data);
    allow_reload();
    const std::string path = dir.file("tool.exe");
    write_file(path, suspicious("own"));
    uint8_t d[SHA256_DIGEST_SIZE];
    digest_of(path, d);
    EXPECT_EQ(verdict(path), 1); // the heuristic fires

    std::string why;
    ASSERT_TRUE(allow_local_put(d, 0, path.c_str(), &why)) << why;
    EXPECT_EQ(verdict(path), 0);
    EXPECT_EQ(allow_local_remove(d), 1);
    EXPECT_EQ(verdict(path), 1);

    // Another process writes the file: the change counts once it is seen
    // (checked at most once a second).
    char hex[65];
    sha256_digest_hex(d, hex);
    write_file(data + "\\allow_fleet.db", std::string(hex) + " 0 fleet\n");
    bool cleared = false;
    for (int i = 0; i < 100 && !cleared; i++) {
        cleared = verdict(path) == 0;
        if (!cleared)
            Sleep(100);
    }
    EXPECT_TRUE(cleared);
    AllowWhich which = AllowWhich::Local;
    EXPECT_TRUE(allow_lookup(d, &which));
    EXPECT_EQ(which, AllowWhich::Fleet);

    // An expired entry allows nothing.
    write_file(data + "\\allow.db", std::string(hex) + " 1 expired\n");
    write_file(data + "\\allow_fleet.db", "");
    allow_reload();
    EXPECT_EQ(verdict(path), 1);
}

TEST(AllowShell, FileAboveTheHashingLimitIsHashedForTheList)
{
    TempDir dir;
    const std::string data = dir.file("data");
    make_dir_path(data.c_str());
    use_data_dir(data);
    allow_reload();
    const std::string path = dir.file("big.exe");
    std::string bytes = suspicious("");
    bytes.resize(134217728 + 4096, 'z');
    write_file(path, bytes);
    EXPECT_EQ(verdict(path), 1); // no list: not hashed, the heuristic stands
    uint8_t d[SHA256_DIGEST_SIZE];
    sha256(bytes.data(), bytes.size(), d);
    bytes.clear();
    bytes.shrink_to_fit();
    std::string why;
    ASSERT_TRUE(allow_local_put(d, 0, "big", &why)) << why;
    EXPECT_EQ(verdict(path), 0);
}
