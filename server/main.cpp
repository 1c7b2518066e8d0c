// tallowguard-server: the fleet server (serve) and its admin command line.
#include "admin.h"
#include "api.h"
#include "console_admin.h"
#include "crypto.h"
#include "serve.h"
#include "store.h"

#include "common/build.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The help text, printed after an unknown option or a missing value, and on its own when --db or
// --listen is absent.
static const char kUsage[] =
    "usage: tallowguard-server --db FILE --listen HOST:PORT [--tls-cert CERT.pem --tls-key "
    "KEY.pem]\n"
    "                          [--threads N] [--max-connections N] [--max-per-address N]\n"
    "                          [--header-timeout SECS] [--body-timeout SECS] "
    "[--idle-timeout SECS]\n"
    "                          [--webhook-interval SECS]   (a webhook is called at most once in "
    "SECS, default 60)\n"
    "                          [--retain-days N]   (detections and bug reports kept N days, "
    "default 180)\n"
    "                          [--enrol-open] [--enrol-rate N]\n"
    "                          [--update-key KEYFILE]   (signs what the console publishes)\n"
    "       tallowguard-server admin --db FILE COMMAND ...   (admin --help for the commands)\n"
    "       tallowguard-server --version\n";

// The whole-number options: name, where it goes, its range.
struct IntOption {
    const char* name;
    // The ServeOptions member that the parsed number is stored in, applied to opt once the option
    // is found.
    int ServeOptions::*field;
    // The inclusive range the value must fall in.
    int lo, hi;
};
static const IntOption kIntOptions[] = {
    {"--threads", &ServeOptions::threads, 1, 4096},
    {"--max-connections", &ServeOptions::max_connections, 1, 1000000},
    {"--max-per-address", &ServeOptions::max_per_address, 1, 1000000},
    {"--header-timeout", &ServeOptions::header_timeout, 1, 3600},
    {"--body-timeout", &ServeOptions::body_timeout, 1, 3600},
    {"--idle-timeout", &ServeOptions::idle_timeout, 1, 3600},
    {"--webhook-interval", &ServeOptions::webhook_interval, 1, 3600},
};

