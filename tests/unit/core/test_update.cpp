/*
 * Tests update_plan, which takes a manifest and the local facts (key state, whether the signature
 * verified, the clock, the stored signature version, the running version, a version once refused)
 * and returns a trust verdict plus one step for the signature database and one for the program.
 * Each test builds a manifest with manifest(), optionally signs it with sign(), then checks the
 * plan. Without a key the trust is Unchecked and only the parts rules decide the steps. With a key
 * the tests expect Fetch only from a Verified manifest. The last tests cover key and digest text
 * and what the signed digest covers.
 */
#include "cloud/update.h"
#include "common/build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Sixty-four lower-case hex digits, the form digest_text_valid accepts.
const char* const kDigestA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Same length as kDigestA but with upper-case letters, which digest_text_valid refuses, so a plan
// treats it as NoHash.
const char* const kDigestUpper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
// Passed as the clock in every facts(); expiries are compared against it.
const long long kNow = 1800000000; // 2027-01-15
const char* const kFuture = "2027-02-01T00:00:00Z";
const char* const kPast = "2027-01-01T00:00:00Z";

// The memset makes every field not set here empty or zero, so expires and signature stay empty and
// the manifest reads as unsigned until sign() is called; strcpy relies on the arguments fitting
// the fixed arrays.
Manifest manifest(const char* version, long sigs_version, const char* sigs_sha256)
{
    Manifest m;
    memset(&m, 0, sizeof m);
    strcpy(m.version, version);
    strcpy(m.exe_url, "updates/Tallowguard-x.exe");
    strcpy(m.exe_sha256, kDigestA);
    strcpy(m.sigs_url, "updates/signatures-v9.db");
    strcpy(m.sigs_sha256, sigs_sha256);
    m.sigs_version = sigs_version;
    return m;
}

// The 128 'a' characters are well-formed hex text; whether the signature counts as good comes only
// from the verified flag in facts.
void sign(Manifest* m, const char* expires)
{
    strcpy(m->expires, expires);
    std::string sig(128, 'a');
    strcpy(m->signature, sig.c_str());
}

// The empty string means no refused version; stored is the signature version already held, so with
// stored 8 a sigs_version of 9 fetches, while 8 or 7 does nothing.
UpdateFacts facts(UpdateKey key, bool verified, long stored)
{
    return UpdateFacts{key, verified, kNow, stored, TG_VERSION, ""};
}

} // namespace

TEST(UpdatePlan, WithoutAKeyThePartsRulesHoldAndAHashIsRequired)
{
    struct {
        const char* version;
        long sigs_version;
        const char* sigs_sha256;
        const char* sigs_url; // null: as built
        long stored;
        SigsStep sigs;
        ProgramStep program;
    } cases[] = {
        {"1.4.10", 9, kDigestA, nullptr, 8, SigsStep::Fetch, ProgramStep::Fetch},
        {"1.4.4", 8, kDigestA, nullptr, 8, SigsStep::None, ProgramStep::None},
        {"1.4", 7, kDigestA, nullptr, 8, SigsStep::None, ProgramStep::None}, // no step back logged
        {"", 9, "", nullptr, 8, SigsStep::NoHash, ProgramStep::None},        // missing hash
        {"2", 9, kDigestUpper, nullptr, 8, SigsStep::NoHash, ProgramStep::Fetch},
        {"2", 9, "abc", nullptr, 8, SigsStep::NoHash, ProgramStep::Fetch},
        {"2", 9, kDigestA, "", 8, SigsStep::NoUrl, ProgramStep::Fetch},
        {"2", 0, "", nullptr, 1, SigsStep::None, ProgramStep::Fetch}, // sigs_version missing
    };
    for (auto& c : cases) {
        Manifest m = manifest(c.version, c.sigs_version, c.sigs_sha256);
        if (c.sigs_url != nullptr)
            strcpy(m.sigs_url, c.sigs_url);
        // No key and verified false, so the signature and expiry fields are never consulted.
        UpdatePlan p = update_plan(m, facts(UpdateKey::None, false, c.stored));
        EXPECT_EQ(p.trust, ManifestTrust::Unchecked) << c.version;
        EXPECT_EQ(p.sigs, c.sigs) << c.version << " " << c.sigs_version;
        EXPECT_EQ(p.program, c.program) << c.version;
    }
}

