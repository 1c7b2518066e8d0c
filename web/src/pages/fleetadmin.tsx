// The threat feed, updates and enrolment secrets.
import { useState } from "preact/hooks";
import { del, get, Me, post, request, roleAtLeast, seg } from "../api";
import { Busy, ErrorBox, Field, list, LoadState, Notice, Section, Select, shown, Table,
         useAction, useLoad, when } from "../ui";
import { useGroups } from "./common";

// Feed entries from [{kind, value}] or {domains: [...], ips: [...]}.
function feedRows(d: any): { kind: string; value: string }[] {
  const items = list(Array.isArray(d) ? d : d?.items);
  if (items.length) return items.map((x: any) => ({ kind: String(x.kind), value: String(x.value) }));
  return [...list<string>(d?.domains).map((v) => ({ kind: "domain", value: String(v) })),
          ...list<string>(d?.ips).map((v) => ({ kind: "ip", value: String(v) }))];
}

export function Feed({ me }: { me: Me }) {
  const l = useLoad(() => get("/api/v1/feed"), "feed");
  const [kind, setKind] = useState("domain");
  const [value, setValue] = useState("");
  const [run, st] = useAction();
  const rows = feedRows(l.data);
  const canEdit = roleAtLeast(me, "operator");
  return <div class="page">
    {canEdit && <Section title="Add to the feed">
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        if (await run(() => post("/api/v1/feed", { kind, value: value.trim() }), "Added.")) {
          setValue("");
          l.reload();
        }
      }}>
        <Select label="Kind" value={kind} onValue={setKind}
                options={[["domain", "domain"], ["ip", "IP address"]]} />
        <Field label="Value" value={value} onValue={setValue} required
               placeholder={kind === "domain" ? "bad.example" : "192.0.2.1"} />
        <button type="submit" class="primary" disabled={st.busy}>Add</button>
      </form>
    </Section>}
    <Busy on={st.busy} />
    <ErrorBox text={st.error} />
    <Notice text={st.notice} />
    <LoadState l={l} />
    <Table label="Threat feed" head={["Kind", "Value", ""]} empty={!rows.length}>
      {rows.map((r) => <tr key={r.kind + r.value}>
        <td>{shown(r.kind)}</td><td>{shown(r.value)}</td>
        <td>{canEdit && <button type="button" aria-label={"Remove " + shown(r.value)}
                                disabled={st.busy} onClick={async () => {
                                  if (await run(() => del("/api/v1/feed", r), "Removed.")) {
                                    l.reload();
                                  }
                                }}>Remove</button>}</td>
      </tr>)}
    </Table>
  </div>;
}

const UPLOAD_MAX = 64 * 1024 * 1024; // the server's limit for an upload

export function Updates() {
  const l = useLoad(() => get("/api/v1/updates"), "updates");
  const [kind, setKind] = useState("signatures");
  const [version, setVersion] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [run, st] = useAction();
  const manifest = l.data?.manifest;
  return <div class="page">
    <Section title="Publish">
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        if (!file) return;
        if (file.size > UPLOAD_MAX) {
          await run(() => Promise.reject(new Error("The file is larger than 64 MiB.")));
          return;
        }
        const path = "/api/v1/updates/" + seg(kind) +
                     (kind === "program" ? "?version=" + encodeURIComponent(version.trim()) : "");
        if (await run(() => request("POST", path, undefined, { raw: file }),
                      `${file.name} published.`)) l.reload();
      }}>
        <Select label="What" value={kind} onValue={setKind}
                options={[["signatures", "signatures"], ["program", "program"]]} />
        {kind === "program" && <Field label="Version" value={version} onValue={setVersion}
                                      required placeholder="1.4.5" />}
        <div class="field">
          <label for="upd-file">File</label>
          <input id="upd-file" type="file" required
                 onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ||
                                          null)} />
        </div>
        <button type="submit" class="primary" disabled={st.busy || !file}>Publish</button>
      </form>
      <Busy on={st.busy} label="Uploading…" />
      <ErrorBox text={st.error} />
      <Notice text={st.notice} />
    </Section>
    <Section title="What agents are offered">
      <LoadState l={l} />
      {l.data && <>
        <p>Signing key: {l.data.signing_key ? <code>{shown(l.data.signing_key)}</code>
                                            : "none (the manifest is not signed)"}</p>
        {manifest ? <pre data-test="manifest">{shown(typeof manifest === "string" ? manifest
                                                       : JSON.stringify(manifest, null, 2),
                                                   true)}</pre>
                  : <p>Nothing is published yet.</p>}
      </>}
    </Section>
  </div>;
}

