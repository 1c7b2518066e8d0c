// The detections inbox: filters, state changes (with a note) for the
// selected detections, and "False positive": the file's digest allowed for
// its agent, its group or the fleet, and the detection resolved.
import { useState } from "preact/hooks";
import { get, Me, Page, post, roleAtLeast, seg } from "../api";
import { Busy, Check, ErrorBox, Field, FilterInput, LoadState, Notice, Pager, Section, Select,
         shown, Table, useAction, useLoad, useSelection, when } from "../ui";
import { expiryDays } from "./allowlist";
import { GroupFilter, SortHead, Tag, useGroups } from "./common";

// The false-positive form for one detection.
function FalsePositive(props: { d: any; onDone: (text: string) => void;
                                onCancel: () => void }) {
  const { d } = props;
  const [scope, setScope] = useState("agent");
  const [days, setDays] = useState("");
  const [note, setNote] = useState("");
  const [run, st] = useAction();
  async function submit(e: Event) {
    e.preventDefault();
    const n = expiryDays(days);
    const ok = await run(async () => {
      if (Number.isNaN(n)) throw new Error("The expiry takes a number of days.");
      await post("/api/v1/detections/" + seg(d.id) + "/false-positive",
                 { scope, note, ...(n === undefined ? {} : { expires_in_days: n }) });
    });
    if (ok) props.onDone(`Detection ${d.id} resolved; its file is on the allow list.`);
  }
  return <Section title={"False positive: " + shown(d.threat)}>
    <p class="sub">{shown(d.path)} · SHA-256 {shown(d.sha256)}</p>
    <form class="inline-form" onSubmit={submit} aria-label="Mark as a false positive">
      <Select label="Allow it for" value={scope} onValue={setScope}
              options={[["agent", "this agent"], ["group", "its group (" + shown(d.group) + ")"],
                        ["all", "the fleet"]]} />
      <Field label="Expires after (days)" value={days} onValue={setDays} inputMode="numeric"
             placeholder="never" maxLength={4} />
      <Field label="Note" value={note} onValue={setNote} maxLength={1000} />
      <button type="submit" class="primary" disabled={st.busy}>Allow and resolve</button>
      <button type="button" onClick={props.onCancel}>Cancel</button>
    </form>
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
  </Section>;
}

const STATES = ["new", "acknowledged", "resolved"];

function dayStart(d: string): number | undefined {
  const t = Date.parse(d + "T00:00:00");
  return Number.isFinite(t) ? Math.floor(t / 1000) : undefined;
}

