import { defineConfig } from "vite";

// The server serves the built files from www/build; relative asset paths let
// the page work from any folder it is served under.
export default defineConfig({
  base: "./",
  build: {
    outDir: "build",
    emptyOutDir: true,
    target: "es2022",
  },
});
