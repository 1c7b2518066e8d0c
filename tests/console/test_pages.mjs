// Each page's main action, end to end against the real server with agents
// registered through the agents' API.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { browser, newPage, openRoute, PASSWORD, Server, settled, signIn } from "./harness.mjs";

let server, b, pcs;
before(async () => {
  server = await new Server().start();
  server.addUser("admin");
  pcs = [];
  for (let i = 0; i < 14; i++) {
    pcs.push(await server.agent({
      hostname: `pc-${String(i).padStart(2, "0")}`, version: i < 4 ? "1.4.3" : "1.4.4",
      detections: i < 3 ? [{ threat: `Threat.${i}`, path: `C:\\Users\\u\\x${i}.exe` }] : [] }));
  }
  b = await browser();
});
after(async () => {
  await b?.close();
  assert.equal(await server?.stop(), 0, server?.log);
});

function open(page, route) {
  return openRoute(page, server, route);
}

test("overview: protected agents of all, versions, the detections chart", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await settled(page);
  const main = await page.locator("main").innerText();
  assert.match(main, /\d+ of 14/);
  assert.match(main, /1\.4\.3/);
  assert.match(main, /1\.4\.4/);
  assert.equal(await page.locator(".chart canvas").count(), 1);
  assert.deepEqual(page.faults, []);
});

test("agents: search, sort, paging by the server, bulk move and bulk command", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "agents");
  const table = page.getByRole("region", { name: "Agents" });
  const names = () => table.locator("tbody tr td:nth-child(2) a").allInnerTexts();
  assert.equal((await names()).length, 14);

  await page.getByLabel("Search").fill("pc-1");
  await page.getByRole("button", { name: "Search" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 4);
  assert.deepEqual(await names(), ["pc-10", "pc-11", "pc-12", "pc-13"]);

  await page.getByRole("button", { name: /^Host, sort descending/ }).click();
  await page.waitForFunction(() => document.querySelector(".table-box tbody a")?.textContent ===
                                   "pc-13");
  await page.getByLabel("Search").fill("");
  await page.getByRole("button", { name: "Search" }).click();
  await page.getByLabel("Rows per page").selectOption("10");
  await page.getByText("Page 1 of 2 (14 in all)").waitFor();
  assert.equal((await names())[0], "pc-13");
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("Page 2 of 2 (14 in all)").waitFor();
  assert.deepEqual(await names(), ["pc-03", "pc-02", "pc-01", "pc-00"]);

  await page.getByLabel("Select pc-01").check();
  await page.getByLabel("Select pc-02").check();
  await page.getByLabel("Move to group").fill("lab");
  await page.getByRole("button", { name: "Move", exact: true }).click();
  await page.getByText("Moved 2 agents to lab.").waitFor();
  await page.getByLabel("Group", { exact: true }).fill("lab");
  await page.getByLabel("Group", { exact: true }).press("Enter");
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 2);
  assert.deepEqual((await names()).sort(), ["pc-01", "pc-02"]);

  await page.getByLabel("Select every agent on this page").check();
  await page.getByLabel("Command", { exact: true }).selectOption("scan-now");
  await page.getByRole("button", { name: "Queue for 2 selected" }).click();
  await page.getByText("scan-now queued for 2 agents.").waitFor();
  const cmds = await server.call("GET", "/api/v1/commands", undefined,
                                 { Authorization: "Bearer " + (await token()) });
  assert.equal(cmds.doc.items.filter((c) => c.name === "scan-now").length, 2, cmds.text);
  assert.deepEqual(page.faults, []);
});

let apiToken = "";
async function token() {
  if (apiToken) return apiToken;
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "tokens");
  await page.getByLabel("Name").fill("tests");
  await page.getByLabel("Role", { exact: true }).selectOption("admin");
  await page.getByRole("button", { name: "Create" }).click();
  apiToken = (await page.locator("[data-test=new-token]").innerText()).trim();
  assert.ok(apiToken.length >= 20, apiToken);
  await page.context().close();
  return apiToken;
}

test("tokens: a new token is shown once and works, and can be revoked", async () => {
  const t = await token();
  const me = await server.call("GET", "/api/v1/me", undefined, { Authorization: "Bearer " + t });
  assert.equal(me.status, 200, me.text);
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "tokens");
  await page.getByRole("button", { name: "Revoke token tests" }).click();
  await page.getByText("Revoked.").waitFor();
  const gone = await server.call("GET", "/api/v1/me", undefined, { Authorization: "Bearer " + t });
  assert.equal(gone.status, 401);
  apiToken = "";
});

