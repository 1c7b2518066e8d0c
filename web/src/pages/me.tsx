// My account: the password and the authenticator (TOTP) with its recovery
// codes.
import { useState } from "preact/hooks";
import { del, Me, post } from "../api";
import { Busy, ErrorBox, Field, list, Notice, Section, shown, useAction } from "../ui";

export function MyAccount({ me, onChanged }: { me: Me; onChanged: () => void }) {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [again, setAgain] = useState("");
  const [pw, pwSt] = useAction();
  const [totp, setTotp] = useState<{ secret: string; uri: string } | null>(null);
  const [code, setCode] = useState("");
  const [codes, setCodes] = useState<string[]>([]);
  const [enrolled, setEnrolled] = useState(me.totp);
  const [t, tSt] = useAction();
  const [offCode, setOffCode] = useState("");

  return <div class="page">
    <p>Signed in as <strong>{shown(me.name)}</strong>, {me.role}
      {me.groups && me.groups.length ? `, for ${me.groups.map((g) => shown(g)).join(", ")}` : ""}.</p>
    <Section title="Password">
      <form class="stack" onSubmit={async (e) => {
        e.preventDefault();
        if (next !== again) {
          await pw(() => Promise.reject(new Error("The two new passwords differ.")));
          return;
        }
        if (await pw(() => post("/api/v1/me/password", { password: current,
                                                          new_password: next }),
                     "Password changed.")) {
          setCurrent("");
          setNext("");
          setAgain("");
          // Every session of the account ends with the change: sign in again.
          onChanged();
        }
      }}>
        <Field label="Current password" type="password" value={current} onValue={setCurrent}
               autoComplete="current-password" required />
        <Field label="New password" type="password" value={next} onValue={setNext}
               autoComplete="new-password" required />
        <Field label="New password again" type="password" value={again} onValue={setAgain}
               autoComplete="new-password" required />
        <button type="submit" class="primary" disabled={pwSt.busy}>Change password</button>
        <Busy on={pwSt.busy} />
        <ErrorBox text={pwSt.error} />
        <Notice text={pwSt.notice} />
      </form>
    </Section>
    <Section title="Authenticator (TOTP)">
      {enrolled && !codes.length && <>
        <p>Sign-in asks for a code from your authenticator app.</p>
        <form class="stack" onSubmit={async (e) => {
          e.preventDefault();
          if (await t(() => del("/api/v1/me/totp", { code: offCode.trim() }),
                      "The authenticator is off.")) {
            setEnrolled(false);
            setOffCode("");
          }
        }}>
          <Field label="Code from the app, to turn it off" value={offCode} onValue={setOffCode}
                 inputMode="numeric" autoComplete="one-time-code" required />
          <button type="submit" class="danger" disabled={tSt.busy}>Turn off</button>
        </form>
      </>}
      {!enrolled && !totp && <button type="button" class="primary" disabled={tSt.busy}
                                     onClick={() => t(async () => {
        const r = await post("/api/v1/me/totp");
        setTotp({ secret: String(r?.secret ?? ""), uri: String(r?.uri ?? r?.otpauth ?? "") });
      })}>Set up an authenticator</button>}
      {totp && <form class="stack" onSubmit={async (e) => {
        e.preventDefault();
        await t(async () => {
          const r = await post("/api/v1/me/totp/confirm", { code: code.trim() });
          setCodes(list<string>(r?.recovery_codes ?? r?.recovery ?? r?.codes).map(String));
          setTotp(null);
          setEnrolled(true);
          setCode("");
          if (me.enrol_only) {
            // The whole console opens now; this page stays, with the codes on it.
            location.hash = "#/me";
            onChanged();
          }
        });
      }}>
        <p>Add this key to your authenticator app, then enter the code it shows.</p>
        <p>Key: <code class="secret" data-test="totp-secret">{shown(totp.secret)}</code></p>
        <p class="sub">Link: <code>{shown(totp.uri)}</code></p>
        <Field label="Code" value={code} onValue={setCode} inputMode="numeric"
               autoComplete="one-time-code" required />
        <button type="submit" class="primary" disabled={tSt.busy}>Confirm</button>
      </form>}
      {codes.length > 0 && <div class="once" role="status">
        <p>Recovery codes, shown this once: each signs you in once without the app.</p>
        <ul class="codes" data-test="recovery-codes">{codes.map((c) => <li key={c}>
          <code>{shown(c)}</code></li>)}</ul>
      </div>}
      <Busy on={tSt.busy} />
      <ErrorBox text={tSt.error} />
      <Notice text={tSt.notice} />
    </Section>
  </div>;
}
