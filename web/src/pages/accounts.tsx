// Accounts and API tokens.
import { useState } from "preact/hooks";
import { del, get, Me, patch, post, put, ROLES, seg } from "../api";
import { Busy, ErrorBox, Field, list, LoadState, Notice, Section, Select, shown, Table,
         useAction, useLoad, when } from "../ui";

function groupList(text: string): string[] {
  return text.split(",").map((s) => s.trim()).filter(Boolean);
}

const roleOptions = ROLES.map((r) => [r, r] as [string, string]);

export function Accounts({ me }: { me: Me }) {
  const l = useLoad(() => get("/api/v1/users"), "users");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState("viewer");
  const [groups, setGroups] = useState("");
  const [run, st] = useAction();
  const rows = list(Array.isArray(l.data) ? l.data : l.data?.items ?? l.data?.users);
  return <div class="page">
    <Section title="New account">
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        if (await run(() => post("/api/v1/users", { name, password, role,
                                                    groups: groupList(groups) }),
                      `Account ${name} made.`)) {
          setName("");
          setPassword("");
          l.reload();
        }
      }}>
        <Field label="Name" value={name} onValue={setName} required autoComplete="off" />
        <Field label="Password" type="password" value={password} onValue={setPassword} required
               autoComplete="new-password" />
        <Select label="Role" value={role} onValue={setRole} options={roleOptions} />
        <Field label="Limited to groups (comma separated; empty: all)" value={groups}
               onValue={setGroups} />
        <button type="submit" class="primary" disabled={st.busy}>Create</button>
      </form>
    </Section>
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
    <LoadState l={l} />
    <Table label="Accounts" head={["Name", "Role", "Groups", "Two-factor", "Made", ""]}
           empty={!rows.length}>
      {rows.map((u: any) => <tr key={u.name}>
        <td>{shown(u.name)}</td>
        <td><select aria-label={"Role of " + shown(u.name)} value={u.role}
                    disabled={st.busy || u.name === me.name}
                    onChange={async (e) => {
                      const r = (e.currentTarget as HTMLSelectElement).value;
                      if (await run(() => patch("/api/v1/users/" + seg(u.name), { role: r }),
                                    `${u.name} is now ${r}.`)) l.reload();
                    }}>
          {ROLES.map((r) => <option key={r} value={r}>{r}</option>)}
        </select></td>
        <td>{list(u.groups).map((g) => shown(g)).join(", ") || "all"}</td>
        <td>{u.totp ? "on" : "off"}{u.disabled ? " (disabled)" : ""}</td>
        <td>{when(u.created)}</td>
        <td class="actions">{u.name !== me.name && <>
          <button type="button" disabled={st.busy}
                  aria-label={(u.disabled ? "Enable account " : "Disable account ") + shown(u.name)}
                  onClick={async () => {
            if (await run(() => patch("/api/v1/users/" + seg(u.name), { disabled: !u.disabled }),
                          u.disabled ? "Enabled." : "Disabled.")) l.reload();
          }}>{u.disabled ? "Enable" : "Disable"}</button>
          <button type="button" class="danger" disabled={st.busy}
                                           aria-label={"Remove account " + shown(u.name)}
                                           onClick={async () => {
          if (!confirm(`Remove the account ${u.name}?`)) return;
          if (await run(() => del("/api/v1/users/" + seg(u.name)), "Removed.")) l.reload();
        }}>Remove</button></>}</td>
      </tr>)}
    </Table>
    <RequireTotp />
  </div>;
}

// Whether every account must sign in with a second factor.
function RequireTotp() {
  const l = useLoad(() => get("/api/v1/settings"), "settings");
  const [run, st] = useAction();
  if (!l.data) return <LoadState l={l} />;
  const on = !!l.data.require_totp;
  return <Section title="Sign-in">
    <p>Two-factor sign-in is {on ? "required of every account" : "up to each account"}.</p>
    <button type="button" disabled={st.busy} onClick={async () => {
      if (await run(() => put("/api/v1/settings", { require_totp: !on }), "Saved.")) l.reload();
    }}>{on ? "Stop requiring it" : "Require it"}</button>
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
  </Section>;
}

export function Tokens() {
  const l = useLoad(() => get("/api/v1/tokens"), "tokens");
  const [name, setName] = useState("");
  const [role, setRole] = useState("viewer");
  const [groups, setGroups] = useState("");
  const [token, setToken] = useState("");
  const [run, st] = useAction();
  const rows = list(Array.isArray(l.data) ? l.data : l.data?.items ?? l.data?.tokens);
  return <div class="page">
    <Section title="New API token">
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        setToken("");
        await run(async () => {
          const r = await post("/api/v1/tokens", { name, role, groups: groupList(groups) });
          setToken(String(r?.token ?? r?.secret ?? ""));
          setName("");
          l.reload();
        });
      }}>
        <Field label="Name" value={name} onValue={setName} required />
        <Select label="Role" value={role} onValue={setRole} options={roleOptions} />
        <Field label="Limited to groups (comma separated; empty: all)" value={groups}
               onValue={setGroups} />
        <button type="submit" class="primary" disabled={st.busy}>Create</button>
      </form>
      {token && <div class="once" role="status">
        <p>The new token, shown this once: keep it somewhere safe.</p>
        <code class="secret" data-test="new-token">{shown(token)}</code>
      </div>}
    </Section>
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
    <LoadState l={l} />
    <Table label="API tokens" head={["Name", "Role", "Groups", "Created", "Last used", ""]}
           empty={!rows.length}>
      {rows.map((t: any) => <tr key={t.id}>
        <td>{shown(t.name)}</td><td>{shown(t.role)}</td>
        <td>{list(t.groups).map((g) => shown(g)).join(", ") || "all"}</td>
        <td>{when(t.created)}</td><td>{when(t.last_used)}</td>
        <td><button type="button" class="danger" disabled={st.busy}
                    aria-label={"Revoke token " + shown(t.name)} onClick={async () => {
          if (await run(() => del("/api/v1/tokens/" + seg(t.id)), "Revoked.")) l.reload();
        }}>Revoke</button></td>
      </tr>)}
    </Table>
  </div>;
}
