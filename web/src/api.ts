// The console's one way to the server: JSON over fetch, the CSRF token on
// every request that changes something, errors as ApiError with the
// server's own message.

export class ApiError extends Error {
  status: number;
  retryAfter: number; // seconds, from Retry-After on a 429; 0 otherwise
  doc: Record<string, unknown> | null;
  constructor(status: number, message: string, retryAfter = 0,
              doc: Record<string, unknown> | null = null) {
    super(message);
    this.status = status;
    this.retryAfter = retryAfter;
    this.doc = doc;
  }
}

let csrfToken = "";
let onSignedOut: () => void = () => {};

export function setCsrf(token: string): void {
  csrfToken = token;
}

// Called when the server answers 401 to a signed-in page: the session ended.
export function setSignedOutHandler(fn: () => void): void {
  onSignedOut = fn;
}

const TIMEOUT_MS = 30000;

type Query = Record<string, string | number | undefined | null>;

export function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  }
  const s = q.toString();
  return s ? path + "?" + s : path;
}

// Path segments are always encoded: an agent id is the agent's to choose.
export function seg(value: string | number): string {
  return encodeURIComponent(String(value));
}

function describe(status: number): string {
  switch (status) {
    case 401: return "You are not signed in, or your session has ended.";
    case 403: return "Your role does not allow this.";
    case 404: return "Not found.";
    case 413: return "Too large.";
    case 429: return "Too many attempts.";
    case 503: return "The server is busy; try again.";
    default: return `The server answered ${status}.`;
  }
}

export async function request<T = any>(method: string, path: string, body?: unknown,
                                       opts: { raw?: BodyInit; quiet401?: boolean } = {}):
    Promise<T> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (method !== "GET" && method !== "HEAD" && csrfToken) headers["X-CSRF-Token"] = csrfToken;
  let payload: BodyInit | undefined;
  if (opts.raw !== undefined) {
    payload = opts.raw;
    headers["Content-Type"] = "application/octet-stream";
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers["Content-Type"] = "application/json";
  }
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body: payload, credentials: "same-origin",
                              signal: abort.signal, cache: "no-store" });
  } catch (e) {
    throw new ApiError(0, abort.signal.aborted ? "The server did not answer in time."
                                               : "The server could not be reached.");
  } finally {
    clearTimeout(timer);
  }
  const text = await res.text();
  let doc: any = null;
  try {
    doc = text ? JSON.parse(text) : null;
  } catch {
    doc = null;
  }
  if (!res.ok || (doc && doc.ok === false)) {
    const retry = Number(res.headers.get("Retry-After") || "0");
    const message = doc && typeof doc.error === "string" && doc.error ? doc.error
                                                                      : describe(res.status);
    const err = new ApiError(res.ok ? 400 : res.status, message,
                             Number.isFinite(retry) && retry > 0 ? Math.ceil(retry) : 0,
                             doc && typeof doc === "object" ? doc : null);
    if (res.status === 401 && !opts.quiet401) onSignedOut();
    throw err;
  }
  return doc as T;
}

export const get = <T = any>(path: string, query?: Query) =>
  request<T>("GET", withQuery(path, query));
export const post = <T = any>(path: string, body?: unknown) => request<T>("POST", path, body ?? {});
export const put = <T = any>(path: string, body?: unknown) => request<T>("PUT", path, body ?? {});
export const patch = <T = any>(path: string, body?: unknown) =>
  request<T>("PATCH", path, body ?? {});
export const del = <T = any>(path: string, body?: unknown) => request<T>("DELETE", path, body);

// A page of a list, as every list endpoint answers.
export interface Page<T> {
  total: number;
  page: number;
  per_page: number;
  items: T[];
}

export interface Me {
  name: string;
  role: "viewer" | "operator" | "admin";
  groups: string[];
  totp: boolean;
  csrf: string;
  enrol_only?: boolean; // signed in, but two-factor sign-in must be set up first
  token?: boolean;
}

export const ROLES = ["viewer", "operator", "admin"] as const;

export function roleAtLeast(me: Me | null, role: (typeof ROLES)[number]): boolean {
  if (!me) return false;
  return ROLES.indexOf(me.role) >= ROLES.indexOf(role);
}

export const COMMANDS = ["scan-now", "update-now", "reboot-now", "uninstall"] as const;