TEST(UpdatePlan, ProgramNeedsUrlAndAValidHash)
{
    // sigs_version 0 with stored 1 keeps the signature step out of the way, so only the program
    // step is checked.
    Manifest m = manifest("1.5", 0, "");
    m.exe_url[0] = '\0';
    EXPECT_EQ(update_plan(m, facts(UpdateKey::None, false, 1)).program, ProgramStep::Incomplete);
    m = manifest("1.5", 0, "");
    m.exe_sha256[0] = '\0';
    EXPECT_EQ(update_plan(m, facts(UpdateKey::None, false, 1)).program, ProgramStep::Incomplete);
    // A digest that is present but not valid text gives NoHash, while a missing URL or digest
    // gives Incomplete.
    strcpy(m.exe_sha256, kDigestUpper);
    EXPECT_EQ(update_plan(m, facts(UpdateKey::None, false, 1)).program, ProgramStep::NoHash);
}

// A version whose program turned out to be another version is not fetched
// again; a newer one is.
TEST(UpdatePlan, AVersionRefusedOnceIsNotTakenAgain)
{
    UpdateFacts f = facts(UpdateKey::None, false, 1);
    f.refused_version = "1.5";
    // version_same ignores trailing zero components, so all three spellings match the refused
    // "1.5".
    for (const char* same : {"1.5", "1.5.0", "1.5.0.0"})
        EXPECT_EQ(update_plan(manifest(same, 0, kDigestA), f).program, ProgramStep::Refused)
            << same;
    EXPECT_EQ(update_plan(manifest("1.5.1", 0, kDigestA), f).program, ProgramStep::Fetch);
    f.refused_version = "";
    EXPECT_EQ(update_plan(manifest("1.5", 0, kDigestA), f).program, ProgramStep::Fetch);
    EXPECT_TRUE(version_same("1.4.5", "1.4.5.0"));
    EXPECT_FALSE(version_same("1.4.5", "1.4.4.0"));
}

TEST(UpdatePlan, WithAKeyOnlyASignedUnexpiredManifestIsActedOn)
{
    struct {
        const char* expires; // null: unsigned
        bool signature_hex;
        bool verified;
        ManifestTrust trust;
    } cases[] = {
        {kFuture, true, true, ManifestTrust::Verified},
        {nullptr, false, false, ManifestTrust::Unsigned},
        {kFuture, true, false, ManifestTrust::BadSignature},
        {kFuture, false, true, ManifestTrust::BadSignature}, // not 128 hex digits
        {kPast, true, true, ManifestTrust::Expired},
        {"2027-01-15T08:00:00Z", true, true, ManifestTrust::Expired}, // exactly now
        // Signed, with no expiry or one that is no time: each says so.
        {"", true, true, ManifestTrust::NoExpiry},
        {"tomorrow", true, true, ManifestTrust::BadExpiry},
        {"2099-01-15", true, true, ManifestTrust::BadExpiry},
        {kPast, true, false, ManifestTrust::BadSignature}, // a changed date is a bad signature
    };
    // A null expires leaves the manifest unsigned; signature_hex false replaces the signature with
    // "zz", which is not 128 hex digits.
    for (auto& c : cases) {
        Manifest m = manifest("1.5", 9, kDigestA);
        if (c.expires != nullptr)
            sign(&m, c.expires);
        if (!c.signature_hex && c.expires != nullptr)
            strcpy(m.signature, "zz");
        UpdatePlan p = update_plan(m, facts(UpdateKey::Valid, c.verified, 8));
        EXPECT_EQ(p.trust, c.trust) << (c.expires ? c.expires : "unsigned");
        // Only Verified has empty text, so every refusal carries a message for the user.
        EXPECT_EQ(manifest_trust_text(p.trust)[0] != '\0', c.trust != ManifestTrust::Verified)
            << (c.expires ? c.expires : "unsigned");
        bool acted = c.trust == ManifestTrust::Verified;
        EXPECT_EQ(p.sigs, acted ? SigsStep::Fetch : SigsStep::None);
        EXPECT_EQ(p.program, acted ? ProgramStep::Fetch : ProgramStep::None);
    }
    // Without a key neither the signature nor the expiry is looked at.
    Manifest m = manifest("1.5", 9, kDigestA);
    // Expired, yet without a key still Unchecked.
    sign(&m, kPast);
    EXPECT_EQ(update_plan(m, facts(UpdateKey::None, false, 8)).trust, ManifestTrust::Unchecked);
    // An unusable key refuses everything, even a manifest that looks signed.
    UpdatePlan p = update_plan(m, facts(UpdateKey::Bad, true, 8));
    // BadKey wins even though verified is true.
    EXPECT_EQ(p.trust, ManifestTrust::BadKey);
    EXPECT_EQ(p.sigs, SigsStep::None);
    EXPECT_EQ(p.program, ProgramStep::None);
}

