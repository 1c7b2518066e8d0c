/*
 * Decides a file's verdict from its name, its first bytes and an optional signature match, doing
 * no file I/O itself. ext_of underlies file_ext, file_ext_as_run and inner_ext, whose results
 * ext_in_list tests against the '|'-delimited lists. inspect_has_eicar feeds both
 * inspect_needs_hash and the first check of inspect_verdict_rule. That function runs its checks in
 * a fixed order and hands every threat to found, which fills the caller's buffers. inspect_verdict
 * is the same call without the rule text.
 */
#include "detect/inspect.h"

#include "common/text.h"
#include "detect/pe.h"

#include <cstring>
#include <string>

// Each list starts and ends with '|', so every entry, the first and last included, sits between
// two bars as ext_in_list requires.
const char executable_exts[] =
    "|exe|dll|scr|com|pif|cpl|msi|bat|cmd|ps1|vbs|vbe|js|jse|wsf|wsh|jar|hta|lnk|gadget|";
const char document_exts[] =
    "|pdf|doc|docx|xls|xlsx|ppt|pptx|txt|rtf|csv|jpg|jpeg|png|gif|bmp|zip|rar|7z|mp3|mp4|avi|mkv|";
const char native_exts[] = "|exe|dll|scr|com|pif|cpl|";
const char script_exts[] = "|bat|cmd|ps1|vbs|vbe|js|jse|wsf|wsh|hta|";

static const char kEicarText[] = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";

// Extension of the component that ends at `end` and starts after the last
// '\\' or '/' before it.
static void ext_of(const char* begin, const char* end, char* out)
{
    out[0] = '\0';
    const char* comp = begin;
    for (const char* p = begin; p < end; p++)
        if (*p == '\\' || *p == '/')
            comp = p + 1;
    const char* dot = nullptr;
    for (const char* p = comp; p < end; p++)
        if (*p == '.')
            dot = p;
    // A name with no dot, or whose only dot leads the component (".profile"), has no extension.
    if (dot == nullptr || dot == comp)
        return;
    size_t n = 0;
    // A longer extension is cut rather than rejected, and the TG_EXT_MAX_CHARS-character prefix is
    // what the lists are matched against.
    for (const char* p = dot + 1; p < end && n < TG_EXT_MAX_CHARS; p++)
        out[n++] = static_cast<char>(ascii_lower(static_cast<unsigned char>(*p)));
    out[n] = '\0';
}

void file_ext(const char* path, char* out)
{
    if (path == nullptr) {
        out[0] = '\0';
        return;
    }
    ext_of(path, path + strlen(path), out);
}

void file_ext_as_run(const char* path, char* out)
{
    if (path == nullptr) {
        out[0] = '\0';
        return;
    }
    const char* end = path + strlen(path);
    // Steps back over trailing dots and spaces: for "evil.exe. " the end lands after "exe". A path
    // made only of dots and spaces leaves end at path and gives "".
    while (end > path && (end[-1] == '.' || end[-1] == ' '))
        end--;
    ext_of(path, end, out);
}

bool ext_in_list(const char* ext, const char* list)
{
    const size_t n = strlen(ext);
    if (n == 0)
        return false;
    // Each '|' starts a candidate, and the loop stops at the closing bar, whose next byte is NUL.
    // Requiring p[1 + n] == '|' keeps "ex" from matching "|exe|".
    for (const char* p = strchr(list, '|'); p != nullptr && p[1] != '\0'; p = strchr(p + 1, '|'))
        if (strncmp(p + 1, ext, n) == 0 && p[1 + n] == '|')
            return true;
    return false;
}

