-- wrk script: POST /api/heartbeat for the agents listed in the file named by
-- the environment variable TG_AGENTS (one "install_id token" a line), each
-- wrk thread taking its own share of them round-robin, with its counters
-- rising. With TG_RATE (requests per second over all TG_CONNS
-- connections) each connection waits between its requests so that the load
-- is that rate, not as fast as the server answers. done() prints one line for
-- bench/run_server.sh to read.
local agents = {}
local threads = {}

function setup(thread)
    thread:set("index", #threads)
    table.insert(threads, thread)
end

function init(args)
    local path = os.getenv("TG_AGENTS")
    local all = {}
    for line in io.lines(path) do
        local id, token = line:match("^(%S+)%s+(%S+)$")
        if id then
            table.insert(all, {id, token})
        end
    end
    local count = tonumber(os.getenv("TG_WRK_THREADS") or "1")
    for i = 1, #all do
        if (i - 1) % count == index then
            table.insert(agents, all[i])
        end
    end
    seq = 0
    headers = {["Content-Type"] = "application/json"}
end

local rate = tonumber(os.getenv("TG_RATE") or "")
if rate then
    local gap = tonumber(os.getenv("TG_CONNS") or "1") * 1000 / rate
    function delay()
        return math.floor(gap * (0.5 + math.random()))
    end
end

function request()
    seq = seq + 1
    local a = agents[(seq - 1) % #agents + 1]
    local body = string.format('{"install_id":"%s","token":"%s","hostname":"bench-%s",' ..
        '"version":"1.4.4","sigs_version":7,"scanned":%d,"detected":%d,' ..
        '"last_quick":"2026-12-11 08:00","last_full":"2026-12-06 22:00"}',
        a[1], a[2], a[1]:sub(1, 8), 120000 + seq, seq % 3)
    return wrk.format("POST", "/api/heartbeat", headers, body)
end

function done(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d " ..
        "errors=%d non2xx=%d\n", summary.requests, summary.duration,
        latency:percentile(50), latency:percentile(99),
        e.connect + e.read + e.write + e.timeout, e.status))
end