export function Detections({ me }: { me: Me }) {
  const [state, setState] = useState("new");
  const [group, setGroup] = useState("");
  const [threat, setThreat] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [sort, setSort] = useState("-time");
  const [page, setPage] = useState(1);
  const [perPage, setPerPage] = useState(50);
  const groups = useGroups();
  const toDay = dayStart(to);
  const query = { state, group, threat, from: dayStart(from),
                  // The To day included: the server's end is exclusive.
                  to: toDay === undefined ? undefined : toDay + 86400,
                  sort, page, per_page: perPage };
  const l = useLoad<Page<any>>(() => get("/api/v1/detections", query), JSON.stringify(query));
  const sel = useSelection();
  const [newState, setNewState] = useState("acknowledged");
  const [note, setNote] = useState("");
  const [run, st] = useAction();
  const [fp, setFp] = useState<any>(null);
  const items = l.data?.items || [];
  const ids = items.map((d) => String(d.id));
  const canChange = roleAtLeast(me, "operator");
  const filter = (set: (v: string) => void) => (v: string) => {
    set(v);
    setPage(1);
    sel.clear();
  };

  async function change(e: Event) {
    e.preventDefault();
    let n = 0;
    const ok = await run(async () => {
      const r = await post("/api/v1/detections/bulk", { ids: [...sel.sel].map(Number),
                                                        state: newState, note });
      n = Array.isArray(r?.ids) ? r.ids.length : Number(r?.changed ?? sel.sel.size);
    });
    if (ok) st.setNotice(`${n} marked ${newState}.`);
    if (ok) {
      sel.clear();
      setNote("");
      l.reload();
    }
  }

  return <div class="page">
    <form class="filters" onSubmit={(e) => e.preventDefault()}>
      <Select label="State" value={state} onValue={filter(setState)}
              options={[["", "any"], ...STATES.map((s) => [s, s] as [string, string])]} />
      <GroupFilter id="det-group" value={group} groups={groups} onValue={filter(setGroup)} />
      <div class="field">
        <label for="det-threat">Threat</label>
        <FilterInput id="det-threat" value={threat} maxLength={128} onCommit={filter(setThreat)} />
      </div>
      <div class="field">
        <label for="det-from">From</label>
        <FilterInput id="det-from" type="date" value={from} onCommit={filter(setFrom)} />
      </div>
      <div class="field">
        <label for="det-to">To</label>
        <FilterInput id="det-to" type="date" value={to} onCommit={filter(setTo)} />
      </div>
    </form>
    <LoadState l={l} />
    {canChange && sel.sel.size > 0 && <form class="bulk" onSubmit={change}
                                            aria-label="Change the selected detections">
      <strong>{sel.sel.size} selected</strong>
      <Select label="Mark as" value={newState} onValue={setNewState} options={STATES} />
      <div class="field grow">
        <label for="det-note">Note</label>
        <input id="det-note" value={note} maxLength={500}
               onInput={(e) => setNote((e.currentTarget as HTMLInputElement).value)} />
      </div>
      <button type="submit" class="primary" disabled={st.busy}>Apply</button>
      <Busy on={st.busy} />
    </form>}
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
    {fp && <FalsePositive key={fp.id} d={fp} onCancel={() => setFp(null)}
                          onDone={(text) => { setFp(null); st.setNotice(text); l.reload(); }} />}
    {l.data && <>
      <Table label="Detections" empty={!items.length} head={[
        canChange ? <Check label="Select every detection on this page"
                           checked={ids.length > 0 && ids.every((i) => sel.sel.has(i))}
                           onChange={(on) => sel.setAll(ids, on)} /> : "",
        <SortHead label="When" field="time" sort={sort} onSort={setSort} />,
        "Agent",
        <SortHead label="Threat" field="threat" sort={sort} onSort={setSort} />,
        "Path",
        <SortHead label="State" field="state" sort={sort} onSort={setSort} />,
        "Note",
        "",
      ]}>
        {items.map((d) => <tr key={d.id}>
          <td>{canChange && <Check label={`Select detection ${d.id}`}
                                   checked={sel.sel.has(String(d.id))}
                                   onChange={(on) => sel.toggle(String(d.id), on)} />}</td>
          <td>{when(d.time)}</td>
          <td><a href={"#/agent/" + encodeURIComponent(d.agent ?? d.agent_id)}>
            {shown(d.hostname) || shown(d.agent ?? d.agent_id)}</a></td>
          <td>{shown(d.threat)}{d.rule ? <div class="sub">{shown(d.rule)}</div> : null}</td>
          <td class="path">{shown(d.path)}</td>
          <td><Tag v={d.state} /></td>
          <td>{shown(d.note)}{d.state_by ? <div class="sub">{shown(d.state_by)},
            {" " + when(d.state_at)}</div> : null}</td>
          <td>{canChange && d.sha256 &&
               <button type="button" aria-label={`False positive: detection ${d.id}`}
                       onClick={() => { st.clear(); setFp(d); }}>False positive</button>}</td>
        </tr>)}
      </Table>
      <Pager page={l.data.page || page} perPage={l.data.per_page || perPage} total={l.data.total}
             onPage={(p) => { setPage(p); sel.clear(); }}
             onPerPage={(n) => { setPerPage(n); setPage(1); sel.clear(); }} />
    </>}
  </div>;
}
