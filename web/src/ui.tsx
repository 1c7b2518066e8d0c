// Pieces every page uses: loading a resource, showing errors and progress,
// tables that scroll in their own box, paging, labelled fields, and text
// made safe to show.
import type { ComponentChildren, JSX } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError } from "./api";

// Any value as text to show: control characters and the characters that
// reorder text (bidi overrides) become visible escapes, so an agent cannot
// hide or disguise what it sent. Preact puts the result in a text node.
// `lines` keeps line breaks and tabs (for text shown in a <pre>).
export function shown(v: unknown, lines = false): string {
  if (v === null || v === undefined) return "";
  const s = typeof v === "string" ? v : typeof v === "object" ? JSON.stringify(v) : String(v);
  return s.replace(/[\u0000-\u001f\u007f-\u009f\u200e\u200f\u202a-\u202e\u2066-\u2069]/g,
                   (c) => lines && (c === "\n" || c === "\t") ? c
                        : "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

export function when(t: unknown): string {
  const n = Number(t);
  if (!n) return "never";
  const d = new Date(n * 1000);
  const p = (x: number) => String(x).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
         `${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) {
    return e.status === 429 && e.retryAfter
               ? `${e.message} Try again in ${e.retryAfter} s.`
               : e.message;
  }
  return e instanceof Error ? e.message : String(e);
}

export interface Loaded<T> {
  data: T | null;
  error: string;
  loading: boolean;
  reload: () => void;
}

// Loads `fn()` now and whenever `key` changes; a later answer replaces an
// earlier one only if it belongs to the latest request.
export function useLoad<T>(fn: () => Promise<T>, key: string): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(true);
  const [tick, setTick] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    setLoading(true);
    fn().then(
      (d) => {
        if (mine !== seq.current) return;
        setData(d);
        setError("");
        setLoading(false);
      },
      (e) => {
        if (mine !== seq.current) return;
        setError(errorText(e));
        setLoading(false);
      });
  }, [key, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data, error, loading, reload };
}

// Runs an action with its progress and its outcome shown by the caller.
export function useAction(): [(fn: () => Promise<unknown>, done?: string) => Promise<boolean>,
                             { busy: boolean; error: string; notice: string;
                               clear: () => void; setNotice: (s: string) => void }] {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const run = useCallback(async (fn: () => Promise<unknown>, done = "") => {
    setBusy(true);
    setError("");
    setNotice("");
    try {
      await fn();
      setNotice(done);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  const clear = useCallback(() => {
    setError("");
    setNotice("");
  }, []);
  return [run, { busy, error, notice, clear, setNotice }];
}

export function ErrorBox({ text }: { text: string }) {
  if (!text) return null;
  return <p class="error" role="alert">{text}</p>;
}

export function Notice({ text }: { text: string }) {
  if (!text) return null;
  return <p class="notice" role="status">{text}</p>;
}

export function Busy({ on, label = "Working…" }: { on: boolean; label?: string }) {
  if (!on) return null;
  return <p class="busy" role="status" aria-live="polite"><span class="spinner" />{label}</p>;
}

// The state of a loaded resource: progress, the error, or nothing.
export function LoadState({ l }: { l: Loaded<unknown> }) {
  return <>
    <Busy on={l.loading} label="Loading…" />
    <ErrorBox text={l.error} />
  </>;
}

export function Section(props: { title: string; children: ComponentChildren;
                                 actions?: ComponentChildren }) {
  return <section class="card">
    <div class="card-head"><h2>{props.title}</h2>{props.actions}</div>
    {props.children}
  </section>;
}

// A table in a box of its own that scrolls sideways on a narrow screen.
export function Table(props: { label: string; head: ComponentChildren[];
                               children: ComponentChildren; empty?: boolean }) {
  return <div class="table-box" tabIndex={0} role="region" aria-label={props.label}>
    <table>
      <thead><tr>{props.head.map((h, i) => <th key={i} scope="col">{h}</th>)}</tr></thead>
      <tbody>
        {props.empty
             ? <tr><td class="empty" colSpan={props.head.length}>Nothing to show.</td></tr>
             : props.children}
      </tbody>
    </table>
  </div>;
}

export function Pager(props: { page: number; perPage: number; total: number;
                               onPage: (p: number) => void;
                               onPerPage?: (n: number) => void }) {
  const pages = Math.max(1, Math.ceil(props.total / Math.max(1, props.perPage)));
  return <nav class="pager" aria-label="Pages">
    {props.onPerPage && <label class="per-page">Rows per page{" "}
      <select value={String(props.perPage)}
              onChange={(e) => props.onPerPage!(Number((e.currentTarget as HTMLSelectElement)
                                                           .value))}>
        {[10, 25, 50, 100, 200].map((n) => <option key={n} value={String(n)}>{n}</option>)}
      </select></label>}
    <button type="button" disabled={props.page <= 1}
            onClick={() => props.onPage(props.page - 1)}>Previous</button>
    <span>Page {props.page} of {pages} ({props.total} in all)</span>
    <button type="button" disabled={props.page >= pages}
            onClick={() => props.onPage(props.page + 1)}>Next</button>
  </nav>;
}

let fieldSeq = 0;
function useId(prefix: string): string {
  const id = useRef("");
  if (!id.current) id.current = `${prefix}-${++fieldSeq}`;
  return id.current;
}

type InputProps = Omit<JSX.InputHTMLAttributes<HTMLInputElement>, "onInput" | "value"> & {
  label: string;
  value: string;
  onValue: (v: string) => void;
  hint?: string;
};

export function Field({ label, value, onValue, hint, ...rest }: InputProps) {
  const id = useId("f");
  return <div class="field">
    <label for={id}>{label}</label>
    <input id={id} value={value} maxLength={256}
           onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
           aria-describedby={hint ? id + "-hint" : undefined} {...rest} />
    {hint && <small id={id + "-hint"}>{hint}</small>}
  </div>;
}

export function Select(props: { label: string; value: string; onValue: (v: string) => void;
                                 options: (string | [string, string])[] }) {
  const id = useId("s");
  return <div class="field">
    <label for={id}>{props.label}</label>
    <select id={id} value={props.value}
            onChange={(e) => props.onValue((e.currentTarget as HTMLSelectElement).value)}>
      {props.options.map((o) => {
        const [v, t] = Array.isArray(o) ? o : [o, o];
        return <option key={v} value={v}>{t}</option>;
      })}
    </select>
  </div>;
}

// A selection of rows by id for bulk actions.
export function useSelection() {
  const [sel, setSel] = useState<Set<string>>(new Set());
  const toggle = (id: string, on: boolean) => {
    setSel((s) => {
      const n = new Set(s);
      if (on) n.add(id);
      else n.delete(id);
      return n;
    });
  };
  const setAll = (ids: string[], on: boolean) => setSel(on ? new Set(ids) : new Set());
  return { sel, toggle, setAll, clear: () => setSel(new Set()) };
}

export function Check(props: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return <input type="checkbox" aria-label={props.label} checked={props.checked}
                onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)} />;
}

export function Stat(props: { label: string; value: ComponentChildren; tone?: string }) {
  return <div class={"stat " + (props.tone || "")}>
    <div class="stat-value">{props.value}</div>
    <div class="stat-label">{props.label}</div>
  </div>;
}

// The value of a hash route's query ("#/agents?q=x").
export function hashQuery(): URLSearchParams {
  const h = location.hash;
  const i = h.indexOf("?");
  return new URLSearchParams(i < 0 ? "" : h.slice(i + 1));
}

export function num(v: unknown): number {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

export function list<T = any>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

// A filter's text field: applied when it is committed (Enter, or leaving the
// field); what is being typed stays in the field while the list it filters
// refreshes underneath.
export function FilterInput(props: { id: string; value: string; onCommit: (v: string) => void;
                                    type?: string; maxLength?: number; placeholder?: string;
                                    list?: string }) {
  const [draft, setDraft] = useState(props.value);
  useEffect(() => setDraft(props.value), [props.value]);
  return <input id={props.id} type={props.type || "text"} value={draft}
                maxLength={props.maxLength} placeholder={props.placeholder} list={props.list}
                onInput={(e) => setDraft((e.currentTarget as HTMLInputElement).value)}
                onChange={(e) => props.onCommit((e.currentTarget as HTMLInputElement).value)} />;
}
