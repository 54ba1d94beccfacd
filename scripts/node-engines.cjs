// Exits 1 with one line when a package pinned in the lockfile names an `engines.node` range that excludes this
// Node.js: npm ci only warns, and the tool then fails much later, inside a test.
// Usage: node node-engines.cjs <package-lock.json>
"use strict";
const fs = require("fs");

const version = process.versions.node.split(".").map(Number);

function cmp(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One comparator ("", ">=18", "^1.2", "~3", "1.x", "*") as [lowest allowed, first excluded] (null: unbounded).
function bounds(text) {
  const m = /^(>=|<=|>|<|=|\^|~)?\s*v?(\d+|x|\*)?(?:\.(\d+|x|\*))?(?:\.(\d+|x|\*))?(?:[-+].*)?$/i.exec(text);
  if (!m) throw new Error(`unreadable range "${text}"`);
  const op = m[1] || "=";
  const parts = [m[2], m[3], m[4]];
  const given = parts.findIndex((p) => p === undefined || /^[x*]$/i.test(p));
  const n = given === -1 ? 3 : given;  // how many leading numbers are fixed
  const v = parts.map((p, i) => (i < n ? Number(p) : 0));
  const next = (k) => (k === 0 ? [Infinity, 0, 0] : v.slice(0, k - 1).concat([v[k - 1] + 1], Array(3 - k).fill(0)));
  if (n === 0) return op === "<" || op === ">" ? [[Infinity, 0, 0], null] : [null, null];
  switch (op) {
    case ">=": return [v, null];
    case ">": return [n === 3 ? [v[0], v[1], v[2] + 1] : next(n), null];
    case "<": return [null, v];
    case "<=": return [null, n === 3 ? [v[0], v[1], v[2] + 1] : next(n)];
    case "~": return [v, next(Math.min(n, 2))];
    case "^": {
      const k = v[0] > 0 || n === 1 ? 1 : v[1] > 0 || n === 2 ? 2 : 3;
      return [v, next(k)];
    }
    default: return [v, n === 3 ? [v[0], v[1], v[2] + 1] : next(n)];
  }
}

function satisfies(range) {
  return range.split("||").some((set) => {
    // "1.2 - 2" is a hyphen range; the rest are comparators joined by spaces.
    const hy = /^\s*(\S+)\s+-\s+(\S+)\s*$/.exec(set);
    const comparators = hy ? [">=" + hy[1], "<=" + hy[2]] : set.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, "$1").split(/\s+/);
    return comparators.every((c) => {
      const [lo, hi] = bounds(c);
      return (!lo || cmp(version, lo) >= 0) && (!hi || cmp(version, hi) < 0);
    });
  });
}

const lock = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const bad = [];
for (const [path, pkg] of Object.entries(lock.packages || {})) {
  const range = pkg.engines && pkg.engines.node;
  if (!path || !range || pkg.optional) continue;
  let ok;
  try {
    ok = satisfies(range);
  } catch (e) {
    ok = false;
  }
  if (!ok) bad.push(`${path.replace(/^.*node_modules\//, "")}@${pkg.version} needs Node.js ${range}`);
}
if (bad.length) {
  console.error(`test tools pinned in ${process.argv[2]}: ${bad.join("; ")}; this machine's Node.js is ` +
                `${process.versions.node} (${process.execPath})`);
  process.exit(1);
}
