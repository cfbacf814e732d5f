#!/usr/bin/env node
// Chunk dump from LangChain.js' RecursiveCharacterTextSplitter changed to count code points:
// lengths are code point counts, and the "" separator splits between code points instead of
// UTF-16 units. Everything else (separator choice, keepSeparator, trim(), merging) is the
// library's own code. Its dump should match split_bench's exactly, astral characters included.
//
//   node split_cp_reference.mjs PATH OUT.jsonl [--chunk-size 1200] [--chunk-overlap 150]
//
// Run it from a folder where @langchain/textsplitters is installed.

import { readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { RecursiveCharacterTextSplitter } from "@langchain/textsplitters";

const codePoints = (s) => {
  let n = 0;
  for (const _ of s) n++;
  return n;
};

class CodePointSplitter extends RecursiveCharacterTextSplitter {
  splitOnSeparator(text, separator) {
    if (separator) return super.splitOnSeparator(text, separator);
    return Array.from(text);
  }
}

const [path, out, ...rest] = process.argv.slice(2);
if (!path || !out) {
  console.error("usage: node split_cp_reference.mjs PATH OUT.jsonl [--chunk-size N] [--chunk-overlap N]");
  process.exit(2);
}
const opt = { chunkSize: 1200, chunkOverlap: 150 };
for (let i = 0; i < rest.length; i += 2) {
  if (rest[i] === "--chunk-size") opt.chunkSize = Number(rest[i + 1]);
  else if (rest[i] === "--chunk-overlap") opt.chunkOverlap = Number(rest[i + 1]);
  else throw new Error(`unknown option ${rest[i]}`);
}

const files = [];
if (statSync(path).isFile()) {
  files.push({ name: path.split("/").pop(), full: path });
} else {
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.isFile() && e.name.endsWith(".txt")) files.push({ name: relative(path, full), full });
    }
  };
  walk(path);
  files.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

const splitter = new CodePointSplitter({
  ...opt,
  separators: ["\n\n", "\n", " ", ""],
  lengthFunction: codePoints,
});
const lines = [];
for (const f of files) {
  const chunks = await splitter.splitText(readFileSync(f.full, "utf8"));
  chunks.forEach((text, i) => lines.push(JSON.stringify({ file: f.name, i, text })));
}
writeFileSync(out, lines.join("\n") + (lines.length ? "\n" : ""));
console.error(`code-point reference: ${lines.length} chunks from ${files.length} files -> ${out}`);
