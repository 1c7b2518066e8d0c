// The console: sign-in, then the shell (navigation, who is signed in) around
// the page the location's hash names.
import { render } from "preact";
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { ApiError, Me, del, get, post, roleAtLeast, setCsrf, setSignedOutHandler } from "./api";
import { ErrorBox, errorText, Field, shown } from "./ui";
import { Overview } from "./pages/overview";
import { Agents } from "./pages/agents";
import { Agent } from "./pages/agent";
import { Detections } from "./pages/detections";
import { Commands } from "./pages/commands";
import { Policies } from "./pages/policies";
import { AllowList } from "./pages/allowlist";
import { Enrolment, Feed, Updates, Webhooks } from "./pages/fleetadmin";
import { Accounts, Tokens } from "./pages/accounts";
import { Audit } from "./pages/audit";
import { MyAccount } from "./pages/me";
import "./style.css";

type Role = "viewer" | "operator" | "admin";
interface Route {
  path: string;
  title: string;
  least: Role;
  page: (p: { me: Me; arg: string; onChanged: () => void }) => preact.JSX.Element;
}

const ROUTES: Route[] = [
  { path: "overview", title: "Protection at a glance", least: "viewer", page: Overview },
  { path: "agents", title: "Agents", least: "viewer", page: Agents },
  { path: "detections", title: "Detections", least: "viewer", page: Detections },
  { path: "allow-list", title: "Allow list", least: "viewer", page: AllowList },
  { path: "commands", title: "Commands", least: "viewer", page: Commands },
  { path: "policies", title: "Policies and groups", least: "viewer", page: Policies },
  { path: "feed", title: "Threat feed", least: "viewer", page: Feed },
  { path: "updates", title: "Updates", least: "admin", page: Updates },
  { path: "enrolment", title: "Enrolment", least: "admin", page: Enrolment },
  { path: "webhooks", title: "Webhooks", least: "admin", page: Webhooks },
  { path: "accounts", title: "Accounts", least: "admin", page: Accounts },
  { path: "tokens", title: "API tokens", least: "admin", page: Tokens },
  { path: "audit", title: "Audit log", least: "admin", page: Audit },
  { path: "me", title: "My account", least: "viewer", page: MyAccount },
];