TEST(UpdatePlan, WithAKeyVersionsNeverGoBackwards)
{
    // Both versions lie below the stored ones, so a verified manifest yields Backwards for both
    // parts.
    Manifest m = manifest("1.4.3", 7, kDigestA);
    sign(&m, kFuture);
    UpdatePlan p = update_plan(m, facts(UpdateKey::Valid, true, 8));
    EXPECT_EQ(p.trust, ManifestTrust::Verified);
    EXPECT_EQ(p.sigs, SigsStep::Backwards);
    EXPECT_EQ(p.program, ProgramStep::Backwards);
    // The same version is nothing to do, not a step back.
    m = manifest("1.4.4", 8, kDigestA);
    sign(&m, kFuture);
    p = update_plan(m, facts(UpdateKey::Valid, true, 8));
    EXPECT_EQ(p.sigs, SigsStep::None);
    EXPECT_EQ(p.program, ProgramStep::None);
    // A signed manifest with the hash missing is still refused.
    m = manifest("", 9, "");
    sign(&m, kFuture);
    EXPECT_EQ(update_plan(m, facts(UpdateKey::Valid, true, 8)).sigs, SigsStep::NoHash);
}

TEST(UpdatePlan, KeyTextAndDigestText)
{
    // Receives 64 bytes parsed from 128 hex digits.
    unsigned char k[64];
    EXPECT_EQ(update_key_parse("", k), UpdateKey::None);
    EXPECT_EQ(update_key_parse(nullptr, k), UpdateKey::None);
    // Upper-case hex is accepted for a key, unlike digest text; each "FF" pair gives the byte
    // 0xff.
    EXPECT_EQ(update_key_parse(std::string(128, 'F').c_str(), k), UpdateKey::Valid);
    EXPECT_EQ(k[63], 0xff);
    // 126 digits are too short and a non-hex 'g' fails parsing; both give Bad, while empty or null
    // gives None.
    EXPECT_EQ(update_key_parse(std::string(126, 'a').c_str(), k), UpdateKey::Bad);
    EXPECT_EQ(update_key_parse((std::string(127, 'a') + "g").c_str(), k), UpdateKey::Bad);
    EXPECT_TRUE(digest_text_valid(kDigestA));
    EXPECT_FALSE(digest_text_valid(kDigestUpper));
    EXPECT_FALSE(digest_text_valid((std::string(kDigestA) + "0").c_str()));
    EXPECT_FALSE(digest_text_valid(""));
}

TEST(UpdatePlan, SignedDigestCoversTheCanonicalText)
{
    Manifest m = manifest("1.5", 9, kDigestA);
    sign(&m, kFuture);
    unsigned char a[32], b[32];
    manifest_signed_digest(m, a);
    strcpy(m.exe_url, "http://elsewhere/x.exe"); // not covered: the hash is
    manifest_signed_digest(m, b);
    EXPECT_EQ(memcmp(a, b, 32), 0);
    // The signature version is covered, so changing it changes the digest.
    m.sigs_version = 10;
    manifest_signed_digest(m, b);
    EXPECT_NE(memcmp(a, b, 32), 0);
}
