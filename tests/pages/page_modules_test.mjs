// The pages' own modules: they import each other one way only (no module
// reaches itself again through its imports), and no function or constant is
// exported under the same name by two of them.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

const uiDir = path.resolve(import.meta.dirname, "../../ui");

function modules(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return modules(full);
    return entry.name.endsWith(".mjs") ? [full] : [];
  });
}

const files = modules(uiDir);
const source = new Map(files.map((f) => [f, fs.readFileSync(f, "utf8")]));

// The page's own modules each one imports (third-party ones are not followed).
function importsOf(file) {
  const found = [];
  for (const m of source.get(file).matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*["'](\.{1,2}\/[^"']+)["']/gms)) {
    found.push(path.resolve(path.dirname(file), m[1]));
  }
  return found;
}

const name = (file) => path.relative(uiDir, file);

test("the pages' modules import each other one way only", () => {
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  for (const [file, imported] of graph) {
    for (const target of imported) assert.ok(source.has(target), `${name(file)} imports a missing ${name(target)}`);
  }
  const state = new Map();
  const cycles = [];
  const visit = (file, trail) => {
    state.set(file, "open");
    for (const next of graph.get(file)) {
      if (state.get(next) === "open") cycles.push([...trail.slice(trail.indexOf(next)), next].map(name).join(" → "));
      else if (!state.has(next)) visit(next, [...trail, next]);
    }
    state.set(file, "done");
  };
  for (const file of files) if (!state.has(file)) visit(file, [file]);
  assert.deepEqual(cycles, []);
});

test("no name is exported by two of the pages' modules", () => {
  const owners = new Map();
  for (const file of files) {
    for (const m of source.get(file).matchAll(/^export\s+(?:async\s+)?(?:function\*?|const|let|class)\s+([A-Za-z0-9_$]+)/gm)) {
      owners.set(m[1], [...(owners.get(m[1]) || []), name(file)]);
    }
  }
  const twice = [...owners].filter(([, where]) => where.length > 1).map(([n, where]) => `${n}: ${where.join(", ")}`);
  assert.deepEqual(twice, []);
});
