// The page's own modules for a suite that must reckon as the page does (how
// it writes a byte count, say): the TypeScript file is compiled with the
// page's compiler, types dropped and nothing checked, and imported. Only for
// modules that import nothing themselves.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const ts = require("../../frontend/node_modules/typescript");

// `path` relative to frontend/src, e.g. "format.ts".
export async function importPageModule(path) {
  const file = new URL(`../../frontend/src/${path}`, import.meta.url);
  const { outputText } = ts.transpileModule(readFileSync(file, "utf8"), {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
    fileName: path,
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString("base64")}`);
}
