// Generates the TypeScript messages and service descriptors of the API from
// the project's own proto files, with the system's protoc and the pinned
// protoc-gen-es plugin from node_modules. Output: src/gen (not committed).
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const www = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const protoDir = resolve(www, "..", "proto");
const out = join(www, "src", "gen");
const plugin = join(www, "node_modules", ".bin", "protoc-gen-es");
const protoc = process.env.PROTOC || "protoc";

const protos = readdirSync(protoDir).filter((f) => f.endsWith(".proto")).sort();
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
try {
  execFileSync(
    protoc,
    [
      `-I${protoDir}`,
      `--plugin=protoc-gen-es=${plugin}`,
      `--es_out=${out}`,
      "--es_opt=target=ts,import_extension=js",
      ...protos,
    ],
    { cwd: protoDir, stdio: "inherit" },
  );
} catch (e) {
  if (e.code === "ENOENT") {
    console.error(`generate: '${protoc}' not found; install protobuf-compiler (scripts/setup.sh does)`);
  }
  process.exit(1);
}
console.log(`generate: ${protos.join(", ")} -> src/gen`);
