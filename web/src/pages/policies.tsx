// Policies and groups: the policies set for every agent, a group or one
// agent; a change is previewed by the server (what it would change, or why
// the value is refused) before it is saved.
import { useState } from "preact/hooks";
import { del, get, Me, post, put, roleAtLeast } from "../api";
import { Busy, ErrorBox, errorText, list, LoadState, Notice, Section, Select, shown, Table,
         useAction, useLoad } from "../ui";
import { useGroups } from "./common";

type Kind = "bool" | "int" | "choice" | "text" | "list";
const KEYS: [string, Kind, string][] = [
  ["policy_realtime", "bool", "Real-time protection"],
  ["policy_rtp", "bool", "Ransomware and process guards"],
  ["policy_firewall", "bool", "Firewall blocking"],
  ["policy_webprotect", "bool", "Web protection"],
  ["policy_usb", "bool", "USB guard"],
  ["policy_lock_toggles", "bool", "Lock the switches for users"],
  ["policy_tamper_pin", "bool", "Tamper PIN"],
  ["policy_scan_hours", "int", "Scan every N hours (1 to 168)"],
  ["policy_feed_hours", "int", "Refresh the feed every N hours (1 to 24)"],
  ["policy_rw_sens", "choice", "Ransomware sensitivity"],
  ["policy_quar_action", "choice", "What to do with a threat"],
  ["policy_heur_action", "choice", "Heuristic detections (quarantine or report)"],
  ["policy_scan_frequency", "choice", "Scan frequency"],
  ["policy_scan_days", "text", "Scan days"],
  ["policy_scan_time", "text", "Scan time (HH:MM)"],
  ["policy_exclusions", "list", "Exclusions (one a line)"],
];

export function policyLabel(key: string): string {
  const k = KEYS.find((x) => x[0] === key);
  return k ? k[2] : key;
}

export function policyValue(kind: Kind, text: string): unknown {
  if (kind === "bool") return text === "true";
  if (kind === "int") return /^-?\d+$/.test(text.trim()) ? Number(text.trim()) : text;
  if (kind === "list") return text.split("\n").map((s) => s.trim()).filter(Boolean);
  return text;
}

function Preview({ doc }: { doc: any }) {
  if (!doc) return null;
  const value = (v: unknown) => v === null || v === undefined ? "not set" : shown(v);
  const changes = list(doc.changes);
  return <div class="preview" role="status">
    <p><strong>Preview:</strong> {value(doc.before)} → {value(doc.after)}
      {doc.agents !== undefined && `, for ${shown(doc.agents)} ${
          Number(doc.agents) === 1 ? "agent" : "agents"}`}.
      {doc.changes === false && " Nothing changes."}</p>
    {changes.length > 0 && <ul>{changes.slice(0, 20).map((c: any, i) => <li key={i}>
      {typeof c === "object" ? shown(c.hostname ?? c.id ?? c) : shown(c)}</li>)}</ul>}
  </div>;
}

