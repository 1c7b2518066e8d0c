// Every page at 1280x800 and at a phone's 390x844: a screenshot each (into
// build/console-shots/) and no element past the right edge of the screen
// (wide tables scroll inside their own box).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { browser, DESKTOP, newPage, overflowing, PHONE, Server, shotPath,
         signIn } from "./harness.mjs";

const ROUTES = ["overview", "agents", "agent", "detections", "allow-list", "commands", "policies",
                "feed", "updates", "enrolment", "webhooks", "accounts", "tokens", "audit", "me"];

let server, b, agent;
before(async () => {
  server = await new Server().start();
  server.addUser("admin");
  // Long words that do not break by themselves, and enough rows to page.
  agent = await server.agent({
    hostname: "WORKSTATION-" + "X".repeat(120), version: "1.4.4",
    detections: [{ threat: "Trojan.Generic." + "Y".repeat(80),
                   path: "C:\\Users\\someone\\" + "Downloads\\".repeat(20) + "setup.exe",
                   sha256: "ab".repeat(32), rule: "keywords: " + "Z".repeat(200) }] });
  for (let i = 0; i < 12; i++) {
    await server.agent({ hostname: `pc-${String(i).padStart(2, "0")}`,
                         version: i % 3 ? "1.4.4" : "1.4.3",
                         detections: i % 4 ? [] : [{ threat: "EICAR-Test", path: "C:\\e.com" }] });
  }
  b = await browser();
});
after(async () => {
  await b?.close();
  assert.equal(await server?.stop(), 0, server?.log);
});

for (const viewport of [DESKTOP, PHONE]) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`sign-in page at ${size}`, async () => {
    const page = await newPage(b, viewport);
    await page.goto(server.url + "/");
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    await page.screenshot({ path: shotPath("signin", viewport), fullPage: true });
    assert.deepEqual(await overflowing(page), []);
    assert.deepEqual(page.faults, []);
  });

  test(`every page at ${size}`, async () => {
    const page = await newPage(b, viewport);
    await signIn(page, server);
    const faults = [];
    for (const route of ROUTES) {
      const hash = route === "agent" ? "agent/" + encodeURIComponent(agent.id) : route;
      await page.goto(`${server.url}/#/${hash}`);
      await page.locator("#page-title").waitFor();
      await page.waitForFunction(() => !document.querySelector(".busy"));
      await page.screenshot({ path: shotPath(route, viewport), fullPage: true });
      for (const o of await overflowing(page)) faults.push(`${route}: ${o}`);
    }
    if (viewport === PHONE) {
      // The navigation opens from its button on a phone.
      await page.getByRole("button", { name: "Menu" }).click();
      await page.getByRole("link", { name: "Agents" }).waitFor();
      await page.screenshot({ path: shotPath("menu", viewport) });
      for (const o of await overflowing(page)) faults.push(`menu: ${o}`);
    }
    assert.deepEqual(faults, []);
    assert.deepEqual(page.faults, []);
  });
}

test("the overflow check sees an element past the edge", async () => {
  const page = await newPage(b, PHONE);
  await page.goto(server.url + "/");
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await page.evaluate(() => {
    const d = document.createElement("div");
    d.className = "too-wide";
    d.textContent = "x";
    d.style.width = "600px";
    document.querySelector("form")?.appendChild(d);
  });
  const found = await overflowing(page);
  assert.ok(found.some((f) => f.includes("too-wide")), found.join("\n"));
});
