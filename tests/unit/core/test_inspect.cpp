/*
 * Checks file inspection: taking a path's extension, the extension lists, and the verdict. The
 * cases fix the verdict's order: the EICAR text first, then a signature when the file was small
 * enough to hash, then the name and content heuristics. inspect_verdict and inspect_verdict_rule
 * take a path, the file's first bytes, its full size and an optional signature name, and fill a
 * threat name; the second also fills a rule naming what fired. Samples are built at run time by
 * the helpers in the anonymous namespace.
 */
#include "detect/inspect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Samples that other scanners flag are never stored as such: the EICAR text
// is assembled from two halves, and the keyword samples from the detector's
// own tables.
namespace {

// The result is 34 bytes long, the length the EICAR position cases count with.
std::string eicar_text()
{
    return std::string("EICAR-STANDARD-") + "ANTIVIRUS-TEST-FILE";
}

// Given a length, since a "\0" literal read as a C string would make an empty string.
const std::string kNul("\0", 1);

// Each of the first n entries of api_keywords gets two NULs before it, and one NUL closes the
// string, so every name stands between NULs. n must not exceed the table's size.
std::string api_words(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += kNul + kNul + api_keywords[i];
    return s + kNul;
}

std::string script_word(int i)
{
    return script_keywords[i];
}

// Indexes into script_keywords. The rule test expects kEnc's word listed before kPowershell's,
// since 2 comes before 12 in the table.
const int kPowershell = 12;
const int kEnc = 2;
const int kBypass = 11;
const int kMshta = 15;

std::string mz(const std::string& rest)
{
    return "MZ" + rest;
}

// Pads on the right up to n bytes and never shortens.
std::string pad(const std::string& s, size_t n, char c = ' ')
{
    std::string out = s;
    if (out.size() < n)
        out.append(n - out.size(), c);
    return out;
}

struct Verdict {
    int result;
    std::string threat;
};

// The threat buffer starts full of 'x', so a result left unwritten or unterminated shows in the
// comparison.
Verdict verdict(const char* path, const std::string& head, uint64_t size, const char* sig = nullptr)
{
    char threat[TG_THREAT_SIZE];
    memset(threat, 'x', sizeof(threat));
    int r = inspect_verdict(path, reinterpret_cast<const unsigned char*>(head.data()), head.size(),
                            size, sig, threat, sizeof(threat));
    return {r, threat};
}

const uint64_t kMiB = 1048576;

} // namespace

