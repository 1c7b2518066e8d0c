// Bundles the console into OUT (default ./dist): assets/app-HASH.js and
// assets/app-HASH.css, and index.html naming them. Prints the gzipped size
// of what a first visit loads and fails when it passes the budget.
import * as esbuild from "esbuild";
import { gzipSync } from "node:zlib";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] || join(here, "dist"));
const BUDGET = 300 * 1024; // gzipped JS + CSS of the first load

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "assets"), { recursive: true });

const result = await esbuild.build({
  entryPoints: { app: join(here, "src", "main.tsx") },
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2020"],
  jsx: "automatic",
  jsxImportSource: "preact",
  outdir: join(out, "assets"),
  entryNames: "[name]-[hash]",
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
});

let js = "";
let css = "";
for (const file of Object.keys(result.metafile.outputs)) {
  if (file.endsWith(".js")) js = basename(file);
  else if (file.endsWith(".css")) css = basename(file);
}
if (!js || !css) throw new Error("the bundle lacks its script or its stylesheet");

const page = readFileSync(join(here, "index.html"), "utf8")
  .replace("%SCRIPT%", "/assets/" + js)
  .replace("%STYLE%", "/assets/" + css);
writeFileSync(join(out, "index.html"), page);

let total = 0;
for (const f of ["index.html", "assets/" + js, "assets/" + css]) {
  total += gzipSync(readFileSync(join(out, f)), { level: 9 }).length;
}
console.log(`console bundle: ${(total / 1024).toFixed(1)} KiB gzipped on first load ` +
  `(budget ${BUDGET / 1024} KiB)`);
if (total > BUDGET) {
  console.error("console bundle: over its budget");
  process.exit(1);
}