export function Enrolment() {
  const l = useLoad(() => get("/api/v1/enrolment-secrets"), "enrol");
  const groups = useGroups();
  const [group, setGroup] = useState("");
  const [days, setDays] = useState("30");
  const [uses, setUses] = useState("");
  const [secret, setSecret] = useState("");
  const [run, st] = useAction();
  const rows = list(Array.isArray(l.data) ? l.data : l.data?.items ?? l.data?.secrets);
  return <div class="page">
    <Section title="New enrolment secret">
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        setSecret("");
        const d = Number(days);
        await run(async () => {
          const body: Record<string, unknown> = { group };
          if (d > 0) body.expires_days = d;
          if (uses) body.uses = Number(uses);
          const r = await post("/api/v1/enrolment-secrets", body);
          setSecret(String(r?.secret ?? r?.key ?? ""));
          l.reload();
        });
      }}>
        <div class="field">
          <label for="enr-group">Group</label>
          <input id="enr-group" list="enr-groups" value={group} maxLength={64}
                 onInput={(e) => setGroup((e.currentTarget as HTMLInputElement).value)} />
          <datalist id="enr-groups">{groups.map((g) => <option key={g} value={g} />)}</datalist>
        </div>
        <Field label="Valid for (days, 0: no end)" type="number" min={0} max={3650}
               value={days} onValue={setDays} />
        <Field label="Uses (empty: any number)" type="number" min={1} value={uses}
               onValue={setUses} />
        <button type="submit" class="primary" disabled={st.busy}>Create</button>
      </form>
      <Busy on={st.busy} />
      <ErrorBox text={st.error} />
      {secret && <div class="once" role="status">
        <p>The new secret, shown this once: give it to the agents' installer.</p>
        <code class="secret" data-test="new-secret">{shown(secret)}</code>
      </div>}
    </Section>
    <Section title="Secrets">
      <LoadState l={l} />
      <Table label="Enrolment secrets" head={["Id", "Group", "Created", "Expires", "Uses left",
                                              "Last used", ""]} empty={!rows.length}>
        {rows.map((s: any) => <tr key={s.id}>
          <td>{shown(s.id)}</td><td>{shown(s.group) || "—"}</td><td>{when(s.created)}</td>
          <td>{s.expires ? when(s.expires) : "no end"}</td>
          <td>{Number(s.uses_left) < 0 ? "any" : shown(s.uses_left)}</td>
          <td>{when(s.last_used)}</td>
          <td><button type="button" disabled={st.busy} aria-label={`Remove secret ${s.id}`}
                      onClick={async () => {
                        if (await run(() => del("/api/v1/enrolment-secrets/" + seg(s.id)))) {
                          l.reload();
                        }
                      }}>Remove</button></td>
        </tr>)}
      </Table>
    </Section>
  </div>;
}

// Webhooks: where detections and agents that went quiet are posted.
export function Webhooks() {
  const l = useLoad(() => get("/api/v1/webhooks"), "webhooks");
  const [url, setUrl] = useState("");
  const [secret, setSecret] = useState("");
  const [run, st] = useAction();
  const rows = list(Array.isArray(l.data) ? l.data : l.data?.items);
  return <div class="page">
    <Section title="New webhook">
      <form class="inline-form" onSubmit={async (e) => {
        e.preventDefault();
        setSecret("");
        await run(async () => {
          const r = await post("/api/v1/webhooks", { url: url.trim() });
          setSecret(String(r?.secret ?? ""));
          setUrl("");
          l.reload();
        });
      }}>
        <div class="field grow">
          <label for="hook-url">Address (http or https)</label>
          <input id="hook-url" type="url" value={url} maxLength={2048} required
                 onInput={(e) => setUrl((e.currentTarget as HTMLInputElement).value)} />
        </div>
        <button type="submit" class="primary" disabled={st.busy}>Add</button>
      </form>
      <Busy on={st.busy} />
      <ErrorBox text={st.error} />
      {secret && <div class="once" role="status">
        <p>The signing secret, shown this once: each call carries an HMAC-SHA256 of its body
          made with it (X-Tallowguard-Signature).</p>
        <code class="secret" data-test="new-hook-secret">{shown(secret)}</code>
      </div>}
    </Section>
    <LoadState l={l} />
    <Table label="Webhooks" head={["Address", "Made", "By", ""]} empty={!rows.length}>
      {rows.map((h: any) => <tr key={h.id}>
        <td>{shown(h.url)}</td><td>{when(h.created)}</td><td>{shown(h.created_by)}</td>
        <td><button type="button" class="danger" disabled={st.busy}
                    aria-label={"Remove webhook " + shown(h.url)} onClick={async () => {
          if (await run(() => del("/api/v1/webhooks/" + seg(h.id)))) l.reload();
        }}>Remove</button></td>
      </tr>)}
    </Table>
  </div>;
}
