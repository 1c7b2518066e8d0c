// The update manifest reader: any bytes must parse within bounds (every
// field terminated inside its buffer), a parsed manifest written back and
// read again must give the same fields, and the update plan of any manifest
// must keep to its rules (nothing acted on unless trusted; a fetch only with
// a valid digest).
#include "cloud/manifest.h"
#include "cloud/update.h"
#include "common/build.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static void check_terminated(const char* field, size_t size)
{
    if (memchr(field, 0, size) == nullptr)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    Manifest m;
    if (!manifest_parse(text, size, &m))
        return 0;
    check_terminated(m.version, sizeof m.version);
    check_terminated(m.exe_url, sizeof m.exe_url);
    check_terminated(m.exe_sha256, sizeof m.exe_sha256);
    check_terminated(m.sigs_url, sizeof m.sigs_url);
    check_terminated(m.sigs_sha256, sizeof m.sigs_sha256);
    check_terminated(m.expires, sizeof m.expires);
    check_terminated(m.signature, sizeof m.signature);

    // A field cut at its limit may end inside a UTF-8 sequence, which the
    // strict reader then refuses; whatever reads back must be the same.
    std::string back = manifest_to_json(m);
    Manifest again;
    if (manifest_parse(back.data(), back.size(), &again) && memcmp(&m, &again, sizeof m) != 0)
        abort();
    manifest_canonical_text(m);

    const UpdateKey keys[] = {UpdateKey::None, UpdateKey::Valid, UpdateKey::Bad};
    for (UpdateKey k : keys) {
        for (int verified = 0; verified < 2; verified++) {
            UpdateFacts f = {k, verified != 0, 1800000000LL, 5, TG_VERSION};
            UpdatePlan p = update_plan(m, f);
            bool trusted =
                p.trust == ManifestTrust::Unchecked || p.trust == ManifestTrust::Verified;
            if (!trusted && (p.sigs != SigsStep::None || p.program != ProgramStep::None))
                abort();
            if (p.sigs == SigsStep::Fetch && !digest_text_valid(m.sigs_sha256))
                abort();
            if (p.program == ProgramStep::Fetch && !digest_text_valid(m.exe_sha256))
                abort();
            if (k == UpdateKey::Valid && !verified && p.trust == ManifestTrust::Verified)
                abort();
        }
    }
    return 0;
}
