// Commands: queue one for an agent, a group or every agent; their states;
// cancel one still waiting.
import { useState } from "preact/hooks";
import { del, get, Me, Page, roleAtLeast, seg } from "../api";
import { ErrorBox, FilterInput, LoadState, Pager, Section, Select, shown, Table, useAction, useLoad,
         when } from "../ui";
import { QueueCommand, Tag } from "./common";

const STATES = ["", "pending", "sent", "acknowledged", "done", "failed", "expired", "cancelled"];

export function Commands({ me }: { me: Me }) {
  const [state, setState] = useState("");
  const [agent, setAgent] = useState("");
  const [page, setPage] = useState(1);
  const perPage = 50;
  const query = { state, agent, page, per_page: perPage, sort: "-queued" };
  const l = useLoad<Page<any>>(() => get("/api/v1/commands", query), JSON.stringify(query));
  const [run, st] = useAction();
  const items = l.data?.items || [];
  return <div class="page">
    {roleAtLeast(me, "operator") && <Section title="Queue a command">
      <QueueCommand me={me} scope="choose" done={l.reload} />
    </Section>}
    <form class="filters" onSubmit={(e) => e.preventDefault()}>
      <Select label="State" value={state} onValue={(v) => { setState(v); setPage(1); }}
              options={STATES.map((s) => [s, s || "any"] as [string, string])} />
      <div class="field">
        <label for="cmd-filter-agent">Agent id</label>
        <FilterInput id="cmd-filter-agent" value={agent} maxLength={128}
                     onCommit={(x) => { setAgent(x); setPage(1); }} />
      </div>
    </form>
    <LoadState l={l} />
    <ErrorBox text={st.error} />
    {l.data && <>
      <Table label="Commands" empty={!items.length}
             head={["Queued", "Agent", "Command", "State", "Result", ""]}>
        {items.map((c) => <tr key={c.id}>
          <td>{when(c.queued)}</td>
          <td><a href={"#/agent/" + encodeURIComponent(c.agent ?? c.agent_id)}>
            {shown(c.hostname) || shown(c.agent ?? c.agent_id)}</a></td>
          <td>{shown(c.name)}</td>
          <td><Tag v={c.state} /></td>
          <td>{shown(c.text)}</td>
          <td>{roleAtLeast(me, "operator") && (c.state === "pending" || c.state === "sent") &&
               <button type="button" disabled={st.busy}
                       aria-label={`Cancel command ${c.id}`}
                       onClick={async () => {
                         if (await run(() => del("/api/v1/commands/" + seg(c.id)))) l.reload();
                       }}>Cancel</button>}</td>
        </tr>)}
      </Table>
      <Pager page={l.data.page || page} perPage={l.data.per_page || perPage} total={l.data.total} onPage={setPage} />
    </>}
  </div>;
}
