// Generates the typed messages and service descriptions of the Vantro API
// from proto/ into gen/ (not committed), with protoc and protoc-gen-es.
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, "gen");
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
execFileSync("protoc", [
  `--plugin=protoc-gen-es=${join(here, "node_modules/.bin/protoc-gen-es")}`,
  `--es_out=${out}`,
  "--es_opt=target=js+dts,import_extension=js",
  `-I${resolve(here, "../../proto")}`,
  "remote.proto",
  "audio_analysis.proto",
], { stdio: "inherit" });
