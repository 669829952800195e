// Writes a gzip and a brotli copy ("name.gz", "name.br") beside every text
// file of the build, for the server to send to browsers that accept them.
// A copy is kept only when it is smaller than its file. Usage:
//   node scripts/precompress.mjs [folder]   (default: build)
import { readdirSync, readFileSync, statSync, unlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const COMPRESSIBLE = /\.(html|js|mjs|css|svg|json|txt|map|wasm|xml|ico)$/i;
const MIN_SIZE = 256; // below this the headers cost more than is saved

function* files(folder) {
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) yield* files(path);
    else if (entry.isFile()) yield path;
  }
}

const folder = process.argv[2] ?? "build";
let written = 0;
for (const path of [...files(folder)]) {
  if (!COMPRESSIBLE.test(path) || statSync(path).size < MIN_SIZE) continue;
  const data = readFileSync(path);
  const copies = {
    ".gz": gzipSync(data, { level: 9 }),
    ".br": brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }),
  };
  for (const [suffix, bytes] of Object.entries(copies)) {
    if (bytes.length < data.length) {
      writeFileSync(path + suffix, bytes);
      written += 1;
    } else {
      try {
        unlinkSync(path + suffix); // a stale copy from an earlier build
      } catch {}
    }
  }
}
console.log(`precompressed: ${written} copies in ${folder}`);
