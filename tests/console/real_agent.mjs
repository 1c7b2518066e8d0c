// The console against a server with a real agent behind it (run by
// tests/e2e/test_console_wine.py, which owns Wine, the agent and the server):
// an operator signs in, queues scan-now for one agent on the Commands page,
// and the page, read again, shows the command done once the agent ran it;
// then the agent's page shows realtime protection on and nothing paused.
//
//   node real_agent.mjs SERVER_URL ACCOUNT AGENT_ID   (password: TG_CONSOLE_PASSWORD)
//
// Exits 0 when the page showed the command done with the scan's result, 1
// otherwise (what the page showed is printed).
import { browser, newPage, signIn } from "./harness.mjs";

const [url, account, agentId] = process.argv.slice(2);
const password = process.env.TG_CONSOLE_PASSWORD || "";
const deadlineMs = Number(process.env.TG_CONSOLE_WAIT_MS || 60000);

function fail(why) {
  console.error("FAIL: " + why);
  process.exitCode = 1;
}

async function settled(page) {
  await page.locator("#page-title").waitFor();
  await page.waitForFunction(() => !document.querySelector(".busy"));
}

// The scan-now rows of the Commands list: [state, result, agent link].
async function scanRows(page) {
  return page.getByRole("region", { name: "Commands" }).locator("tbody tr").evaluateAll(
      (rows) => rows.map((r) => [...r.querySelectorAll("td")])
                    .filter((td) => td.length >= 5 && td[2].textContent === "scan-now")
                    .map((td) => [td[3].textContent, td[4].textContent,
                                  td[1].querySelector("a")?.getAttribute("href") || ""]));
}

async function run() {
  if (!url || !account || !agentId || !password) {
    fail("usage: real_agent.mjs SERVER_URL ACCOUNT AGENT_ID, TG_CONSOLE_PASSWORD set");
    return;
  }
  const b = await browser();
  try {
    const page = await newPage(b);
    page.setDefaultTimeout(20000);
    await signIn(page, { url }, account, password);
    await page.goto(`${url}/#/commands`);
    await settled(page);

    await page.getByLabel("Command", { exact: true }).selectOption("scan-now");
    await page.getByLabel("For").selectOption("agent");
    await page.locator("#cmd-agent").fill(agentId);
    await page.getByRole("button", { name: "Queue command" }).click();
    await page.getByText("scan-now queued for 1 agent.").waitFor();

    // The list is read again until the agent has answered: a heartbeat
    // takes the command, the next one reports its outcome.
    const seen = [];
    const end = Date.now() + deadlineMs;
    let last = null;
    for (;;) {
      await settled(page);
      const rows = await scanRows(page);
      if (rows.length !== 1) {
        fail(`expected one scan-now row, the page shows ${JSON.stringify(rows)}`);
        break;
      }
      last = rows[0];
      if (seen[seen.length - 1] !== last[0]) seen.push(last[0]);
      if (!["pending", "sent", "acknowledged"].includes(last[0]) || Date.now() > end) break;
      await page.waitForTimeout(500);
      await page.reload();
    }
    console.log("states shown: " + seen.join(", "));
    if (last) {
      if (last[0] !== "done") fail(`the command ended ${JSON.stringify(last)}`);
      else if (!/^\d+ files, \d+ threats$/.test(last[1])) fail("result: " + last[1]);
      if (last[2] !== "#/agent/" + encodeURIComponent(agentId)) fail("agent link: " + last[2]);
    }
    // The agent's page: what its heartbeats said of its protection.
    await page.goto(`${url}/#/agent/${encodeURIComponent(agentId)}`);
    await settled(page);
    const facts = await page.locator("dl.facts").evaluate((dl) => {
      const out = {};
      for (const dt of dl.querySelectorAll("dt")) out[dt.textContent] = dt.nextElementSibling?.textContent;
      return out;
    });
    const want = { "Realtime protection": "on", "Paused": "no" };
    for (const [k, v] of Object.entries(want)) {
      if (facts[k] !== v) fail(`agent page: ${k} is ${JSON.stringify(facts[k])}, not ${v}`);
    }
    if (page.faults.length) fail("page faults: " + page.faults.join("; "));
  } finally {
    await b.close();
  }
}

run().catch((e) => fail(e.stack || String(e)));
