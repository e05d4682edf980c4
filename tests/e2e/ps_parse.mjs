// Parses PowerShell files with tree-sitter's PowerShell grammar and prints, per file, the
// number of ERROR and MISSING nodes and the first few of them ("<count> <file>").
//   node ps_parse.mjs <folder holding node_modules> <file>...
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import path from "node:path";

const [toolDir, ...files] = process.argv.slice(2);
const require = createRequire(path.join(toolDir, "package.json"));
const Parser = require("tree-sitter");
const grammar = await import(pathToFileURL(path.join(toolDir, "node_modules", "tree-sitter-powershell",
                                                     "bindings", "node", "index.js")).href);
const parser = new Parser();
parser.setLanguage(grammar.default);

for (const file of files) {
  let text = readFileSync(file, "utf8");
  if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
  // The native binding reads long inputs through a callback in chunks.
  const tree = parser.parse((index) => text.slice(index, index + 4096));
  const bad = [];
  const walk = (node) => {
    if (node.type === "ERROR" || node.isMissing) bad.push(`${node.type}@${node.startPosition.row + 1}:${node.startPosition.column + 1}`);
    for (const child of node.children) walk(child);
  };
  walk(tree.rootNode);
  console.log(`${bad.length} ${file} ${bad.slice(0, 5).join(" ")}`);
}
