// What agents send is shown as text: markup stays text, nothing runs, and
// control or reordering characters are made visible.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { browser, newPage, Server, signIn } from "./harness.mjs";

const HOSTILE = [
  // [what the agent sends, what the page shows]
  ["<script>window.__pwned=1</script>", "<script>window.__pwned=1</script>"],
  ["\"><img src=x onerror=\"window.__pwned=2\">", "\"><img src=x onerror=\"window.__pwned=2\">"],
  ["<svg onload=window.__pwned=3>", "<svg onload=window.__pwned=3>"],
  ["bell\u0007esc\u001b[31mred", "bell\\u0007esc\\u001b[31mred"],
  ["abc\u202eexe.txt", "abc\\u202eexe.txt"],
];

let server, b, agents;
before(async () => {
  server = await new Server().start();
  server.addUser("admin");
  agents = [];
  for (const [i, [text]] of HOSTILE.entries()) {
    agents.push(await server.agent({
      hostname: text, version: `1.4.${i}${text.slice(0, 8)}`,
      // The rule too (the server keeps only one printable line of it).
      detections: [{ threat: text, path: "C:\\Users\\" + text, rule: "keywords: " + text,
                     sha256: String(i).repeat(64) }] }));
  }
  const bug = await server.call("POST", "/api/bug-report", {
    install_id: agents[0].id, token: agents[0].token, platform: "windows", version: "1.4.4",
    mode: "tray", description: HOSTILE[1][0], diagnostics: HOSTILE[0][0] });
  assert.equal(bug.status, 200, bug.text);
  b = await browser();
});
after(async () => {
  await b?.close();
  assert.equal(await server?.stop(), 0, server?.log);
});

async function assertInert(page) {
  assert.deepEqual(page.faults, []);
  assert.equal(await page.evaluate(() => (window).__pwned), undefined);
  assert.equal(await page.locator("#app script, #app img, #app svg:not(.chart *)").count(), 0);
  assert.equal(await page.locator("#app [onerror], #app [onload]").count(), 0);
}

for (const [where, route] of [["agents", "#/agents"], ["detections", "#/detections"],
                              ["overview", "#/overview"]]) {
  test(`hostile agent data on ${where} is shown as text`, async () => {
    const page = await newPage(b);
    await signIn(page, server);
    await page.goto(server.url + "/" + route);
    await page.waitForFunction(() => !document.querySelector(".busy"));
    const text = await page.locator("main").innerText();
    if (where !== "overview") {
      for (const [, shown] of HOSTILE) assert.ok(text.includes(shown), `${where}: ${shown}`);
      if (where === "detections") {
        // Rules with control characters are not kept; the others are shown as text.
        for (const [raw, shown] of HOSTILE) {
          assert.equal(text.includes("keywords: " + shown), !/[\u0000-\u001f]/.test(raw), shown);
        }
      }
    } else {
      assert.ok(text.includes(HOSTILE[0][1]), text);
    }
    await assertInert(page);
  });
}

test("hostile agent data on the agent's own page, its bug report included", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await page.goto(server.url + "/#/agent/" + encodeURIComponent(agents[0].id));
  await page.locator("[data-test=agent-host]").waitFor();
  assert.equal(await page.locator("[data-test=agent-host]").innerText(), HOSTILE[0][1]);
  await page.getByText(HOSTILE[1][1], { exact: true }).first().click(); // opens the report
  assert.ok((await page.locator("main").innerText()).includes(HOSTILE[0][1]));
  await assertInert(page);
});

test("the page's policy refuses inline script and style, and the faults show it", async () => {
  const page = await newPage(b);
  await page.goto(server.url + "/");
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  assert.deepEqual(page.faults, []);
  const refusals = new Promise((ok) => {
    const got = [];
    page.on("console", (m) => {
      if (/Content Security Policy/.test(m.text()) && got.push(m.text()) === 2) ok(got);
    });
  });
  await page.evaluate(() => {
    const s = document.createElement("script");
    s.textContent = "window.__pwned = 4";
    document.body.appendChild(s);
    const d = document.createElement("div");
    d.innerHTML = "<span style=\"color: red\">x</span>";
    document.body.appendChild(d);
  });
  const got = await refusals;
  assert.equal(await page.evaluate(() => (window).__pwned), undefined);
  assert.ok(got.some((t) => /script/i.test(t)) && got.some((t) => /style/i.test(t)), got.join("\n"));
  for (const t of got) assert.ok(page.faults.includes("console: " + t), page.faults.join("\n"));
});