bool inspect_has_eicar(const unsigned char* head, size_t head_len)
{
    if (head == nullptr)
        return false;
    // Only the window is searched, and it stops at the first NUL, so a string placed after a zero
    // byte is not found.
    size_t n = head_len < TG_EICAR_WINDOW_BYTES ? head_len : TG_EICAR_WINDOW_BYTES;
    const void* nul = memchr(head, 0, n);
    if (nul != nullptr)
        n = static_cast<size_t>(static_cast<const unsigned char*>(nul) - head);
    const size_t want = sizeof(kEicarText) - 1;
    // The head[i] == 'E' test rejects most positions before the memcmp. The bound i + want <= n
    // keeps the compare inside the cut window.
    for (size_t i = 0; i + want <= n; i++)
        if (head[i] == 'E' && memcmp(head + i, kEicarText, want) == 0)
            return true;
    return false;
}

bool inspect_needs_hash(const unsigned char* head, size_t head_len, uint64_t file_size)
{
    return file_size <= TG_HASH_MAX_FILE_SIZE && !inspect_has_eicar(head, head_len);
}

// The inner extension of the last '\\'-component of path, cut at its last
// '.' (invoice.pdf.exe -> "pdf"), into inner (TG_EXT_SIZE bytes).
static void inner_ext(const char* path, char* inner)
{
    inner[0] = '\0';
    // Only '\\' separates components here, whereas ext_of also splits on '/'.
    const char* comp = strrchr(path, '\\');
    comp = comp != nullptr ? comp + 1 : path;
    const char* dot = strrchr(comp, '.');
    if (dot == nullptr || dot == comp)
        return;
    // Takes the extension of the text before the last dot: "a.pdf.exe" passes "a.pdf" and gives
    // "pdf", while "report.exe" passes "report" and gives "".
    ext_of(comp, dot, inner);
}

// Where a verdict's threat name and rule text go.
struct VerdictOut {
    char* threat;
    size_t threat_size;
    char* rule;
    size_t rule_size;
};

static int found(const VerdictOut& out, const char* name, const char* rule)
{
    if (out.threat != nullptr)
        bounded_copy(out.threat, name, out.threat_size);
    // The rule text never exceeds TG_RULE_SIZE - 1 characters, whatever rule_size the caller
    // passes.
    if (out.rule != nullptr && out.rule_size > 0) {
        const size_t size = out.rule_size < TG_RULE_SIZE ? out.rule_size : TG_RULE_SIZE;
        bounded_copy(out.rule, rule, size);
        // Where char is signed, bytes of 0x80 and above read as negative, so the < 0x20 test
        // replaces them too.
        for (char* c = out.rule; *c != '\0'; c++)
            if (*c < 0x20 || *c > 0x7e || *c == '|')
                *c = '?';
    }
    return kVerdictThreat;
}

// "keywords: A, B, C": the entries of table marked in matched, as written.
static void keyword_rule(const char* const* table, const unsigned char* matched, char* rule,
                         size_t rule_size)
{
    std::string text = "keywords: ";
    bool first = true;
    for (size_t k = 0; table[k] != nullptr; k++) {
        if (!matched[k])
            continue;
        if (!first)
            text += ", ";
        text += table[k];
        first = false;
        // Stops adding names once the text fills the buffer; bounded_copy then cuts the last name
        // short.
        if (text.size() >= rule_size)
            break;
    }
    bounded_copy(rule, text.c_str(), rule_size);
}

// Entries in the largest keyword table.
static const size_t kMostKeywords = 32;
// Each table's size includes its closing null entry, so the bound covers the terminator as well.
static_assert(sizeof(api_keywords) / sizeof(api_keywords[0]) <= kMostKeywords &&
                  sizeof(script_keywords) / sizeof(script_keywords[0]) <= kMostKeywords,
              "keyword tables fit the matched array");

