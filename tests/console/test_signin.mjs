// Sign-in: refusals said clearly, the wait after too many attempts, two-factor
// sign-in set up on "My account" and then asked for, and all of it by keyboard.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { browser, newPage, PASSWORD, Server, signIn, totp } from "./harness.mjs";

let server, b;
before(async () => {
  server = await new Server().start();
  server.addUser("admin");
  server.addUser("viewer1", "viewer");
  b = await browser();
});
after(async () => {
  await b?.close();
  assert.equal(await server?.stop(), 0, server?.log);
});

test("a wrong password is refused with the reason, the right one signs in", async () => {
  const page = await newPage(b);
  await page.goto(server.url + "/");
  await page.getByLabel("Name").fill("admin");
  await page.getByLabel("Password").fill("not the password");
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("alert").filter({ hasText: "wrong name or password" }).waitFor();
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Sign out" }).waitFor();
  assert.match(await page.locator("[data-test=who]").innerText(), /admin \(admin\)/);
  // A viewer sees no admin pages in the navigation; an admin does.
  assert.equal(await page.getByRole("link", { name: "Audit log" }).count(), 1);
  await page.getByRole("button", { name: "Sign out" }).click();
  await page.getByRole("button", { name: "Sign in" }).waitFor();
  await signIn(page, server, "viewer1");
  assert.equal(await page.getByRole("link", { name: "Audit log" }).count(), 0);
  assert.equal(await page.getByRole("link", { name: "Agents" }).count(), 1);
  assert.deepEqual(page.faults, []);
});

test("keyboard only: Tab to each field, Enter submits", async () => {
  const page = await newPage(b);
  await page.goto(server.url + "/");
  await page.getByLabel("Name").waitFor();
  // The name field has the focus first.
  await page.waitForFunction(() => document.activeElement?.getAttribute("autocomplete") ===
                                   "username", null, { timeout: 5000 });
  await page.keyboard.type("admin");
  await page.keyboard.press("Tab");
  await page.keyboard.type(PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Sign out" }).waitFor();
  // Tab reaches the navigation's links, and Enter follows one.
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    if (await page.evaluate(() => document.activeElement?.textContent) === "Agents") break;
  }
  await page.keyboard.press("Enter");
  await page.waitForURL(/#\/agents$/);
  await page.getByRole("heading", { name: "Agents", level: 1 }).waitFor();
  assert.deepEqual(page.faults, []);
});

test("two-factor: set up with recovery codes, then asked for at sign-in", async () => {
  server.addUser("twofa", "operator");
  const page = await newPage(b);
  await signIn(page, server, "twofa");
  await page.getByRole("link", { name: "My account" }).click();
  await page.getByRole("button", { name: "Set up an authenticator" }).click();
  const secret = (await page.locator("[data-test=totp-secret]").innerText()).trim();
  assert.match(secret, /^[A-Z2-7]{16,}$/);
  const step = Math.floor(Date.now() / 30000);
  await page.getByLabel("Code").fill(totp(secret, step));
  await page.getByRole("button", { name: "Confirm" }).click();
  const codes = await page.locator("[data-test=recovery-codes] li").allInnerTexts();
  assert.ok(codes.length >= 5, codes.join(","));
  await page.getByRole("button", { name: "Sign out" }).click();

  await page.getByLabel("Name").fill("twofa");
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  const code = page.getByLabel("Authenticator code");
  await code.waitFor();
  // A wrong code is refused and says so; the next step's code is taken.
  await code.fill(totp(secret, step + 5));
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("alert").filter({ hasText: /two-factor code/ }).waitFor();
  await code.fill(totp(secret, step + 1));
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Sign out" }).waitFor();
  await page.getByRole("button", { name: "Sign out" }).click();

  // A recovery code instead, once.
  await page.getByLabel("Name").fill("twofa");
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Use a recovery code instead" }).click();
  await page.getByLabel("Recovery code").fill(codes[0]);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Sign out" }).waitFor();
  assert.deepEqual(page.faults, []);
});

test("required two-factor sign-in: a new account sees only its set-up until it is done",
     async () => {
  server.addUser("fresh", "operator");
  const admin = await newPage(b);
  await signIn(admin, server);
  await admin.getByRole("link", { name: "Accounts" }).click();
  await admin.getByRole("button", { name: "Require it" }).click();
  await admin.getByText("Two-factor sign-in is required of every account.").waitFor();

  const page = await newPage(b);
  await signIn(page, server, "fresh");
  await page.getByRole("alert").filter({ hasText: "Two-factor sign-in is required" }).waitFor();
  assert.deepEqual(await page.getByRole("navigation", { name: "Pages" }).getByRole("link")
                             .allInnerTexts(), ["My account"]);
  await page.goto(server.url + "/#/agents"); // no way round it
  await page.getByRole("button", { name: "Set up an authenticator" }).click();
  const secret = (await page.locator("[data-test=totp-secret]").innerText()).trim();
  await page.getByLabel("Code").fill(totp(secret));
  await page.getByRole("button", { name: "Confirm" }).click();
  await page.locator("[data-test=recovery-codes]").waitFor();
  await page.getByRole("link", { name: "Agents" }).waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  // The codes stay in view until the account moves on.
  assert.ok(await page.locator("[data-test=recovery-codes] li").count() >= 5);

  await admin.getByRole("button", { name: "Stop requiring it" }).click();
  await admin.getByText("Two-factor sign-in is up to each account.").waitFor();
  assert.deepEqual(page.faults, []);
  assert.deepEqual(admin.faults, []);
});

// Last: the failures also count against the address all these tests come from.
test("too many failures: the wait is shown and the button held", async () => {
  server.addUser("locked", "viewer");
  const page = await newPage(b);
  await page.goto(server.url + "/");
  await page.getByLabel("Name").fill("locked");
  let waited = false;
  for (let i = 0; i < 30 && !waited; i++) {
    await page.getByLabel("Password").fill("wrong password " + i);
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/v1/session"));
    await page.getByRole("button", { name: "Sign in" }).click();
    await answered;
    // Settled: either the wait is shown or the button is back.
    await page.waitForFunction(() => document.querySelector(".wait") ||
                                     !document.querySelector("button[type=submit]")?.disabled);
    waited = await page.getByText(/You can try again in \d+ s\./).count() > 0;
  }
  assert.ok(waited, "no wait after 30 failures");
  assert.match(await page.getByRole("alert").innerText(), /too many/i);
  assert.ok(await page.getByRole("button", { name: "Sign in" }).isDisabled());
});
