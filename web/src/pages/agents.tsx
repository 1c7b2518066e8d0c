// Agents: search, filters, sorting and paging done by the server; bulk
// moves to a group and bulk commands.
import { useState } from "preact/hooks";
import { get, Me, Page, post, roleAtLeast } from "../api";
import { Busy, Check, ErrorBox, FilterInput, hashQuery, LoadState, Notice, Pager, Select, shown,
         Table, useAction, useLoad, useSelection, when } from "../ui";
import { GroupFilter, QueueCommand, SortHead, Tag, useGroups } from "./common";

const STATES: [string, string][] = [
  ["", "any"], ["protected", "protected"], ["unprotected", "not protected"], ["online", "online"],
  ["offline", "offline"], ["stale", "not seen for a day"], ["stopped", "stopped"],
  ["uninstalled", "uninstalled"], ["paused", "paused"], ["realtime_off", "realtime off"],
  ["old_signatures", "old signatures"],
  ["old_program", "old program"], ["no_recent_scan", "no recent scan"]];

export function Agents({ me }: { me: Me }) {
  const start = hashQuery();
  const [q, setQ] = useState(start.get("q") || "");
  const [applied, setApplied] = useState(start.get("q") || "");
  const [group, setGroup] = useState(start.get("group") || "");
  const [state, setState] = useState(start.get("state") || "");
  const [version, setVersion] = useState(start.get("version") || "");
  const [sort, setSort] = useState("hostname");
  const [page, setPage] = useState(1);
  const [perPage, setPerPage] = useState(50);
  const groups = useGroups();
  const query = { q: applied, group, state, version, sort, page, per_page: perPage };
  const l = useLoad<Page<any>>(() => get("/api/v1/agents", query), JSON.stringify(query));
  const sel = useSelection();
  const [moveTo, setMoveTo] = useState("");
  const [run, st] = useAction();
  const items = l.data?.items || [];
  const ids = items.map((a) => String(a.id));
  // A viewer reads only: nothing to select.
  const canAct = roleAtLeast(me, "operator");

  const filter = (set: (v: string) => void) => (v: string) => {
    set(v);
    setPage(1);
    sel.clear();
  };

  async function move(e: Event) {
    e.preventDefault();
    let n = 0;
    const ok = await run(async () => {
      const r = await post("/api/v1/agents/bulk", { ids: [...sel.sel], action: "move",
                                                    group: moveTo });
      n = Array.isArray(r?.ids) ? r.ids.length : sel.sel.size;
    });
    if (ok) st.setNotice(`Moved ${n} agents to ${moveTo || "no group"}.`);
    if (ok) {
      sel.clear();
      l.reload();
    }
  }

  return <div class="page">
    <form class="filters" role="search" onSubmit={(e) => {
      e.preventDefault();
      setApplied(q);
      setPage(1);
      sel.clear();
    }}>
      <div class="field">
        <label for="agent-q">Search</label>
        <input id="agent-q" type="search" value={q} maxLength={128}
               placeholder="host name or id"
               onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} />
      </div>
      <button type="submit">Search</button>
      <GroupFilter id="agent-group" value={group} groups={groups} onValue={filter(setGroup)} />
      <Select label="State" value={state} onValue={filter(setState)}
              options={STATES} />
      <div class="field">
        <label for="agent-version">Version</label>
        <FilterInput id="agent-version" value={version} maxLength={32}
                     onCommit={filter(setVersion)} />
      </div>
    </form>
    <LoadState l={l} />
    {sel.sel.size > 0 && <div class="bulk" aria-label="With the selected agents">
      <strong>{sel.sel.size} selected</strong>
      {roleAtLeast(me, "admin") && <form class="inline-form" onSubmit={move}>
        <div class="field">
          <label for="move-to">Move to group</label>
          <input id="move-to" list="group-names" value={moveTo} maxLength={64}
                 onInput={(e) => setMoveTo((e.currentTarget as HTMLInputElement).value)} />
          <datalist id="group-names">{groups.map((g) => <option key={g} value={g} />)}</datalist>
        </div>
        <button type="submit" disabled={st.busy}>Move</button>
      </form>}
      <QueueCommand me={me} scope="agent" ids={[...sel.sel]} done={() => sel.clear()}
                    onNotice={st.setNotice} />
      <Busy on={st.busy} />
      <ErrorBox text={st.error} />
    </div>}
    <Notice text={st.notice} />
    {l.data && <>
      <Table label="Agents" empty={!items.length} head={[
        canAct ? <Check label="Select every agent on this page"
                        checked={ids.length > 0 && ids.every((i) => sel.sel.has(i))}
                        onChange={(on) => sel.setAll(ids, on)} /> : "",
        <SortHead label="Host" field="hostname" sort={sort} onSort={setSort} />,
        <SortHead label="State" field="status" sort={sort} onSort={setSort} />,
        <SortHead label="Group" field="group" sort={sort} onSort={setSort} />,
        <SortHead label="Version" field="version" sort={sort} onSort={setSort} />,
        <SortHead label="Last seen" field="last_seen" sort={sort} onSort={setSort} />,
        <SortHead label="Detections" field="detected" sort={sort} onSort={setSort} />,
      ]}>
        {items.map((a) => <tr key={a.id}>
          <td>{canAct && <Check label={"Select " + shown(a.hostname || a.id)}
                                checked={sel.sel.has(String(a.id))}
                                onChange={(on) => sel.toggle(String(a.id), on)} />}</td>
          <td><a href={"#/agent/" + encodeURIComponent(a.id)}>{shown(a.hostname) || "(no name)"}</a>
            <div class="sub">{shown(a.id)}</div></td>
          <td><Tag v={a.status ?? a.state} /></td>
          <td>{shown(a.group) || "—"}</td>
          <td>{shown(a.version)}</td>
          <td>{when(a.last_seen)}</td>
          <td class="n">{shown(a.detected ?? a.detections)}</td>
        </tr>)}
      </Table>
      <Pager page={l.data.page || page} perPage={l.data.per_page || perPage} total={l.data.total}
             onPage={(p) => { setPage(p); sel.clear(); }}
             onPerPage={(n) => { setPerPage(n); setPage(1); sel.clear(); }} />
    </>}
  </div>;
}
