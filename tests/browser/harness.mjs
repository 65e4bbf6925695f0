// Starts orvanta (and, when asked, the local mailbox) on free ports with a
// data folder of its own, and Chromium for the pages.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const binDir = process.env.ORVANTA_BIN_DIR;
export const shotDir = process.env.ORVANTA_SCREENSHOTS || join(tmpdir(), "orvanta-screenshots");

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A running orvanta; `stop()` ends it with SIGINT and gives the exit code.
// `data` and `port` let a second start use the folder of a first one.
export async function startOrvanta({ mailbox, data: given, port: givenPort } = {}) {
  const dir = given ? null : mkdtempSync(join(tmpdir(), "orvanta-browser-"));
  const data = given || join(dir, "data");
  const port = givenPort || (await freePort());
  const startFile0 = join(data, ".orvanta-start");
  if (existsSync(startFile0)) rmSync(startFile0);
  const args = ["-data", data, "-port", String(port), "-no-browser"];
  if (mailbox) args.push("-mailbox", mailbox);
  const proc = spawn(join(binDir, "src/app/orvanta"), args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const startFile = join(data, ".orvanta-start");
  const startURL = await waitFor(() => existsSync(startFile) && readFileSync(startFile, "utf8").trim(), "the start file");
  const ended = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  return {
    dir, data, port, startURL,
    base: `http://127.0.0.1:${port}`,
    output: () => output,
    // Removes the folder this start made, or the one a test handed on to
    // it as `dir` from an earlier start on the same data.
    async stop({ keep = false } = {}) {
      proc.kill("SIGINT");
      const code = await ended;
      if (this.dir && !keep) rmSync(this.dir, { recursive: true, force: true });
      return code;
    },
  };
}

// `options`: further options of the service (its rate, for example).
export async function startMailbox(options = []) {
  const dir = mkdtempSync(join(tmpdir(), "orvanta-mailbox-"));
  const port = await freePort();
  const proc = spawn(join(binDir, "tools/mailbox/orvanta-mailbox"), ["--listen", `127.0.0.1:${port}`, "--dir", dir, ...options], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const base = `http://127.0.0.1:${port}/v1`;
  // Connecting, not listening, so that the probe never takes the port itself.
  await waitFor(() => new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => { socket.destroy(); resolve(true); });
    socket.once("error", () => resolve(false));
  }), "the mailbox to listen");
  return {
    base,
    dir,
    output: () => output,
    async stop() {
      proc.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"],
  });
}

// Runs a program of the build to its end; gives its exit code and output.
export async function runTool(relPath, args) {
  const proc = spawn(join(binDir, relPath), args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const code = await new Promise((resolve) => proc.on("exit", resolve));
  return { code, output };
}

export function screenshotPath(name) {
  mkdirSync(shotDir, { recursive: true });
  return join(shotDir, name);
}