int inspect_verdict_rule(const char* path, const unsigned char* head, size_t head_len,
                         uint64_t file_size, const char* sig_name, uint32_t sig_line, char* threat,
                         size_t threat_size, char* rule, size_t rule_size)
{
    const VerdictOut out = {threat, threat_size, rule, rule_size};
    if (threat != nullptr && threat_size > 0)
        threat[0] = '\0';
    if (rule != nullptr && rule_size > 0)
        rule[0] = '\0';
    if (head == nullptr)
        head_len = 0;
    if (path == nullptr)
        path = "";

    char text[TG_RULE_SIZE];
    if (inspect_has_eicar(head, head_len))
        return found(out, "EICAR-Test-File", "EICAR test string");
    // A signature match on a file above TG_HASH_MAX_FILE_SIZE is ignored, in line with
    // inspect_needs_hash never hashing such a file.
    if (sig_name != nullptr && file_size <= TG_HASH_MAX_FILE_SIZE) {
        if (sig_line == 0)
            return found(out, sig_name, "built-in");
        bounded_format(text, sizeof(text), "signatures.db line %lu",
                       static_cast<unsigned long>(sig_line));
        return found(out, sig_name, text);
    }

    char ext[TG_EXT_SIZE];
    file_ext(path, ext);
    const bool executable = ext_in_list(ext, executable_exts);
    char inner[TG_EXT_SIZE];
    inner_ext(path, inner);
    // Needs both an executable outer extension and a document inner one: "invoice.pdf.exe" fires,
    // but "setup.exe.exe" does not.
    if (executable && ext_in_list(inner, document_exts)) {
        bounded_format(text, sizeof(text), "extensions: %s.%s", inner, ext);
        return found(out, "HEUR:DoubleExtension", text);
    }

    const bool mz = head_len >= 2 && head[0] == 'M' && head[1] == 'Z';
    if (mz && !executable) {
        if (ext[0] == '\0')
            bounded_copy(text, "MZ header, no extension", sizeof(text));
        else
            bounded_format(text, sizeof(text), "MZ header, extension %s", ext);
        return found(out, "HEUR:DisguisedExecutable", text);
    }
    // Past this point the file has an executable extension, an MZ head, or both.
    if (!mz && !executable)
        return kVerdictClean;

    const size_t n = head_len < TG_INSPECT_HEAD_BYTES ? head_len : TG_INSPECT_HEAD_BYTES;
    if (n < TG_KEYWORD_MIN_HEAD_BYTES)
        return kVerdictClean;

    char name[TG_THREAT_SIZE];
    unsigned char matched[kMostKeywords];
    if (mz || ext_in_list(ext, native_exts)) {
        // Names a PE file exports are names it defines, not names it calls.
        PeRange exports;
        // Exports are skipped only for an MZ head whose export range could be read. Otherwise the
        // range 0, 0 skips nothing.
        const bool skip = mz && pe_export_range(head, n, &exports);
        const int count = count_keywords_which(head, n, api_keywords, skip ? exports.begin : 0,
                                               skip ? exports.end : 0, matched);
        if (count >= 3) {
            bounded_format(name, sizeof(name), "HEUR:Suspicious.API(%d)", count);
            keyword_rule(api_keywords, matched, text, sizeof(text));
            return found(out, name, text);
        }
    }
    // Also reached when the API check found fewer than three keywords, so a script extension on an
    // MZ head goes through both checks.
    if (ext_in_list(ext, script_exts)) {
        const int count = count_keywords_which(head, n, script_keywords, 0, 0, matched);
        if (count >= 2) {
            bounded_format(name, sizeof(name), "HEUR:Suspicious.Script(%d)", count);
            keyword_rule(script_keywords, matched, text, sizeof(text));
            return found(out, name, text);
        }
    }
    return kVerdictClean;
}

int inspect_verdict(const char* path, const unsigned char* head, size_t head_len,
                    uint64_t file_size, const char* sig_name, char* threat, size_t threat_size)
{
    // Passes sig_line 0 and a null rule, so no rule text is written.
    return inspect_verdict_rule(path, head, head_len, file_size, sig_name, 0, threat, threat_size,
                                nullptr, 0);
}

bool verdict_is_heuristic(const char* threat)
{
    static const char kHeuristic[] = "HEUR:";
    // Compares only the first five bytes, so any name beginning "HEUR:" counts as heuristic.
    return threat != nullptr && strncmp(threat, kHeuristic, sizeof(kHeuristic) - 1) == 0;
}