test("agent: its state and detections; a command queued and shown", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "agent/" + encodeURIComponent(pcs[0].id));
  assert.equal(await page.locator("[data-test=agent-host]").innerText(), "pc-00");
  const det = page.getByRole("region", { name: "Detections of this agent" });
  assert.match(await det.innerText(), /Threat\.0/);
  await page.getByLabel("Command", { exact: true }).selectOption("update-now");
  await page.getByRole("button", { name: "Queue for 1 selected" }).click();
  await page.getByText("update-now queued for 1 agent.").waitFor();
  await page.getByRole("region", { name: "Commands of this agent" })
            .getByText("update-now").waitFor();
  assert.equal(await page.locator(".chart canvas").count(), 1);
  assert.deepEqual(page.faults, []);
});

test("detections: acknowledged with a note, by keyboard only", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "detections");
  const rows = page.locator(".table-box tbody tr");
  assert.equal(await rows.count(), 3);
  // Up to yesterday: none of today's; up to today: all of them.
  const day = (offset) => {
    const d = new Date(Date.now() + offset * 86400000);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-` +
           `${String(d.getDate()).padStart(2, "0")}`;
  };
  await page.getByLabel("To", { exact: true }).fill(day(-1));
  await page.getByText("Nothing to show.").waitFor();
  await page.getByLabel("To", { exact: true }).fill(day(0));
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 3 &&
                                   !document.querySelector(".table-box td.empty"));
  // The first row's box takes Space; Tab goes on from the state to the note.
  await page.getByLabel(/^Select detection /).first().focus();
  await page.keyboard.press("Space");
  await page.getByText("1 selected").waitFor();
  await page.getByLabel("Mark as").focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "det-note");
  await page.keyboard.type("checked by hand");
  await page.keyboard.press("Enter");
  await page.getByText("1 marked acknowledged.").waitFor();
  // The "new" filter no longer shows it.
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 2);
  await page.getByLabel("State", { exact: true }).selectOption("acknowledged");
  await page.getByText("checked by hand").waitFor();
  assert.deepEqual(page.faults, []);
});

test("agents page by keyboard: search with Enter, open an agent", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "agents");
  await page.getByLabel("Search").focus();
  await page.keyboard.type("pc-05");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 1);
  // Tab from the search box reaches the agent's link.
  for (let i = 0; i < 40; i++) {
    await page.keyboard.press("Tab");
    if (await page.evaluate(() => document.activeElement?.textContent) === "pc-05") break;
  }
  // Focus is visible where it is.
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.notEqual(outline, "none");
  await page.keyboard.press("Enter");
  await page.locator("[data-test=agent-host]").waitFor();
  assert.equal(await page.locator("[data-test=agent-host]").innerText(), "pc-05");
});

test("commands: queued for a group (moved there above), then one cancelled", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "commands");
  await page.getByLabel("State", { exact: true }).selectOption("pending");
  const pending = () => page.evaluate(() => document.querySelectorAll(
      "button[aria-label^='Cancel command']").length);
  const first = await pending();
  await page.getByLabel("For").selectOption("group");
  await page.getByLabel("Group").selectOption("lab");
  await page.getByLabel("Command", { exact: true }).selectOption("reboot-now");
  await page.getByRole("button", { name: "Queue command" }).click();
  await page.getByText("reboot-now queued for 2 agents.").waitFor();
  // The list is read again: the new commands show up, each with its Cancel.
  await page.waitForFunction((n) => document.querySelectorAll(
      "button[aria-label^='Cancel command']").length === n + 2, first);
  await settled(page);
  const cancel = page.getByRole("button", { name: /^Cancel command/ });
  const before = await cancel.count();
  await cancel.first().click();
  await page.waitForFunction((n) => document.querySelectorAll("button[aria-label^='Cancel command']")
                                        .length === n - 1, before);
  assert.deepEqual(page.faults, []);
});

test("policies: a refused value says why; a good one is previewed, then saved", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "policies");
  await page.getByLabel("Setting").selectOption("policy_scan_hours");
  await page.getByLabel("Value").fill("999");
  await page.getByRole("button", { name: "Preview the change" }).click();
  await page.getByRole("alert").filter({ hasText: /^Refused: / }).waitFor();
  assert.ok(await page.getByRole("button", { name: "Save" }).isDisabled());
  await page.getByLabel("Value").fill("12");
  await page.getByRole("button", { name: "Preview the change" }).click();
  await page.locator(".preview").waitFor();
  await page.getByRole("button", { name: "Save" }).click();
  await page.getByText("Saved.").waitFor();
  await page.getByRole("region", { name: "Policies set" }).getByText("policy_scan_hours").waitFor();
  assert.deepEqual(page.faults, []);
});

test("feed, enrolment and accounts: each adds what it is given", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "feed");
  await page.getByLabel("Value").fill("bad.example");
  await page.getByRole("button", { name: "Add" }).click();
  await page.getByRole("region", { name: "Threat feed" }).getByText("bad.example").waitFor();

  await open(page, "enrolment");
  await page.getByLabel("Group").fill("lab");
  await page.getByRole("button", { name: "Create" }).click();
  const secret = (await page.locator("[data-test=new-secret]").innerText()).trim();
  assert.ok(secret.length >= 16, secret);
  await page.getByRole("region", { name: "Enrolment secrets" }).getByText("lab").waitFor();

  await open(page, "accounts");
  await page.getByLabel("Name").fill("newop");
  await page.getByLabel("Password").fill("another long password");
  await page.getByLabel("Role", { exact: true }).selectOption("operator");
  await page.getByRole("button", { name: "Create" }).click();
  await page.getByText("Account newop made.").waitFor();
  await page.getByRole("region", { name: "Accounts" }).getByText("newop").waitFor();
  assert.deepEqual(page.faults, []);
});

test("updates: a refused upload says why; a program is published into the manifest", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "updates");
  await page.getByLabel("What").selectOption("program");
  await page.getByLabel("File").setInputFiles({ name: "Tallowguard.exe", mimeType:
                                                "application/octet-stream",
                                                buffer: Buffer.from("MZ not really a program") });
  await page.getByLabel("Version").fill("one.two");
  await page.getByRole("button", { name: "Publish" }).click();
  await page.getByRole("alert").filter({ hasText: /version/ }).waitFor();
  await page.getByLabel("Version").fill("1.4.9");
  await page.getByRole("button", { name: "Publish" }).click();
  await page.getByText("Tallowguard.exe published.").waitFor();
  await page.locator("[data-test=manifest]").filter({ hasText: "1.4.9" }).waitFor();
  assert.deepEqual(page.faults, []);
});

test("webhooks: a new hook's secret is shown once, then it is listed and removed", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "webhooks");
  await page.getByLabel("Address (http or https)").fill("https://hooks.example/tallowguard");
  await page.getByRole("button", { name: "Add" }).click();
  const secret = (await page.locator("[data-test=new-hook-secret]").innerText()).trim();
  assert.ok(secret.length >= 16, secret);
  const table = page.getByRole("region", { name: "Webhooks" });
  await table.getByText("https://hooks.example/tallowguard").waitFor();
  assert.ok(!(await table.innerText()).includes(secret));
  await page.getByRole("button", { name: "Remove webhook https://hooks.example/tallowguard" })
            .click();
  await table.getByText("Nothing to show.").waitFor();
  assert.deepEqual(page.faults, []);
});

test("audit: the changes are listed, exported as CSV, and a policy change reverted", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "audit");
  const main = await page.locator("main").innerText();
  assert.match(main, /session\.start/);
  const download = page.waitForEvent("download");
  await page.getByRole("link", { name: "Export CSV" }).click();
  const file = await download;
  const text = await (await file.createReadStream()).toArray();
  assert.match(Buffer.concat(text).toString(), /session\.start/);

  // The policy saved above is put back as it was (not set) from its row.
  await page.getByLabel("Action").fill("policy.set");
  await page.getByLabel("Action").press("Enter");
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 1);
  page.expectDialogs = true;
  await page.getByRole("button", { name: /^Revert change / }).click();
  await page.getByText("Reverted.").waitFor();
  await open(page, "policies");
  assert.equal(await page.getByRole("region", { name: "Policies set" })
                         .getByText("policy_scan_hours").count(), 0);
  assert.deepEqual(page.faults, []);
});

test("my account: a new password ends the session and signs in", async () => {
  server.addUser("mover", "viewer");
  const page = await newPage(b);
  await signIn(page, server, "mover");
  await open(page, "me");
  await page.getByLabel("Current password").fill(PASSWORD);
  await page.getByLabel("New password", { exact: true }).fill("a brand new password");
  await page.getByLabel("New password again").fill("a brand new password");
  await page.getByRole("button", { name: "Change password" }).click();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await signIn(page, server, "mover", "a brand new password");
  assert.deepEqual(page.faults, []);
});

test("a viewer reads every list but is offered no change", async () => {
  server.addUser("reader", "viewer");
  const page = await newPage(b);
  await signIn(page, server, "reader");
  const absent = [
    ["agents", () => page.getByLabel("Select every agent on this page")],
    ["agent/" + encodeURIComponent(pcs[0].id), () => page.getByRole("button", { name: "Remove agent" })],
    ["detections", () => page.getByLabel(/^Select detection /)],
    ["commands", () => page.getByRole("button", { name: /^Cancel command|^Queue/ })],
    ["policies", () => page.getByRole("button", { name: "Preview the change" })],
    ["feed", () => page.getByRole("button", { name: /^Add$|^Remove / })],
  ];
  for (const [route, control] of absent) {
    await open(page, route);
    assert.ok(await page.locator(".table-box tbody tr").count() > 0, route);
    assert.equal(await control().count(), 0, route);
  }
  // The admin pages are not in the navigation, and the server refuses them anyway.
  assert.equal(await page.getByRole("link", { name: "Accounts" }).count(), 0);
  await page.goto(server.url + "/#/accounts");
  await page.getByText("There is no such page.").waitFor();
  assert.deepEqual(page.faults, []);
});