int main(int argc, char** argv)
{
    // admin is recognised only as the first argument and gets the remaining arguments with "admin"
    // as its argv[0]; no server option is parsed then.
    if (argc >= 2 && strcmp(argv[1], "admin") == 0)
        return admin_main(argc - 1, argv + 1);
    ServeOptions opt;
    bool listen = false;
    bool enrol_open = false;
    int enrol_rate = 10;
    std::string update_key;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // The following argument, taken as this option's value whatever it looks like, so "--db
        // --listen" makes "--listen" the database path.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(a, "--version") == 0) {
            // The release of the agent whose protocol code this server links.
            printf("tallowguard-server %s\n", TG_VERSION);
            return 0;
        }
        // The one option without a value, so it is matched before the missing-value check below.
        if (strcmp(a, "--enrol-open") == 0) {
            enrol_open = true;
            continue;
        }
        if (v == nullptr) {
            fprintf(stderr, "tallowguard-server: %s needs a value\n%s", a, kUsage);
            return 1;
        }
        // Skips the value so the loop resumes at the next option.
        i++;
        if (strcmp(a, "--db") == 0) {
            opt.db = v;
        } else if (strcmp(a, "--listen") == 0) {
            if (!parse_listen(v, &opt.host, &opt.port)) {
                fprintf(stderr, "tallowguard-server: --listen takes HOST:PORT, not %s\n", v);
                return 1;
            }
            listen = true;
        } else if (strcmp(a, "--tls-cert") == 0) {
            opt.tls_cert = v;
        } else if (strcmp(a, "--tls-key") == 0) {
            opt.tls_key = v;
        } else if (strcmp(a, "--retain-days") == 0) {
            char* end = nullptr;
            long days = strtol(v, &end, 10);
            // strtol saturates on overflow, so a huge number lands above 36500 and is refused like
            // the rest; an empty value or trailing text is refused too.
            if (*v == '\0' || *end != '\0' || days < 1 || days > 36500) {
                fprintf(stderr, "tallowguard-server: --retain-days takes 1 to 36500\n");
                return 1;
            }
            store_set_retain_days(static_cast<int>(days));
        } else if (strcmp(a, "--update-key") == 0) {
            update_key = v;
        } else if (strcmp(a, "--console-clock-offset") == 0) {
            // For tests (not in the usage): moves the console's clock by
            // this many seconds, so that sessions expire without waiting.
            char* end = nullptr;
            long long n = strtoll(v, &end, 10);
            // The bounds are 100 years of 365 days in seconds either way: 100 × 365 × 86400 =
            // 3153600000.
            if (*v == '\0' || *end != '\0' || n < -3153600000LL || n > 3153600000LL) {
                fprintf(stderr, "tallowguard-server: --console-clock-offset takes seconds\n");
                return 1;
            }
            opt.console_clock_offset = n;
        } else if (strcmp(a, "--enrol-rate") == 0) {
            char* end = nullptr;
            long n = strtol(v, &end, 10);
            // end == v catches an empty value or one with no digits; 0 is accepted here, unlike
            // the table's options.
            if (*end != '\0' || end == v || n < 0 || n > 100000) {
                fprintf(stderr, "tallowguard-server: --enrol-rate takes 0 to 100000\n");
                return 1;
            }
            enrol_rate = static_cast<int>(n);
        } else {
            const IntOption* o = nullptr;
            // Finds the table entry of this exact name; an option matched by no branch and absent
            // from the table is refused.
            for (const IntOption& c : kIntOptions) {
                if (strcmp(a, c.name) == 0)
                    o = &c;
            }
            if (o == nullptr) {
                fprintf(stderr, "tallowguard-server: unknown option %s\n%s", a, kUsage);
                return 1;
            }
            char* end = nullptr;
            long n = strtol(v, &end, 10);
            // For example --threads 0 or --threads 5000 is refused with "takes 1 to 4096".
            if (*v == '\0' || *end != '\0' || n < o->lo || n > o->hi) {
                fprintf(stderr, "tallowguard-server: %s takes %d to %d\n", a, o->lo, o->hi);
                return 1;
            }
            opt.*(o->field) = static_cast<int>(n);
        }
    }
    // Checked after the loop, so --db and --listen may come in any order.
    if (opt.db.empty() || !listen) {
        fprintf(stderr, "%s", kUsage);
        return 1;
    }
    // Both TLS files or neither; with neither the server speaks plain HTTP.
    if (opt.tls_cert.empty() != opt.tls_key.empty()) {
        fprintf(stderr, "tallowguard-server: --tls-cert and --tls-key go together\n");
        return 1;
    }
    // The key is read (and any pass-phrase asked) before serving.
    std::string err, pub;
    // The holder frees the loaded key on every return from main; with no --update-key it holds
    // nullptr.
    EcKeyHolder key(update_key.empty() ? nullptr : ec_key_load(update_key.c_str(), &pub, &err));
    if (!update_key.empty() && key.get() == nullptr) {
        fprintf(stderr, "tallowguard-server: %s\n", err.c_str());
        return 1;
    }
    // Hands the console the key, or nullptr when none was given.
    console_set_update_key(key.get());
    api_set_enrolment(enrol_open, enrol_rate);
    if (enrol_open)
        fprintf(stderr, "tallowguard-server: enrolment is OPEN (--enrol-open): any agent that "
                        "reaches this server can register, without a secret or a rate limit\n");
    else
        fprintf(stderr, "tallowguard-server: enrolment needs a secret (admin enrol-secret create)"
                        "\n");
    // Everything above only configures; the exit code is serve_main's.
    return serve_main(opt);
}
