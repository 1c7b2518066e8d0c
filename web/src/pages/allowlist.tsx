// The fleet's allow list: digests the agents never treat as a threat, for
// every agent, a group or one agent, each until it expires; added here by
// digest or from a detection ("False positive" on the detections page).
import { useState } from "preact/hooks";
import { del, get, Me, Page, post, roleAtLeast, seg } from "../api";
import { Busy, ErrorBox, Field, LoadState, Notice, Pager, Section, Select, shown, Table,
         useAction, useLoad, when } from "../ui";
import { useGroups } from "./common";

const SCOPES: [string, string][] = [["all", "the fleet"], ["group", "a group"],
                                    ["agent", "one agent"]];

export function scopeText(scope: unknown, target: unknown): string {
  if (scope === "all") return "the fleet";
  if (scope === "group") return "group " + shown(target);
  return "agent " + shown(target);
}

// A number of days from a field ("" for never); NaN when it is not one.
export function expiryDays(text: string): number | undefined {
  const t = text.trim();
  if (!t) return undefined;
  return /^\d+$/.test(t) ? Number(t) : NaN;
}

export function AllowList({ me }: { me: Me }) {
  const [scope, setScope] = useState("");
  const [expired, setExpired] = useState("false");
  const [page, setPage] = useState(1);
  const [perPage, setPerPage] = useState(50);
  const query = { scope, expired: expired || undefined, page, per_page: perPage };
  const l = useLoad<Page<any>>(() => get("/api/v1/allow-list", query), JSON.stringify(query));
  const groups = useGroups();
  const canEdit = roleAtLeast(me, "operator");
  const [sha, setSha] = useState("");
  const [addScope, setAddScope] = useState("all");
  const [target, setTarget] = useState("");
  const [days, setDays] = useState("");
  const [note, setNote] = useState("");
  const [run, st] = useAction();
  const items = l.data?.items || [];

  async function add(e: Event) {
    e.preventDefault();
    const d = expiryDays(days);
    const ok = await run(async () => {
      if (Number.isNaN(d)) throw new Error("The expiry takes a number of days.");
      await post("/api/v1/allow-list", {
        sha256: sha.trim(), scope: addScope,
        ...(addScope === "all" ? {} : { target: target.trim() }),
        ...(d === undefined ? {} : { expires_in_days: d }), note });
    }, "Added.");
    if (ok) {
      setSha("");
      setNote("");
      l.reload();
    }
  }

  return <div class="page">
    {canEdit && <Section title="Allow a file by its digest">
      <form class="inline-form" onSubmit={add}>
        <Field label="SHA-256" value={sha} onValue={setSha} required maxLength={64}
               pattern="[0-9a-fA-F]{64}" placeholder="64 hex digits" />
        <Select label="For" value={addScope} onValue={setAddScope} options={SCOPES} />
        {addScope !== "all" && <div class="field">
          <label for="allow-target">{addScope === "group" ? "Group" : "Agent id"}</label>
          <input id="allow-target" list="allow-groups" value={target} maxLength={64} required
                 onInput={(e) => setTarget((e.currentTarget as HTMLInputElement).value)} />
          <datalist id="allow-groups">{groups.map((g) => <option key={g} value={g} />)}</datalist>
        </div>}
        <Field label="Expires after (days)" value={days} onValue={setDays} inputMode="numeric"
               placeholder="never" maxLength={4} />
        <Field label="Note" value={note} onValue={setNote} maxLength={1000} />
        <button type="submit" class="primary" disabled={st.busy}>Add</button>
      </form>
    </Section>}
    <form class="filters" onSubmit={(e) => e.preventDefault()}>
      <Select label="Scope" value={scope} onValue={(v) => { setScope(v); setPage(1); }}
              options={[["", "any"], ...SCOPES]} />
      <Select label="Expired" value={expired} onValue={(v) => { setExpired(v); setPage(1); }}
              options={[["false", "in force"], ["true", "expired"], ["", "both"]]} />
    </form>
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
    <LoadState l={l} />
    {l.data && <>
      <Table label="Allow list" empty={!items.length}
             head={["SHA-256", "For", "Note", "Added", "Expires", ""]}>
        {items.map((a) => <tr key={a.id}>
          <td class="path">{shown(a.sha256)}</td>
          <td>{scope === "agent" || a.scope !== "agent" ? scopeText(a.scope, a.target)
               : <a href={"#/agent/" + encodeURIComponent(String(a.target))}>
                   {scopeText(a.scope, a.target)}</a>}</td>
          <td>{shown(a.note)}</td>
          <td>{when(a.created)}<div class="sub">{shown(a.created_by)}</div></td>
          <td>{a.expires ? when(a.expires) : "never"}{a.expired ? " (expired)" : ""}</td>
          <td>{canEdit && <button type="button" aria-label={"Remove " + shown(a.sha256)}
                                  disabled={st.busy} onClick={async () => {
                                    if (await run(() => del("/api/v1/allow-list/" + seg(a.id)),
                                                  "Removed.")) l.reload();
                                  }}>Remove</button>}</td>
        </tr>)}
      </Table>
      <Pager page={l.data.page || page} perPage={l.data.per_page || perPage} total={l.data.total}
             onPage={setPage} onPerPage={(n) => { setPerPage(n); setPage(1); }} />
    </>}
  </div>;
}
