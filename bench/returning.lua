-- wrk script: a whole fleet coming back at once, each agent once, on a
-- connection of its own (Connection: close), as agents do after an outage.
--   TG_PHASE=register  TG_COUNT agents register; wrk thread i writes its
--                      agents' "install_id token" lines to TG_OUT.i
--   TG_PHASE=heartbeat each agent listed in TG_AGENTS (such lines) sends one
--                      heartbeat
-- Each wrk thread takes its own share and, once every one of it has been
-- answered (200) or refused (any other status), writes the time (ns since
-- the epoch) to TG_DONE.i and stops; wrk itself runs until -d or SIGINT,
-- which bench/run_scale.sh sends when every thread is done. done() prints
-- one line: the agents answered, refused, and wrk's socket errors. A
-- request lost to a socket error is not sent again (wrk cannot tell which
-- it was): a thread whose share is all sent and that has had no answer for
-- 5 s is done too, its lost ones unanswered.
local threads = {}

function setup(thread)
    thread:set("index", #threads)
    table.insert(threads, thread)
end

function init(args)
    local count = tonumber(os.getenv("TG_WRK_THREADS") or "1")
    phase = os.getenv("TG_PHASE")
    agents = {}
    if phase == "register" then
        local total = tonumber(os.getenv("TG_COUNT"))
        for i = 1, total do
            if (i - 1) % count == index then
                table.insert(agents, i)
            end
        end
        out = assert(io.open(os.getenv("TG_OUT") .. "." .. index, "w"))
    else
        local i = 0
        for line in io.lines(os.getenv("TG_AGENTS")) do
            local id, token = line:match("^(%S+)%s+(%S+)$")
            if id then
                if i % count == index then
                    table.insert(agents, {id, token})
                end
                i = i + 1
            end
        end
    end
    share = #agents
    sent, ok, refused = 0, 0, 0
    last = os.time()
    -- wrk runs the first thread's request() once before it starts, to see
    -- whether it changes: that call gets a filler, not an agent.
    verify = index == 0
    headers = {["Content-Type"] = "application/json", ["Connection"] = "close"}
end

local function finish()
    if out then
        out:close()
        out = nil
    end
    local clock = io.popen("date +%s%N")
    local now = clock:read("*l")
    clock:close()
    local f = assert(io.open(os.getenv("TG_DONE") .. "." .. index, "w"))
    f:write(now, "\n")
    f:close()
    wrk.thread:stop()
end

-- Once its share is all sent, a connection waits for the others' answers
-- asking /healthz once a second.
function delay()
    return (sent >= share and not verify) and 1000 or 0
end

function request()
    if verify then
        verify = false
        return wrk.format("GET", "/healthz", {["Connection"] = "close"})
    end
    sent = sent + 1
    local a = agents[sent]
    if a == nil then
        if os.time() - last > 5 and not finished then
            finished = true
            finish()
        end
        return wrk.format("GET", "/healthz", {["Connection"] = "close"})
    end
    if phase == "register" then
        return wrk.format("POST", "/api/register", headers,
            string.format('{"hostname":"back-%06d","version":"1.4.4"}', a))
    end
    return wrk.format("POST", "/api/heartbeat", headers, string.format(
        '{"install_id":"%s","token":"%s","hostname":"back-%s","version":"1.4.4",' ..
        '"sigs_version":7,"scanned":1,"detected":0,"last_quick":"2026-12-11 08:00",' ..
        '"last_full":"2026-12-06 22:00","acked":[]}', a[1], a[2], a[1]:sub(1, 8)))
end

function response(status, headers, body)
    if body == '{"ok":true}' then
        return -- a /healthz answer
    end
    last = os.time()
    if status == 200 then
        ok = ok + 1
        if phase == "register" then
            local id = body:match('"install_id"%s*:%s*"([^"]+)"')
            local token = body:match('"token"%s*:%s*"([^"]+)"')
            out:write(id, " ", token, "\n")
        end
    else
        refused = refused + 1
    end
    if ok + refused >= share and not finished then
        finished = true
        finish()
    end
end

function done(summary, latency, requests)
    local ok, refused, want = 0, 0, 0
    for _, t in ipairs(threads) do
        ok = ok + t:get("ok")
        refused = refused + t:get("refused")
        want = want + t:get("share")
    end
    local e = summary.errors
    io.write(string.format("RESULT agents=%d answered=%d refused=%d errors=%d p99_us=%d\n",
        want, ok, refused, e.connect + e.read + e.write + e.timeout, latency:percentile(99)))
end