function currentPath(): [string, string] {
  const h = location.hash.replace(/^#\/?/, "").split("?")[0];
  const [first, ...rest] = h.split("/");
  return [first || "overview", rest.map(decodeURIComponent).join("/")];
}

function useHash(): [string, string] {
  const [p, setP] = useState(currentPath());
  useEffect(() => {
    const on = () => setP(currentPath());
    window.addEventListener("hashchange", on);
    return () => window.removeEventListener("hashchange", on);
  }, []);
  return p;
}

function SignIn({ onSignedIn }: { onSignedIn: (me: Me) => void }) {
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [needCode, setNeedCode] = useState(false);
  const [recovery, setRecovery] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [wait, setWait] = useState(0);

  // The name first; the code field as soon as it is asked for.
  useLayoutEffect(() => {
    const want = needCode ? "input[autocomplete=one-time-code]" : "input[autocomplete=username]";
    (document.querySelector(want) as HTMLInputElement | null)?.focus();
  }, [needCode, recovery]);

  useEffect(() => {
    if (wait <= 0) return;
    const t = setTimeout(() => setWait((w) => w - 1), 1000);
    return () => clearTimeout(t);
  }, [wait]);

  async function submit(e: Event) {
    e.preventDefault();
    if (busy || wait > 0) return;
    setBusy(true);
    setError("");
    const body: Record<string, string> = { name, password };
    if (needCode && code) body[recovery ? "recovery" : "totp"] = code.trim();
    try {
      const s = await post("/api/v1/session", body);
      setCsrf(String(s?.csrf || ""));
      const me = await get<Me>("/api/v1/me");
      setCsrf(String(me.csrf || s?.csrf || ""));
      onSignedIn(me);
    } catch (err) {
      if (err instanceof ApiError) {
        const asks = err.doc && (err.doc.totp_required === true || err.doc.totp === "required");
        if (asks || (err.status === 401 && /totp|code/i.test(err.message))) {
          if (!needCode) {
            setNeedCode(true);
            setError(code ? err.message : "Enter the code from your authenticator app.");
            return;
          }
        }
        if (err.status === 429) setWait(err.retryAfter || 60);
      }
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return <main class="signin">
    <form class="card signin-card" onSubmit={submit} aria-labelledby="signin-title">
      <h1 id="signin-title">Tallowguard console</h1>
      <Field label="Name" value={name} onValue={setName} autoComplete="username" required />
      <Field label="Password" type="password" value={password} onValue={setPassword}
             autoComplete="current-password" required />
      {needCode && <>
        <Field label={recovery ? "Recovery code" : "Authenticator code"} value={code}
               onValue={setCode} autoComplete="one-time-code"
               inputMode={recovery ? "text" : "numeric"} />
        <button type="button" class="link" onClick={() => setRecovery(!recovery)}>
          {recovery ? "Use the authenticator code" : "Use a recovery code instead"}
        </button>
      </>}
      <ErrorBox text={error} />
      {wait > 0 && <p class="wait" role="status">You can try again in {wait} s.</p>}
      <button type="submit" class="primary" disabled={busy || wait > 0}>
        {busy ? "Signing in…" : "Sign in"}
      </button>
    </form>
  </main>;
}

function Shell({ me, onSignOut, onChanged }: { me: Me; onSignOut: () => void;
                                               onChanged: () => void }) {
  const [path, arg] = useHash();
  const [menu, setMenu] = useState(false);
  // A session that must set up two-factor sign-in first sees only that.
  const visible = me.enrol_only ? ROUTES.filter((r) => r.path === "me")
                                : ROUTES.filter((r) => roleAtLeast(me, r.least));
  const routeKey = path === "agent" ? "agents" : path;
  const route = path === "agent" && !me.enrol_only ? null
              : visible.find((r) => r.path === path) ||
                (me.enrol_only ? visible[0] : undefined);
  useEffect(() => {
    setMenu(false);
    document.title = (route ? route.title : path === "agent" ? "Agent" : "Not found") +
                     " · Tallowguard";
    const h = document.getElementById("page-title");
    if (h) h.focus();
  }, [path, arg]);
  let body;
  if (path === "agent" && !me.enrol_only) body = <Agent me={me} arg={arg} />;
  else if (route) body = <route.page me={me} arg={arg} onChanged={onChanged} />;
  else body = <p>There is no such page. <a href="#/overview">Go to the overview</a>.</p>;
  return <div class="shell">
    <a class="skip" href="#main" onClick={(e) => {
      e.preventDefault();
      document.getElementById("main")?.focus();
    }}>Skip to content</a>
    <header class="top">
      <button type="button" class="menu-toggle" aria-expanded={menu}
              aria-controls="nav" onClick={() => setMenu(!menu)}>Menu</button>
      <span class="brand">Tallowguard</span>
      <span class="who" data-test="who">{shown(me.name)} <small>({me.role})</small></span>
      <button type="button" onClick={onSignOut}>Sign out</button>
    </header>
    <nav id="nav" class={"side" + (menu ? " open" : "")} aria-label="Pages">
      <ul>
        {visible.map((r) => <li key={r.path}>
          <a href={"#/" + r.path} aria-current={r.path === routeKey ? "page" : undefined}>
            {r.title}
          </a>
        </li>)}
      </ul>
    </nav>
    <main id="main" tabIndex={-1}>
      {me.enrol_only && <p class="error" role="alert">
        Two-factor sign-in is required: set up an authenticator below to go on.</p>}
      <h1 id="page-title" tabIndex={-1}>
        {route ? route.title : path === "agent" ? "Agent" : "Not found"}
      </h1>
      {body}
    </main>
  </div>;
}

function App() {
  const [me, setMe] = useState<Me | null>(null);
  const [state, setState] = useState<"loading" | "out" | "in" | "down">("loading");
  const [error, setError] = useState("");

  async function load() {
    try {
      const m = await get<Me>("/api/v1/me");
      setCsrf(String(m.csrf || ""));
      setMe(m);
      setState("in");
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        setState("out");
      } else {
        setError(errorText(e));
        setState("down");
      }
    }
  }

  useEffect(() => {
    setSignedOutHandler(() => {
      setMe(null);
      setCsrf("");
      setState("out");
    });
    load();
  }, []);

  async function signOut() {
    try {
      await del("/api/v1/session");
    } catch {
      // signed out either way: the page forgets the session
    }
    setCsrf("");
    setMe(null);
    setState("out");
  }

  if (state === "loading") return <p class="busy" role="status">Loading…</p>;
  if (state === "down") {
    return <main class="signin"><div class="card signin-card">
      <h1>Tallowguard console</h1>
      <ErrorBox text={error} />
      <button type="button" onClick={load}>Try again</button>
    </div></main>;
  }
  if (state === "out" || !me) {
    return <SignIn onSignedIn={(m) => {
      setMe(m);
      setState("in");
    }} />;
  }
  return <Shell me={me} onSignOut={signOut} onChanged={load} />;
}

render(<App />, document.getElementById("app")!);
