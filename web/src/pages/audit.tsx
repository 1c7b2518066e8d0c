// The audit log: filters, export as CSV or JSON, and undoing a policy change.
import { useState } from "preact/hooks";
import { get, Page, post, seg, withQuery } from "../api";
import { Busy, ErrorBox, FilterInput, LoadState, Notice, Pager, shown, Table, useAction, useLoad,
         when } from "../ui";

function day(d: string, end: boolean): number | undefined {
  const t = Date.parse(d + "T00:00:00");
  return Number.isFinite(t) ? Math.floor(t / 1000) + (end ? 86399 : 0) : undefined;
}

export function Audit() {
  const [who, setWho] = useState("");
  const [action, setAction] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [page, setPage] = useState(1);
  const perPage = 50;
  const filters = { who, action, from: day(from, false), to: day(to, true) };
  const query = { ...filters, page, per_page: perPage, format: "json" };
  const l = useLoad<Page<any>>(() => get("/api/v1/audit", query), JSON.stringify(query));
  const [run, st] = useAction();
  const items = l.data?.items || [];
  const input = (id: string, label: string, v: string, set: (s: string) => void,
                 type = "text") => <div class="field">
    <label for={id}>{label}</label>
    <FilterInput id={id} type={type} value={v} maxLength={128}
                 onCommit={(x) => { set(x); setPage(1); }} />
  </div>;
  return <div class="page">
    <form class="filters" onSubmit={(e) => e.preventDefault()}>
      {input("aud-who", "Who", who, setWho)}
      {input("aud-action", "Action", action, setAction)}
      {input("aud-from", "From", from, setFrom, "date")}
      {input("aud-to", "To", to, setTo, "date")}
      <a class="button" href={withQuery("/api/v1/audit", { ...filters, format: "csv" })}
         download="audit.csv">Export CSV</a>
      <a class="button" href={withQuery("/api/v1/audit", { ...filters, format: "json" })}
         download="audit.json">Export JSON</a>
    </form>
    <LoadState l={l} />
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
    {l.data && <>
      <Table label="Audit log" empty={!items.length}
             head={["When", "Who", "From", "Action", "On", "Before", "After", ""]}>
        {items.map((a) => <tr key={a.id}>
          <td>{when(a.time)}</td><td>{shown(a.who)}</td><td>{shown(a.address)}</td>
          <td>{shown(a.action)}</td><td>{shown(a.target)}</td>
          <td class="json">{shown(a.before)}</td><td class="json">{shown(a.after)}</td>
          <td>{/^policy\./.test(String(a.action)) &&
               <button type="button" disabled={st.busy}
                       aria-label={`Revert change ${a.id}`} onClick={async () => {
            if (!confirm("Put this policy back as it was before this change?")) return;
            if (await run(() => post("/api/v1/audit/" + seg(a.id) + "/revert"),
                          "Reverted.")) l.reload();
          }}>Revert</button>}</td>
        </tr>)}
      </Table>
      <Pager page={l.data.page || page} perPage={l.data.per_page || perPage} total={l.data.total} onPage={setPage} />
    </>}
  </div>;
}
