// Runs the real fleet server (TG_SERVER) on a free port of 127.0.0.1 with a
// database in a temporary folder, makes accounts through its admin command
// line, registers fake agents through the agents' API, and drives Debian's
// chromium through playwright-core.
import { spawn, spawnSync } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const ROOT = resolve(here, "..", "..");
export const SERVER = process.env.TG_SERVER ||
                      join(ROOT, "build", "native", "server", "tallowguard-server");
export const SHOTS = process.env.TG_CONSOLE_SHOTS || join(ROOT, "build", "console-shots");
export const CHROMIUM = process.env.TG_CHROMIUM || "/usr/bin/chromium";
// playwright-core is one of web/'s dev dependencies.
const { chromium } = createRequire(join(ROOT, "web", "package.json"))("playwright-core");

for (const v of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"]) delete process.env[v];

export const PASSWORD = "correct horse battery";
export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

export class Server {
  async start() {
    this.dir = mkdtempSync(join(tmpdir(), "tg-console-"));
    this.db = join(this.dir, "fleet.db");
    this.proc = spawn(SERVER, ["--db", this.db, "--listen", "127.0.0.1:0", "--enrol-open"],
                      { stdio: ["ignore", "pipe", "pipe"] });
    this.log = "";
    this.proc.stderr.on("data", (d) => { this.log += d; });
    const lines = createInterface({ input: this.proc.stdout });
    const first = await new Promise((ok, fail) => {
      const t = setTimeout(() => fail(new Error("the server did not start: " + this.log)), 30000);
      lines.once("line", (l) => { clearTimeout(t); ok(l); });
      this.proc.once("exit", (c) => { clearTimeout(t); fail(new Error(`server exited ${c}: ${this.log}`)); });
    });
    const m = /^listening on (https?):\/\/[^:]+:(\d+)/.exec(first);
    if (!m) throw new Error("unexpected first line: " + first);
    this.url = `http://127.0.0.1:${m[2]}`;
    return this;
  }

  async stop() {
    if (!this.proc) return;
    const exited = new Promise((ok) => this.proc.once("exit", (code, sig) => ok(code ?? sig)));
    this.proc.kill("SIGTERM");
    const code = await exited;
    this.proc = null;
    rmSync(this.dir, { recursive: true, force: true });
    return code;
  }

  // The admin command line on the same database.
  admin(args, input = "") {
    const r = spawnSync(SERVER, ["admin", "--db", this.db, ...args], { input, encoding: "utf8" });
    if (r.status !== 0) throw new Error(`admin ${args.join(" ")}: ${r.stderr}`);
    return r.stdout;
  }

  addUser(name, role = "admin", password = PASSWORD, groups = "") {
    const extra = groups ? ["--groups", groups] : [];
    this.admin(["user", "add", name, "--role", role, ...extra], password + "\n");
  }

  async call(method, path, body, headers = {}) {
    const res = await fetch(this.url + path, {
      method, headers: { "Content-Type": "application/json", ...headers },
      body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let doc = null;
    try { doc = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, doc, text, headers: res.headers };
  }

  // A fake agent: registered, one heartbeat, and its detections.
  async agent({ hostname = "pc1", version = "1.4.4", scanned = 100, detections = [],
                sigs = 1 } = {}) {
    const r = await this.call("POST", "/api/register", { hostname, version });
    if (r.status !== 200) throw new Error("register: " + r.text);
    const id = r.doc.install_id, token = r.doc.token;
    const hb = await this.call("POST", "/api/heartbeat", {
      install_id: id, token, hostname, version, sigs_version: sigs, scanned,
      detected: detections.length, last_quick: localStamp(new Date()), last_full: "" });
    if (hb.status !== 200) throw new Error("heartbeat: " + hb.text);
    for (const d of detections) {
      // threat, path, and sha256 and rule when given.
      const det = await this.call("POST", "/api/detection", { install_id: id, token, ...d });
      if (det.status !== 200) throw new Error("detection: " + det.text);
    }
    return { id, token, hostname };
  }
}

// "YYYY-MM-DD HH:MM" in local time, as agents report their scans.
function localStamp(d) {
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
         `${p(d.getHours())}:${p(d.getMinutes())}`;
}

// RFC 6238 code (SHA-1, 6 digits, 30 s) of a base32 secret at step `step`.
export function totp(secret, step = Math.floor(Date.now() / 30000)) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/=+$/, "").toUpperCase()) {
    const v = alphabet.indexOf(c);
    if (v < 0) throw new Error("not base32: " + secret);
    bits += v.toString(2).padStart(5, "0");
  }
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const h = createHmac("sha1", key).update(msg).digest();
  const o = h[h.length - 1] & 15;
  const n = (h.readUInt32BE(o) & 0x7fffffff) % 1000000;
  return String(n).padStart(6, "0");
}

// A browser for the test file; each test takes a page of its own context.
export async function browser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true,
                           args: ["--no-sandbox", "--disable-gpu"] });
}

// A page that records what must never happen: a dialog it did not expect,
// a script error, a content policy refusal.
export async function newPage(b, viewport = DESKTOP) {
  const context = await b.newContext({ viewport });
  const page = await context.newPage();
  page.faults = [];
  page.expectDialogs = false;
  page.on("dialog", async (d) => {
    if (!page.expectDialogs) page.faults.push("dialog: " + d.message());
    await d.accept();
  });
  page.on("pageerror", (e) => page.faults.push("page error: " + e.message));
  page.on("console", (m) => {
    if (m.type() === "error" && !/status of 4\d\d/.test(m.text())) {
      page.faults.push("console: " + m.text());
    }
  });
  return page;
}

// Waits until the page has no request under way.
export async function settled(page) {
  await page.waitForFunction(() => !document.querySelector(".busy"));
}

// Opens a route of the console (#/route) and waits until it has settled.
export async function openRoute(page, server, route) {
  await page.goto(`${server.url}/#/${route}`);
  await page.locator("#page-title").waitFor();
  await settled(page);
}

export async function signIn(page, server, name = "admin", password = PASSWORD) {
  await page.goto(server.url + "/");
  await page.getByLabel("Name").fill(name);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByRole("button", { name: "Sign out" }).waitFor();
}

export function shotPath(name, viewport) {
  mkdirSync(SHOTS, { recursive: true });
  return join(SHOTS, `${name}-${viewport.width}x${viewport.height}.png`);
}

// Elements whose box reaches past the viewport's right edge (or starts left
// of 0), outside any box that scrolls sideways on its own.
export async function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    const scrollsInside = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        const s = getComputedStyle(p);
        if ((s.overflowX === "auto" || s.overflowX === "scroll" || s.overflowX === "hidden") &&
            p.clientWidth <= width) return true;
      }
      return false;
    };
    for (const el of document.body.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const s = getComputedStyle(el);
      if (s.visibility === "hidden" || s.display === "none" || s.position === "fixed") continue;
      if ((r.right > width + 0.5 || r.left < -0.5) && !scrollsInside(el)) {
        out.push(`${el.tagName.toLowerCase()}.${el.className} ${Math.round(r.left)}..` +
                 `${Math.round(r.right)} > ${width}`);
      }
    }
    if (document.documentElement.scrollWidth > width) {
      out.push(`document scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
    }
    return out;
  });
}
