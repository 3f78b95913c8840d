// Reads a PMTiles archive with the `pmtiles` npm package (the page's test
// dependency) and prints what it sees as one JSON object: the header, the
// metadata, and the bytes (hex) of each tile asked for as z/x/y.
//   node read-pmtiles.mjs FRONTEND_DIR ARCHIVE z/x/y...
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const [frontend, archive, ...positions] = process.argv.slice(2);
const { PMTiles } = createRequire(join(frontend, "package.json"))("pmtiles");

const bytes = readFileSync(archive);
const source = {
  getKey: () => archive,
  getBytes: async (offset, length) => ({
    data: bytes.buffer.slice(bytes.byteOffset + offset, bytes.byteOffset + offset + length),
  }),
};
const reader = new PMTiles(source);
const header = await reader.getHeader();
const metadata = await reader.getMetadata();
const tiles = {};
for (const position of positions) {
  const [z, x, y] = position.split("/").map(Number);
  const tile = await reader.getZxy(z, x, y);
  tiles[position] = tile ? Buffer.from(tile.data).toString("hex") : null;
}
process.stdout.write(JSON.stringify({ header, metadata, tiles }));
