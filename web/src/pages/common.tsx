// What several pages share: the group list, sortable column heads and the
// bulk command form.
import { useState } from "preact/hooks";
import { COMMANDS, get, Me, post, roleAtLeast } from "../api";
import { Busy, ErrorBox, FilterInput, list, Notice, Select, shown, useAction,
         useLoad } from "../ui";

export function useGroups(): string[] {
  const l = useLoad(() => get("/api/v1/groups"), "groups");
  const d: any = l.data;
  const items = list(Array.isArray(d) ? d : d?.items ?? d?.groups);
  return items.map((g: any) => String(typeof g === "string" ? g : g?.name ?? "")).filter(Boolean);
}

// A column head that sorts by `field` ("-field" descending).
// A group filter: any name can be typed, the known groups are offered.
export function GroupFilter(props: { id: string; value: string; groups: string[];
                                     onValue: (v: string) => void }) {
  return <div class="field">
    <label for={props.id}>Group</label>
    <FilterInput id={props.id} list={props.id + "-list"} value={props.value} maxLength={64}
                 placeholder="any" onCommit={(v) => props.onValue(v.trim())} />
    <datalist id={props.id + "-list"}>
      {props.groups.map((g) => <option key={g} value={g} />)}
    </datalist>
  </div>;
}

export function SortHead(props: { label: string; field: string; sort: string;
                                  onSort: (s: string) => void }) {
  const on = props.sort === props.field || props.sort === "-" + props.field;
  const desc = props.sort === "-" + props.field;
  return <button type="button" class="sort"
                 aria-label={`${props.label}, sort ${on && !desc ? "descending" : "ascending"}`}
                 onClick={() => props.onSort(on && !desc ? "-" + props.field : props.field)}>
    {props.label}{on ? (desc ? " ▼" : " ▲") : ""}
  </button>;
}

export function stateClass(state: unknown): string {
  const s = String(state || "");
  if (/^protected$|^ok$|^done$|^resolved$/.test(s)) return "tag ok";
  if (/fail|unprotected|offline|stopped|^new$|expired|stale|old_|no_recent|uninstalled|paused|realtime_off/
          .test(s)) {
    return "tag warn";
  }
  return "tag";
}

// A status word as people read it ("old_program": "old program").
export function statusText(v: unknown): string {
  return shown(v).replace(/_/g, " ");
}

export function Tag({ v }: { v: unknown }) {
  return <span class={stateClass(v)}>{statusText(v) || "—"}</span>;
}

// Queues a command for the agents `ids`, a group or every agent.
export function QueueCommand(props: { me: Me; scope: "agent" | "group" | "all" | "choose";
                                      target?: string; ids?: string[]; done?: () => void;
                                      // Where the outcome is told when the form goes with it.
                                      onNotice?: (text: string) => void }) {
  const [name, setName] = useState<string>(COMMANDS[0]);
  const [scope, setScope] = useState(props.scope === "choose" ? "all" : props.scope);
  const [target, setTarget] = useState(props.target || "");
  const [run, st] = useAction();
  const groups = useGroups();
  if (!roleAtLeast(props.me, "operator")) return null;
  async function submit(e: Event) {
    e.preventDefault();
    let n = 0;
    const ok = await run(async () => {
      const r = props.ids
                    ? await post("/api/v1/agents/bulk", { ids: props.ids, action: "command",
                                                          command: name })
                    : await post("/api/v1/commands", { name, scope,
                                                       target: scope === "all" ? "" : target });
      n = Array.isArray(r?.ids) ? r.ids.length : Number(r?.queued ?? 0);
    });
    const told = `${name} queued for ${n} ${n === 1 ? "agent" : "agents"}.`;
    if (ok) (props.onNotice || st.setNotice)(told);
    if (ok && props.done) props.done();
  }
  return <form class="inline-form" onSubmit={submit}>
    <Select label="Command" value={name} onValue={setName} options={[...COMMANDS]} />
    {props.scope === "choose" && <>
      <Select label="For" value={scope} onValue={(v) => setScope(v as any)}
              options={[["all", "every agent"], ["group", "a group"], ["agent", "one agent"]]} />
      {scope === "group" && <Select label="Group" value={target} onValue={setTarget}
                                    options={[["", "(choose)"], ...groups.map(
                                        (g) => [g, g] as [string, string])]} />}
      {scope === "agent" && <div class="field">
        <label for="cmd-agent">Agent id</label>
        <input id="cmd-agent" value={target} maxLength={128} required
               onInput={(e) => setTarget((e.currentTarget as HTMLInputElement).value)} />
      </div>}
    </>}
    <button type="submit" disabled={st.busy || (props.ids && !props.ids.length)}>
      {props.ids ? `Queue for ${props.ids.length} selected` : "Queue command"}
    </button>
    <Busy on={st.busy} label="Queuing…" />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
  </form>;
}