// The extension is the text after the last dot of the last path component, with either slash
// counting. It is lower-cased and cut to fit the buffer. A name whose only dot leads it, or that
// ends in a dot, has none.
TEST(Inspect, FileExt)
{
    struct Case {
        const char* path;
        const char* want;
    };
    const std::string long_ext = "x." + std::string(70, 'E');
    const Case cases[] = {
        {"C:\\a\\b.TXT", "txt"},
        {"C:\\a.b\\c", ""},
        {"C:\\a\\.bashrc", ""},
        {"C:\\a\\.hidden.Ps1", "ps1"},
        {"a.", ""},
        {"a..b", "b"},
        {"C:/dir/setup.Exe", "exe"},
        {"C:\\dir/x.7Z", "7z"},
        {"noext", ""},
        {"", ""},
        {"\\", ""},
        {long_ext.c_str(), "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
    };
    for (const Case& c : cases) {
        char out[TG_EXT_SIZE];
        memset(out, 'z', sizeof(out));
        file_ext(c.path, out);
        EXPECT_STREQ(out, c.want) << c.path;
    }
    char out[TG_EXT_SIZE] = "zz";
    file_ext(nullptr, out);
    EXPECT_STREQ(out, "");

    // As Windows runs the file: trailing dots and spaces left out first.
    const Case as_run[] = {
        {"C:\\a\\evil.EXE.", "exe"},
        {"C:\\a\\evil.exe ", "exe"},
        {"evil.exe. . ", "exe"},
        {"C:\\a.b\\c.", ""},
        {"...", ""},
        {"C:\\a\\b.txt", "txt"},
    };
    for (const Case& c : as_run) {
        file_ext_as_run(c.path, out);
        EXPECT_STREQ(out, c.want) << c.path;
    }
    file_ext_as_run(nullptr, out);
    EXPECT_STREQ(out, "");
}

TEST(Inspect, ExtensionLists)
{
    EXPECT_TRUE(ext_in_list("exe", executable_exts));
    EXPECT_TRUE(ext_in_list("gadget", executable_exts));
    EXPECT_TRUE(ext_in_list("js", script_exts));
    EXPECT_TRUE(ext_in_list("7z", document_exts));
    EXPECT_TRUE(ext_in_list("cpl", native_exts));
    // Whole entries only, and the empty extension is in no list.
    EXPECT_FALSE(ext_in_list("ex", executable_exts));
    EXPECT_FALSE(ext_in_list("xe", executable_exts));
    EXPECT_FALSE(ext_in_list("jse2", script_exts));
    EXPECT_FALSE(ext_in_list("msi", native_exts));
    EXPECT_FALSE(ext_in_list("jar", script_exts));
    for (const char* list : {executable_exts, document_exts, native_exts, script_exts})
        EXPECT_FALSE(ext_in_list("", list));
}

// Further traces: a double extension needs a document extension inside an executable one, so
// a.pdf.txt is judged by its MZ instead. Two API names stay clean where three are flagged, and the
// same script word twice counts once.
TEST(Inspect, Verdicts)
{
    struct Case {
        const char* name;
        const char* path;
        std::string head;
        uint64_t size;
        const char* sig;
        int want;
        const char* threat;
    };
    // MZ and 62 NULs, 64 bytes, matching the size given with it.
    const std::string plain_mz = mz(pad("", 62, '\0'));
    const std::string pe3 = mz(pad("", 200, '\0') + api_words(3));
    const std::string text3 = pad("", 40) + api_words(3);
    const std::string ps_twice =
        script_word(kPowershell) + " -NoProfile " + script_word(kPowershell) + "\r\n";
    const std::string ps_enc = script_word(kPowershell) + " " + script_word(kEnc) + "ZQBjAGgAbwA=";
    // The same two script words, padded to 15 and 16 bytes; only the 16-byte file is flagged.
    const std::string two15 = pad(script_word(kMshta) + " " + script_word(kBypass), 15, 'x');
    const std::string two16 = pad(script_word(kMshta) + " " + script_word(kBypass), 16, 'x');
    const uint64_t big = 200 * kMiB;
    // The EICAR text is 34 bytes. After 4061 spaces it ends at byte 4095 and is found; after 4062
    // it ends at byte 4096 and is not, so it must lie within the first 4095 bytes. A NUL before it
    // hides it and leaves the signature to decide.
    const Case cases[] = {
        // Double extension: by name alone, before the contents are looked at.
        {"double extension", "C:\\d\\report.pdf.exe", plain_mz, 64, nullptr, 1,
         "HEUR:DoubleExtension"},
        {"upper-case double extension", "C:\\d\\a.PDF.EXE", "hello", 5, nullptr, 1,
         "HEUR:DoubleExtension"},
        {"forward slashes", "C:/d/invoice.docx.scr", "hello", 5, nullptr, 1,
         "HEUR:DoubleExtension"},
        {"leading dot is no inner name", "C:\\d\\.pdf.exe", plain_mz, 64, nullptr, 0, ""},
        {"single extension", "C:\\d\\report.exe", plain_mz, 64, nullptr, 0, ""},
        {"dot in the folder only", "C:\\my.pdf\\setup.exe", plain_mz, 64, nullptr, 0, ""},
        {"inner extension not a document", "C:\\d\\setup.x86.exe", plain_mz, 64, nullptr, 0, ""},
        {"document over a non-executable", "C:\\d\\a.pdf.txt", plain_mz, 64, nullptr, 1,
         "HEUR:DisguisedExecutable"},
        // Disguised executable: MZ without an executable extension.
        {"MZ without extension", "C:\\d\\payload", plain_mz, 64, nullptr, 1,
         "HEUR:DisguisedExecutable"},
        {"MZ as txt", "C:\\d\\notes.txt", plain_mz, 64, nullptr, 1, "HEUR:DisguisedExecutable"},
        {"MZ alone", "C:\\d\\notes.txt", "MZ", 2, nullptr, 1, "HEUR:DisguisedExecutable"},
        {"M alone", "C:\\d\\notes.txt", "M", 1, nullptr, 0, ""},
        {"MZ as exe", "C:\\d\\tool.exe", plain_mz, 64, nullptr, 0, ""},
        {"MZ as msi", "C:\\d\\setup.msi", plain_mz, 64, nullptr, 0, ""},
        {"MZ as lnk", "C:\\d\\app.lnk", plain_mz, 64, nullptr, 0, ""},
        {"mz lower case is not MZ", "C:\\d\\notes.txt", "mz" + text3, 64, nullptr, 0, ""},
        // Keyword heuristics.
        {"API names after NUL bytes", "C:\\d\\tool.exe", pe3, 300, nullptr, 1,
         "HEUR:Suspicious.API(3)"},
        {"two API names", "C:\\d\\tool.exe", mz(pad("", 100, '\0') + api_words(2)), 300, nullptr, 0,
         ""},
        {"exe without MZ still counted", "C:\\d\\tool.exe", text3, 300, nullptr, 1,
         "HEUR:Suspicious.API(3)"},
        {"dll without MZ counted", "C:\\d\\lib.dll", text3, 300, nullptr, 1,
         "HEUR:Suspicious.API(3)"},
        {"txt without MZ is clean", "C:\\d\\notes.txt", text3, 300, nullptr, 0, ""},
        {"js is not native", "C:\\d\\a.js", text3, 300, nullptr, 0, ""},
        {"MZ bat gets the API count", "C:\\d\\run.bat", pe3, 300, nullptr, 1,
         "HEUR:Suspicious.API(3)"},
        {"ps1 with one word twice", "C:\\d\\a.ps1", ps_twice, 64, nullptr, 0, ""},
        {"ps1 with two words", "C:\\d\\a.ps1", ps_enc, 64, nullptr, 1, "HEUR:Suspicious.Script(2)"},
        {"script words in an exe", "C:\\d\\a.exe", ps_enc, 64, nullptr, 0, ""},
        {"15-byte bat", "C:\\d\\a.bat", two15, 15, nullptr, 0, ""},
        {"16-byte bat", "C:\\d\\a.bat", two16, 16, nullptr, 1, "HEUR:Suspicious.Script(2)"},
        {"empty exe", "C:\\d\\a.exe", "", 0, nullptr, 0, ""},
        // Signatures: second, and only for files that were hashable.
        {"signature", "C:\\d\\a.txt", "plain text here", 15, "Trojan.X", 1, "Trojan.X"},
        {"signature before double extension", "C:\\d\\a.pdf.exe", "x", 1, "Worm.Y", 1, "Worm.Y"},
        {"signature at 128 MiB", "C:\\d\\a.bin", "x", 128 * kMiB, "Big.Z", 1, "Big.Z"},
        {"no signature above 128 MiB", "C:\\d\\a.bin", "x", 128 * kMiB + 1, "Big.Z", 0, ""},
        {"200 MiB: heuristics still run", "C:\\d\\big.exe", pe3, big, "Big.Z", 1,
         "HEUR:Suspicious.API(3)"},
        // EICAR: first, whatever the name, the size or the signature.
        {"EICAR", "C:\\d\\a.pdf.exe", "X5O " + eicar_text() + "!$H+H*", 70, "Sig.A", 1,
         "EICAR-Test-File"},
        {"EICAR in a huge file", "C:\\d\\a.dat", eicar_text(), big, nullptr, 1, "EICAR-Test-File"},
        {"EICAR at 4000", "C:\\d\\a.txt", pad("", 4000) + eicar_text(), 5000, nullptr, 1,
         "EICAR-Test-File"},
        {"EICAR ending at 4095", "C:\\d\\a.txt", pad("", 4095 - 34) + eicar_text(), 5000, nullptr,
         1, "EICAR-Test-File"},
        {"EICAR ending at 4096", "C:\\d\\a.txt", pad("", 4096 - 34) + eicar_text(), 5000, nullptr,
         0, ""},
        {"EICAR at 4095", "C:\\d\\a.txt", pad("", 4095) + eicar_text(), 5000, nullptr, 0, ""},
        {"EICAR after a NUL", "C:\\d\\a.txt", "ab" + kNul + eicar_text(), 50, nullptr, 0, ""},
        {"EICAR after a NUL, signed", "C:\\d\\a.txt", "ab" + kNul + eicar_text(), 50, "Sig.B", 1,
         "Sig.B"},
    };
    for (const Case& c : cases) {
        Verdict v = verdict(c.path, c.head, c.size, c.sig);
        EXPECT_EQ(v.result, c.want) << c.name;
        EXPECT_EQ(v.threat, c.threat) << c.name;
    }
}

// What fired, beside the threat name.
TEST(Inspect, RuleNamesWhatFired)
{
    struct Case {
        const char* name;
        const char* path;
        std::string head;
        uint64_t size;
        const char* sig;
        uint32_t line;
        std::string threat;
        std::string rule;
    };
    const std::string plain_mz = mz(pad("", 62, '\0'));
    // The keywords in the data in reverse order: the rule lists them in
    // the table's order.
    const std::string pe3 = mz(pad("", 200, '\0') + kNul + api_keywords[2] + kNul +
                               api_keywords[0] + kNul + api_keywords[1] + kNul);
    const std::string ps_enc = script_word(kPowershell) + " " + script_word(kEnc) + "ZQBjAGgAbwA=";
    const std::string api3 = std::string("keywords: ") + api_keywords[0] + ", " + api_keywords[1] +
                             ", " + api_keywords[2];
    const std::string scr2 =
        std::string("keywords: ") + script_keywords[kEnc] + ", " + script_keywords[kPowershell];
    const Case cases[] = {
        {"EICAR string before a signature", "C:\\e.com", eicar_text(), 68, "Listed", 4,
         "EICAR-Test-File", "EICAR test string"},
        {"signature line", "C:\\a.bin", "data", 4, "Win.Trojan.X", 7, "Win.Trojan.X",
         "signatures.db line 7"},
        {"signature of no line", "C:\\a.bin", "data", 4, "EICAR-Test-File", 0, "EICAR-Test-File",
         "built-in"},
        {"a signature on a file too large to hash is passed over", "C:\\a.bin", "data", 200 * kMiB,
         "Win.Trojan.X", 7, "", ""},
        {"double extension", "C:\\d\\report.pdf.exe", plain_mz, 64, nullptr, 0,
         "HEUR:DoubleExtension", "extensions: pdf.exe"},
        {"double extension, lower-cased", "C:\\d\\a.PDF.EXE", "hello", 5, nullptr, 0,
         "HEUR:DoubleExtension", "extensions: pdf.exe"},
        {"disguised executable", "C:\\a.txt", plain_mz, 64, nullptr, 0, "HEUR:DisguisedExecutable",
         "MZ header, extension txt"},
        {"disguised executable without extension", "C:\\d.x\\noext", plain_mz, 64, nullptr, 0,
         "HEUR:DisguisedExecutable", "MZ header, no extension"},
        {"a hostile extension is made printable", "C:\\a.t\x01|\x9b", plain_mz, 64, nullptr, 0,
         "HEUR:DisguisedExecutable", "MZ header, extension t???"},
        {"API keywords in table order", "C:\\a.dll", pe3, pe3.size(), nullptr, 0,
         "HEUR:Suspicious.API(3)", api3},
        {"script keywords", "C:\\a.ps1", ps_enc, ps_enc.size(), nullptr, 0,
         "HEUR:Suspicious.Script(2)", scr2},
        {"clean", "C:\\a.exe", pad("hello", 100), 100, nullptr, 0, "", ""},
    };
    for (const Case& c : cases) {
        char threat[TG_THREAT_SIZE];
        char rule[TG_RULE_SIZE];
        memset(rule, 'x', sizeof(rule));
        const int r = inspect_verdict_rule(
            c.path, reinterpret_cast<const unsigned char*>(c.head.data()), c.head.size(), c.size,
            c.sig, c.line, threat, sizeof(threat), rule, sizeof(rule));
        EXPECT_EQ(r, c.threat.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(std::string(threat), c.threat) << c.name;
        EXPECT_EQ(std::string(rule), c.rule) << c.name;
    }

    // Every API keyword: the rule is cut to 255 bytes, and to a smaller
    // buffer.
    const std::string all = mz(pad("", 200, '\0') + api_words(20));
    char threat[TG_THREAT_SIZE];
    char rule[TG_RULE_SIZE + 40];
    ASSERT_EQ(inspect_verdict_rule("C:\\a.exe", reinterpret_cast<const unsigned char*>(all.data()),
                                   all.size(), all.size(), nullptr, 0, threat, sizeof(threat), rule,
                                   sizeof(rule)),
              1);
    EXPECT_STREQ(threat, "HEUR:Suspicious.API(20)");
    EXPECT_EQ(strlen(rule), TG_RULE_SIZE - 1);
    // rfind at position 0 checks that the cut rule still begins with the first three keywords.
    EXPECT_EQ(std::string(rule).rfind(api3, 0), 0u);
    char small[12];
    inspect_verdict_rule("C:\\a.exe", reinterpret_cast<const unsigned char*>(all.data()),
                         all.size(), all.size(), nullptr, 0, threat, sizeof(threat), small,
                         sizeof(small));
    // "keywords: " is 10 bytes, so the 12-byte buffer holds it, the first letter of the first
    // keyword, and the terminator.
    EXPECT_EQ(std::string(small), (std::string("keywords: ") + api_keywords[0]).substr(0, 11));
}

// The head given is longer than TG_INSPECT_HEAD_BYTES, but keywords are counted only within that
// many bytes. The names start 40 bytes before the limit, and the third ends past it. Cutting to
// 200 bytes below the limit and appending the names again finds all three.
TEST(Inspect, KeywordsOnlyInTheFirstTwoMiB)
{
    std::string head = mz(std::string(TG_INSPECT_HEAD_BYTES - 2 - 40, '\0'));
    head += api_words(3);
    ASSERT_GT(head.size(), TG_INSPECT_HEAD_BYTES);
    // The third name lies past the 2 MiB mark: two remain.
    EXPECT_EQ(verdict("C:\\a.exe", head, head.size()).result, 0);
    head.resize(TG_INSPECT_HEAD_BYTES - 200);
    head += api_words(3);
    EXPECT_EQ(verdict("C:\\a.exe", head, head.size()).threat, "HEUR:Suspicious.API(3)");
}

// The EICAR text decides without a hash. Any other head needs one while the size is at most
// TG_HASH_MAX_FILE_SIZE, an empty null head included.
TEST(Inspect, HashOnlyWhenItCanDecide)
{
    const std::string e = eicar_text();
    const auto* eh = reinterpret_cast<const unsigned char*>(e.data());
    const unsigned char plain[] = "MZ plain";
    EXPECT_FALSE(inspect_needs_hash(eh, e.size(), 100));
    EXPECT_TRUE(inspect_needs_hash(plain, sizeof(plain), 100));
    EXPECT_TRUE(inspect_needs_hash(plain, sizeof(plain), TG_HASH_MAX_FILE_SIZE));
    EXPECT_FALSE(inspect_needs_hash(plain, sizeof(plain), TG_HASH_MAX_FILE_SIZE + 1));
    EXPECT_TRUE(inspect_needs_hash(nullptr, 0, 0));
}

// An 8-byte buffer keeps the first 7 characters of HEUR:DisguisedExecutable, and a 1-byte buffer
// only the terminator. The verdict is still returned in both cases, and a clean verdict empties
// the buffer.
TEST(Inspect, ThreatBufferIsEmptiedAndCut)
{
    const std::string head = mz("");
    char small[8];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(inspect_verdict("C:\\a.txt", reinterpret_cast<const unsigned char*>(head.data()),
                              head.size(), 2, nullptr, small, sizeof(small)),
              1);
    EXPECT_STREQ(small, "HEUR:Di");

    char one[1] = {'x'};
    EXPECT_EQ(inspect_verdict("C:\\a.txt", reinterpret_cast<const unsigned char*>(head.data()),
                              head.size(), 2, nullptr, one, sizeof(one)),
              1);
    EXPECT_EQ(one[0], '\0');

    char clean[16];
    memset(clean, 'x', sizeof(clean));
    EXPECT_EQ(inspect_verdict("C:\\a.exe", nullptr, 0, 0, nullptr, clean, sizeof(clean)), 0);
    EXPECT_STREQ(clean, "");
    // A null path has no extension; a null threat buffer is allowed.
    EXPECT_EQ(inspect_verdict(nullptr, reinterpret_cast<const unsigned char*>(head.data()),
                              head.size(), 2, nullptr, nullptr, 0),
              1);
}
