// "False positive" on a detection: the file's digest goes on the allow list
// (shown on its page, and removable there) and the detection is resolved.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { browser, newPage, openRoute, Server, signIn } from "./harness.mjs";

const SHA = "0123456789abcdef".repeat(4);
let server, b, pc;
before(async () => {
  server = await new Server().start();
  server.addUser("admin");
  server.addUser("watcher", "viewer");
  pc = await server.agent({ hostname: "pc-fp", detections: [
    { threat: "HEUR:Suspicious.API(3)", path: "C:\\Tools\\inhouse.exe", sha256: SHA,
      rule: "keywords: VirtualAlloc, WriteProcessMemory, CreateRemoteThread" },
    // Reported by an older agent: no digest, so nothing to allow.
    { threat: "Trojan.Old", path: "C:\\old.exe" }] });
  b = await browser();
});
after(async () => {
  await b?.close();
  assert.equal(await server?.stop(), 0, server?.log);
});

function open(page, route) {
  return openRoute(page, server, route);
}

test("a false positive is allowed for its agent, listed, resolved, then removed", async () => {
  const page = await newPage(b);
  await signIn(page, server);
  await open(page, "detections");
  const table = page.getByRole("region", { name: "Detections" });
  await table.getByText("keywords: VirtualAlloc, WriteProcessMemory").waitFor();
  const buttons = table.getByRole("button", { name: /^False positive: detection / });
  assert.equal(await buttons.count(), 1);   // not for the one without a digest

  await buttons.click();
  const form = page.getByRole("form", { name: "Mark as a false positive" });
  assert.equal(await form.getByLabel("Allow it for").inputValue(), "agent");
  await form.getByLabel("Expires after (days)").fill("30");
  await form.getByLabel("Note").fill("our own build tool");
  await form.getByRole("button", { name: "Allow and resolve" }).click();
  await page.getByText(/resolved; its file is on the allow list/).waitFor();
  // The "new" filter no longer shows it; "resolved" does, with the note.
  await page.waitForFunction(() => document.querySelectorAll(".table-box tbody tr").length === 1);
  await page.getByLabel("State", { exact: true }).selectOption("resolved");
  await table.getByText(/our own build tool/).waitFor();
  assert.match(await table.innerText(), /resolved/);

  await open(page, "allow-list");
  const list = page.getByRole("region", { name: "Allow list" });
  await list.getByText(SHA).waitFor();
  const row = list.locator("tbody tr").filter({ hasText: SHA });
  assert.match(await row.innerText(), /agent .*our own build tool.*admin/s);
  assert.doesNotMatch(await row.innerText(), /never/);   // it expires

  // What the agent now gets.
  const got = await server.call("GET", `/api/allow-list?install_id=${pc.id}&token=${pc.token}`);
  assert.deepEqual(got.doc.entries.map((e) => e.sha256), [SHA]);

  await list.getByRole("button", { name: "Remove " + SHA }).click();
  await page.getByText("Removed.").waitFor();
  await list.getByText("Nothing to show.").waitFor();
  assert.deepEqual(page.faults, []);
});

test("a viewer sees the list but neither the action nor the remove button", async () => {
  const page = await newPage(b);
  await signIn(page, server, "watcher");
  await open(page, "detections");
  await page.getByRole("region", { name: "Detections" }).getByText("Trojan.Old").waitFor();
  assert.equal(await page.getByRole("button", { name: /^False positive/ }).count(), 0);
  await open(page, "allow-list");
  await page.getByRole("region", { name: "Allow list" }).waitFor();
  assert.equal(await page.getByRole("button", { name: /^Remove|^Add$/ }).count(), 0);
  assert.deepEqual(page.faults, []);
});
