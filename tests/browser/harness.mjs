// Starts orvanta (and, when asked, the local mailbox) on free ports with a
// data folder of its own, and Chromium for the pages.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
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
    const value = check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A running orvanta; `stop()` ends it with SIGINT and checks the exit code.
export async function startOrvanta({ mailbox } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "orvanta-browser-"));
  const data = join(dir, "data");
  const port = await freePort();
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
    async stop() {
      proc.kill("SIGINT");
      const code = await ended;
      rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

export async function startMailbox() {
  const dir = mkdtempSync(join(tmpdir(), "orvanta-mailbox-"));
  const port = await freePort();
  const proc = spawn(join(binDir, "tools/mailbox/orvanta-mailbox"), ["--listen", `127.0.0.1:${port}`, "--dir", dir], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const base = `http://127.0.0.1:${port}/v1`;
  await waitFor(() => output.length > 0 || null, "the mailbox to start").catch(() => {});
  return {
    base,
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

export function screenshotPath(name) {
  mkdirSync(shotDir, { recursive: true });
  return join(shotDir, name);
}
