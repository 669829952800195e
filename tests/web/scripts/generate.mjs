// Generates the typed messages and service descriptions the tests use, from
// the project's proto files and the test service, into gen/ (not committed).
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const root = resolve(here, "../..");
const out = join(here, "gen");
const plugin = join(here, "node_modules/.bin/protoc-gen-es");

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
const run = (includeDir, files) =>
  execFileSync("protoc", [
    `--plugin=protoc-gen-es=${plugin}`,
    `--es_out=${out}`,
    "--es_opt=target=js+dts,import_extension=js",
    `-I${includeDir}`,
    ...files,
  ], { stdio: "inherit" });
run(join(root, "proto"), ["remote.proto", "audio_analysis.proto"]);
run(join(here, "proto"), ["echo.proto"]);
