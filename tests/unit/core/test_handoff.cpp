/*
 * Checks the line protocol that hands a file path to the service for quarantine: the QUARANTINE
 * request and its parser, the answer line for each outcome and its parser, the sentence shown to
 * the user, and a per-connection limit of ten requests in any second. Requests and answers are
 * round-tripped through their own builders and parsers, and each refusal is matched by its reason
 * string.
 */
#include "install/handoff.h"

#include <gtest/gtest.h>

#include <string>

// A request is QUARANTINE, a space, an absolute path with a drive letter, and a newline.
// handoff_request returns an empty string for the relative and over-long paths tested below.
TEST(HandoffRequest, OnlyAnAbsoluteLocalPathIsAskedFor)
{
    std::string path;
    const char* why = nullptr;
    const std::string ok = handoff_request("C:\\Users\\a\\Downloads\\evil.exe");
    EXPECT_EQ(ok, "QUARANTINE C:\\Users\\a\\Downloads\\evil.exe\n");
    ASSERT_TRUE(handoff_parse_request(ok.data(), ok.size(), &path, &why));
    EXPECT_EQ(path, "C:\\Users\\a\\Downloads\\evil.exe");

    struct Case {
        std::string request;
        const char* why;
    } bad[] = {
        {"QUARANTINE evil.exe\n", "not an absolute local path"},
        {"QUARANTINE \\\\server\\share\\x.exe\n", "not an absolute local path"},
        {"QUARANTINE C:\\a\tb\n", "control characters in the path"},
        {std::string("QUARANTINE C:\\a\0b\n", 18), "control characters in the path"},
        {"QUARANTINE C:\\x.exe", "not a quarantine request"}, // no line end
        {"DELETE C:\\x.exe\n", "not a quarantine request"},
        {"QUARANTINE \n", "no path"},
        {"QUARANTINE C:\\" + std::string(1021, 'a') + "\n", "path too long"},
        {"QUARANTINE C:\\" + std::string(2000, 'a') + "\n", "request too long"},
    };
    for (const Case& c : bad) {
        why = nullptr;
        EXPECT_FALSE(handoff_parse_request(c.request.data(), c.request.size(), &path, &why))
            << c.request;
        EXPECT_STREQ(why, c.why) << c.request;
    }
    EXPECT_EQ(handoff_request("evil.exe"), "");
    EXPECT_EQ(handoff_request(("C:\\" + std::string(1021, 'a')).c_str()), "");
}

TEST(HandoffAnswer, EveryOutcomeReadsBackAndLongDetailsAreCut)
{
    const HandoffAnswer answers[] = {
        {HandoffOutcome::Quarantined, 12, "EICAR-Test-File"},
        {HandoffOutcome::Deleted, 0, "EICAR-Test-File"},
        {HandoffOutcome::Kept, 0, "HEUR:DoubleExtension"},
        {HandoffOutcome::Clean, 0, ""},
        {HandoffOutcome::Missing, 0, ""},
        {HandoffOutcome::Denied, 0, ""},
        {HandoffOutcome::Failed, 0, "EICAR-Test-File"},
        {HandoffOutcome::Error, 0, "not a quarantine request"},
    };
    for (const HandoffAnswer& a : answers) {
        const std::string line = handoff_answer(a);
        HandoffAnswer back{HandoffOutcome::Error, -1, "?"};
        ASSERT_TRUE(handoff_parse_answer(line.data(), line.size(), &back)) << line;
        EXPECT_EQ(back.outcome, a.outcome) << line;
        EXPECT_EQ(back.id, a.id) << line;
        EXPECT_EQ(back.detail, a.detail) << line;
    }
    // A 500-byte detail holding a newline is cut so that the answer is exactly kHandoffAnswerMax
    // bytes with its only newline last. FAKE therefore cannot begin a second line.
    const std::string cut =
        handoff_answer({HandoffOutcome::Failed, 0, std::string(500, 'x') + "\nFAKE"});
    EXPECT_EQ(cut.size(), kHandoffAnswerMax);
    EXPECT_EQ(cut.find('\n'), cut.size() - 1);
    // Refused: an id after QUARANTINED that is 0, has a leading zero, has ten digits or is not a
    // number; no line end; MISSING or DENIED followed by words; an unknown word; empty text.
    for (const char* bad :
         {"QUARANTINED 0 x\n", "QUARANTINED 06 x\n", "QUARANTINED 1234567890 x\n",
          "QUARANTINED x y\n", "CLEAN", "MISSING x\n", "DENIED x\n", "MAYBE x\n", ""}) {
        HandoffAnswer a;
        EXPECT_FALSE(handoff_parse_answer(bad, strlen(bad), &a)) << bad;
    }
    EXPECT_EQ(handoff_outcome_text("C:\\d\\e.exe", answers[0]),
              "The service quarantined C:\\d\\e.exe (EICAR-Test-File, id 12).\n");
}

// Times wrap modulo 2^32; the last start makes start + 1000 pass zero. Traced: requests at start
// through start+450 fill the second. At +1000 the first has left the window, at +1049 the one at
// +50 has not, and at +1050 it has.
TEST(HandoffRate, TenRequestsInAnySecondAcrossTheClocksWrap)
{
    for (uint32_t start : {0u, 5000u, 0xffffffffu - 400}) {
        HandoffRate r = {};
        for (uint32_t i = 0; i < 10; i++)
            EXPECT_TRUE(handoff_rate_take(&r, start + i * 50)) << start << " " << i;
        // The eleventh within the second of the first is refused, and a
        // refusal is not counted.
        EXPECT_FALSE(handoff_rate_take(&r, start + 999));
        EXPECT_FALSE(handoff_rate_take(&r, start + 999));
        // A second after the first, one more; a second after the second, one more.
        EXPECT_TRUE(handoff_rate_take(&r, start + 1000));
        EXPECT_FALSE(handoff_rate_take(&r, start + 1049));
        EXPECT_TRUE(handoff_rate_take(&r, start + 1050));
        // A quiet connection gets its full ten again.
        for (uint32_t i = 0; i < 10; i++)
            EXPECT_TRUE(handoff_rate_take(&r, start + 5000 + i)) << start << " " << i;
        EXPECT_FALSE(handoff_rate_take(&r, start + 5010));
    }
}