export function Policies({ me }: { me: Me }) {
  const l = useLoad(() => get("/api/v1/policies"), "policies");
  const gl = useLoad(() => get("/api/v1/groups"), "groups-page");
  const groups = useGroups();
  const admin = roleAtLeast(me, "admin");
  const [scope, setScope] = useState("all");
  const [target, setTarget] = useState("");
  const [key, setKey] = useState(KEYS[0][0]);
  const [text, setText] = useState("true");
  const [preview, setPreview] = useState<any>(null);
  const [refusal, setRefusal] = useState("");
  const [checking, setChecking] = useState(false);
  const [run, st] = useAction();
  const kind = (KEYS.find((k) => k[0] === key) || KEYS[0])[1];
  const rows = list(Array.isArray(l.data) ? l.data : l.data?.items ?? l.data?.policies);
  const groupRows = list(Array.isArray(gl.data) ? gl.data : gl.data?.items ?? gl.data?.groups);
  const body = () => ({ scope, target: scope === "all" ? "" : target, key,
                        value: policyValue(kind, text) });

  function edited() {
    setPreview(null);
    setRefusal("");
    st.clear();
  }

  async function check(e: Event) {
    e.preventDefault();
    setChecking(true);
    setPreview(null);
    setRefusal("");
    try {
      const r = await post("/api/v1/policies/check", body()) || {};
      if (r.valid === false) setRefusal(String(r.why || "the value is not valid"));
      else setPreview(r);
    } catch (err) {
      setRefusal(errorText(err));
    } finally {
      setChecking(false);
    }
  }

  async function save() {
    if (await run(() => put("/api/v1/policies", body()), "Saved.")) {
      setPreview(null);
      l.reload();
    }
  }

  return <div class="page">
    {admin && <Section title="Change a policy">
      <form class="inline-form" onSubmit={check}>
        <Select label="For" value={scope} onValue={(v) => { setScope(v); edited(); }}
                options={[["all", "every agent"], ["group", "a group"], ["agent", "one agent"]]} />
        {scope !== "all" && <div class="field">
          <label for="pol-target">{scope === "group" ? "Group" : "Agent id"}</label>
          <input id="pol-target" list="pol-groups" value={target} maxLength={128} required
                 onInput={(e) => { setTarget((e.currentTarget as HTMLInputElement).value);
                                   edited(); }} />
          <datalist id="pol-groups">{groups.map((g) => <option key={g} value={g} />)}</datalist>
        </div>}
        <Select label="Setting" value={key}
                onValue={(v) => {
                  setKey(v);
                  const k = KEYS.find((x) => x[0] === v);
                  setText(k && k[1] === "bool" ? "true" : "");
                  edited();
                }}
                options={KEYS.map(([k, , t]) => [k, t] as [string, string])} />
        {kind === "bool"
             ? <Select label="Value" value={text} onValue={(v) => { setText(v); edited(); }}
                       options={[["true", "on"], ["false", "off"]]} />
             : kind === "list"
                 ? <div class="field grow"><label for="pol-value">Value</label>
                     <textarea id="pol-value" value={text} maxLength={8192} rows={3}
                               onInput={(e) => { setText((e.currentTarget as HTMLTextAreaElement)
                                                             .value); edited(); }} /></div>
                 : <div class="field"><label for="pol-value">Value</label>
                     <input id="pol-value" value={text} maxLength={256}
                            onInput={(e) => { setText((e.currentTarget as HTMLInputElement).value);
                                              edited(); }} /></div>}
        <button type="submit" disabled={checking}>Preview the change</button>
        <button type="button" class="primary" disabled={!preview || st.busy}
                onClick={save}>Save</button>
      </form>
      <Busy on={checking} label="Checking…" />
      {refusal && <p class="error" role="alert">Refused: {refusal}</p>}
      <Preview doc={preview} />
      <Busy on={st.busy} label="Saving…" />
      <ErrorBox text={st.error} />
      <Notice text={st.notice} />
    </Section>}
    <Section title="Policies set">
      <LoadState l={l} />
      <Table label="Policies set" head={["For", "Setting", "Value", ""]} empty={!rows.length}>
        {rows.map((p: any, i) => <tr key={i}>
          <td>{shown(p.scope)}{p.target ? ": " : ""}{shown(p.target)}</td>
          <td>{shown(p.key)}</td>
          <td>{shown(p.value)}</td>
          <td>{admin && <button type="button" disabled={st.busy}
                                aria-label={`Remove ${shown(p.key)} for ${shown(p.scope)} ${shown(p.target)}`}
                                onClick={async () => {
                                  if (await run(() => del("/api/v1/policies", {
                                        scope: p.scope, target: p.target, key: p.key }),
                                                "Removed.")) l.reload();
                                }}>Remove</button>}</td>
        </tr>)}
      </Table>
    </Section>
    <Section title="Groups">
      <LoadState l={gl} />
      <Table label="Groups" head={["Group", "Agents"]} empty={!groupRows.length}>
        {groupRows.map((g: any, i) => {
          const name = typeof g === "string" ? g : g?.name;
          return <tr key={i}>
            <td><a href={"#/agents?group=" + encodeURIComponent(name)}>{shown(name)}</a></td>
            <td class="n">{shown(typeof g === "object" ? g.agents ?? g.count : "")}</td>
          </tr>;
        })}
      </Table>
    </Section>
  </div>;
}
