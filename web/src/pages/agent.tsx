// One agent: its state and counters, the policy in effect with where each
// value comes from, its detections, bug reports and commands, and its
// heartbeats over the last day.
import { useMemo, useState } from "preact/hooks";
import { del, get, Me, roleAtLeast, seg } from "../api";
import { Chart } from "../chart";
import { Busy, ErrorBox, list, LoadState, Section, shown, Stat, Table, useAction, useLoad,
         when } from "../ui";
import { QueueCommand, Tag } from "./common";
import { policyLabel } from "./policies";

// Policy rows from [{key, value, origin}] or {key: {value, origin}}.
function policyRows(v: unknown): { key: string; value: unknown; origin: unknown }[] {
  if (Array.isArray(v)) return v.map((r: any) => ({ key: String(r?.key ?? ""), value: r?.value,
                                                      origin: r?.origin ?? r?.scope }));
  if (v && typeof v === "object") {
    return Object.entries(v as Record<string, any>).map(([key, r]) => ({
      key, value: r && typeof r === "object" && "value" in r ? r.value : r,
      origin: r && typeof r === "object" ? r.origin ?? r.scope : "" }));
  }
  return [];
}

// Heartbeats counted per hour of the last day.
function perHour(beats: unknown[]): { times: number[]; values: number[] } {
  const stamps = beats.map((b: any) => Number(typeof b === "object" ? b?.time ?? b?.at : b))
                     .filter((t) => t > 0);
  const now = Math.floor(Date.now() / 1000);
  const first = Math.floor((now - 86400) / 3600) * 3600;
  const times: number[] = [];
  const values: number[] = [];
  for (let t = first; t <= now; t += 3600) {
    times.push(t);
    values.push(stamps.filter((s) => s >= t && s < t + 3600).length);
  }
  return { times, values };
}

// A true/false the agent reported; older agents report neither.
function reported(v: unknown, yes: string, no: string): string {
  return v === true ? yes : v === false ? no : "not reported";
}

export function Agent({ me, arg }: { me: Me; arg: string }) {
  const l = useLoad(() => get("/api/v1/agents/" + seg(arg)), arg);
  const a: any = l.data ? (l.data.agent ?? l.data) : null;
  const [run, st] = useAction();
  const [gone, setGone] = useState(false);
  const beats = useMemo(() => perHour(list(l.data?.heartbeats)), [l.data]);
  const series = useMemo(() => [{ label: "Heartbeats", values: beats.values,
                                  kind: "bars" as const }], [beats]);
  if (!a) return <div class="page"><LoadState l={l} /></div>;
  if (gone) return <p role="status">The agent was removed. <a href="#/agents">Back to agents</a></p>;
  const policy = policyRows(l.data.policy ?? l.data.effective_policy);
  const detections = list(l.data.detections?.items ?? l.data.detections);
  const reports = list(l.data.bug_reports ?? l.data.reports);
  const commands = list(l.data.commands?.items ?? l.data.commands);
  return <div class="page">
    <h2 class="agent-name" data-test="agent-host">{shown(a.hostname) || "(no name)"}</h2>
    <p class="sub">{shown(a.id)}</p>
    <div class="stats">
      <Stat label="state" value={<Tag v={a.status ?? a.state} />} />
      <Stat label="last seen" value={when(a.last_seen)} />
      <Stat label="version" value={shown(a.version)} />
      <Stat label="signatures" value={shown(a.sigs_version)} />
      <Stat label="files scanned" value={shown(a.scanned)} />
      <Stat label="detections" value={shown(a.detected)} />
      <Stat label="group" value={shown(a.group) || "—"} />
    </div>
    <dl class="facts">
      <dt>Registered</dt><dd>{when(a.registered)}</dd>
      <dt>Last quick scan</dt><dd>{shown(a.last_quick) || "never"}</dd>
      <dt>Last full scan</dt><dd>{shown(a.last_full) || "never"}</dd>
      <dt>Realtime protection</dt><dd>{reported(a.realtime, "on", "off")}</dd>
      <dt>Paused</dt><dd>{reported(a.paused, "yes", "no")}</dd>
      {a.stopped && <><dt>Stopped</dt><dd>{shown(a.stopped)} at {when(a.stopped_at)}</dd></>}
    </dl>
    <Section title="Actions">
      <QueueCommand me={me} scope="agent" ids={[String(a.id)]} done={l.reload} />
      {roleAtLeast(me, "admin") && <div class="inline-form">
        <button type="button" class="danger" disabled={st.busy} onClick={async () => {
          if (!confirm("Remove this agent from the fleet?")) return;
          if (await run(() => del("/api/v1/agents/" + seg(a.id)))) setGone(true);
        }}>Remove agent</button>
        <Busy on={st.busy} />
        <ErrorBox text={st.error} />
      </div>}
    </Section>
    <Section title="Heartbeats (last day)">
      <Chart title="Heartbeats per hour" times={beats.times} series={series} height={160} />
    </Section>
    <Section title="Policy in effect">
      <Table label="Policy in effect" head={["Setting", "Value", "From"]} empty={!policy.length}>
        {policy.map((p) => <tr key={p.key}>
          <td>{policyLabel(p.key)}<div class="sub">{shown(p.key)}</div></td>
          <td>{p.value === null || p.value === undefined ? "the agent's own setting"
                                                         : shown(p.value)}</td>
          <td>{shown(p.origin) || "default"}</td>
        </tr>)}
      </Table>
    </Section>
    <Section title="Detections">
      <Table label="Detections of this agent" head={["When", "Threat", "Path", "State"]}
             empty={!detections.length}>
        {detections.map((d: any, i) => <tr key={d.id ?? i}>
          <td>{when(d.time)}</td><td>{shown(d.threat)}</td><td class="path">{shown(d.path)}</td>
          <td><Tag v={d.state} /></td>
        </tr>)}
      </Table>
    </Section>
    <Section title="Commands">
      <Table label="Commands of this agent" head={["Queued", "Command", "State", "Result"]}
             empty={!commands.length}>
        {commands.map((c: any, i) => <tr key={c.id ?? i}>
          <td>{when(c.queued)}</td><td>{shown(c.name)}</td><td><Tag v={c.state} /></td>
          <td>{shown(c.text)}</td>
        </tr>)}
      </Table>
    </Section>
    <Section title="Bug reports">
      <Table label="Bug reports of this agent" head={["When", "Version", "Description"]}
             empty={!reports.length}>
        {reports.map((r: any, i) => <tr key={r.id ?? i}>
          <td>{when(r.time)}</td><td>{shown(r.version)}</td>
          <td><details><summary>{shown(r.description) || "(none)"}</summary>
            <pre>{shown(r.diagnostics, true)}</pre></details></td>
        </tr>)}
      </Table>
    </Section>
  </div>;
}
