// Protection at a glance: how many agents are protected, why the rest are
// not, detections per day, the versions in use and what needs attention.
import { useMemo } from "preact/hooks";
import { get } from "../api";
import { Chart } from "../chart";
import { statusText } from "./common";
import { list, LoadState, num, Section, shown, Stat, Table, useLoad } from "../ui";

// [label, count] pairs from either [{<key>, count}] or {label: count}.
export function pairs(v: unknown, key: string): [string, number][] {
  if (Array.isArray(v)) {
    return v.map((x: any) => [String(x?.[key] ?? x?.name ?? x?.[0] ?? ""),
                              num(x?.count ?? x?.n ?? x?.[1])]);
  }
  if (v && typeof v === "object") {
    return Object.entries(v as Record<string, unknown>).map(([k, n]) => [k, num(n)]);
  }
  return [];
}

// Counts per day, oldest first and ending today (UTC), as [day, count].
function dailyCounts(counts: number[]): [string, number][] {
  const today = Math.floor(Date.now() / 86400000) * 86400;
  return counts.map((n, i) => [String(today - (counts.length - 1 - i) * 86400), n]);
}

export function Overview() {
  const l = useLoad(() => get("/api/v1/overview"), "overview");
  const o: any = l.data || {};
  const reasons = pairs(o.by_status ?? o.unprotected ?? o.by_reason, "status")
                      .filter(([r]) => r !== "protected");
  const versions = pairs(o.versions, "version");
  const stopped = pairs(o.stopped, "reason");
  const perDay = useMemo(() => {
    const raw = o.per_day ?? o.detections_per_day ?? o.detections;
    const days = Array.isArray(raw) && raw.every((x) => typeof x === "number")
                     ? dailyCounts(raw as number[]) : pairs(raw, "day");
    return { times: days.map(([d]) => (/^\d+$/.test(d) ? Number(d)
                                                       : Date.parse(d + "T00:00:00Z") / 1000)),
             series: [{ label: "Detections", values: days.map(([, n]) => n),
                        kind: "bars" as const }] };
  }, [l.data]);
  const attention = list(o.attention ?? o.needs_attention);
  const total = num(o.total);
  const prot = num(o.protected ?? o.protected_now);
  return <div class="page">
    <LoadState l={l} />
    {l.data && <>
      <div class="stats">
        <Stat label="agents protected now" value={`${prot} of ${total}`}
              tone={prot < total ? "warn" : "ok"} />
        {reasons.map(([r, n]) => <Stat key={r} label={statusText(r)} value={n}
                                        tone="warn" />)}
        {stopped.map(([r, n]) => <Stat key={"s" + r} label={"stopped: " + shown(r)} value={n}
                                        tone="warn" />)}
      </div>
      <Section title="Detections per day (30 days)">
        {perDay.times.length ? <Chart title="Detections per day" times={perDay.times}
                                       series={perDay.series} />
                             : <p>No detections in the last 30 days.</p>}
      </Section>
      <div class="cols">
        <Section title="Needs attention">
          <Table label="Agents that need attention" head={["Agent", "Why"]}
                 empty={!attention.length}>
            {attention.map((row: any, i) => {
              const a = row?.agent ?? row;
              const n = num(row?.new_detections);
              return <tr key={i}>
                <td>{a?.id ? <a href={"#/agent/" + encodeURIComponent(a.id)}>
                               {shown(a.hostname || a.id)}</a>
                           : shown(a?.hostname)}</td>
                <td>{n ? `${n} new ${n === 1 ? "detection" : "detections"}`
                       : statusText(row?.reason ?? a?.status ?? a?.state)}</td>
              </tr>;
            })}
          </Table>
        </Section>
        <Section title="Versions in use">
          <Table label="Versions in use" head={["Version", "Agents"]} empty={!versions.length}>
            {versions.map(([v, n]) => <tr key={v}>
              <td><a href={"#/agents?version=" + encodeURIComponent(v)}>{shown(v)}</a></td>
              <td class="n">{n}</td>
            </tr>)}
          </Table>
        </Section>
      </div>
    </>}
  </div>;
}
