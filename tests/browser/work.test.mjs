// Long work on a page of its own: providing, slowed by a mailbox that takes
// five requests a second, shows its bar move and stops, and every page it
// uploaded is recorded; an archive import runs to its end with its count.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startOrvanta, startMailbox, launchBrowser, screenshotPath, runTool } from "./harness.mjs";

test("providing shows its progress and stops; an import runs to its end", async () => {
  const mailbox = await startMailbox(["--rate", "5", "--burst", "30"]);
  let app = await startOrvanta({ mailbox: mailbox.base });
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text() + " " + m.location().url));
    page.on("dialog", (d) => d.accept());

    await page.goto(app.startURL);
    await page.getByLabel("Bezeichnung").fill("Haus am Park");
    await page.getByRole("button", { name: "Anlegen" }).click();
    await page.waitForURL(/\/house\//);
    const folder = readdirSync(app.data).find((f) => f.startsWith("Haus am Park"));
    const houseDir = join(app.data, folder);
    const secret = JSON.parse(readFileSync(join(houseDir, "house.json"), "utf8")).devices[0].secret;
    const upload = await runTool("tools/collector/orvanta-collector",
      ["--secret", secret, "--mailbox", mailbox.base, "--from", "2026-10-20", "--until", "2026-11-30"]);
    assert.equal(upload.code, 0, upload.output);

    // The demo's units with eighty tenants: more pages than the mailbox
    // takes at once.
    const json = join(app.dir, "md.json");
    assert.equal((await runTool("tools/demo/orvanta-demo-gen", ["--masterdata-json", json])).code, 0);
    const md = JSON.parse(readFileSync(json, "utf8"));
    const letters = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
    for (let i = 0; i < 80; i++) {
      const token = "WORK" + letters[i % letters.length] + letters[Math.floor(i / letters.length)] + "2345678";
      md.Accesses.push({ Token: token, UnitID: md.Units[i % md.Units.length].ID, Start: "2026-01-01", End: null,
        Email: `mieter${i}@example.org` });
    }
    const { data, port } = app;
    assert.equal(await app.stop({ keep: true }), 0);
    writeFileSync(join(houseDir, "masterdata.json"), JSON.stringify(md, null, 2) + "\n");
    const firstDir = app.dir;
    app = await startOrvanta({ mailbox: mailbox.base, data, port });
    app.dir = firstDir;
    await page.goto(app.startURL);
    const housePath = "/house/" + encodeURIComponent(folder);
    await page.goto(app.base + housePath + "?month=2026-11");
    await page.getByRole("button", { name: "Aktualisieren" }).click();
    await page.waitForURL(/ok=|error=/);

    // Providing: the page returns at once, the bar moves, the stop holds.
    await page.getByRole("button", { name: "November 2026 bereitstellen" }).click();
    await page.waitForURL(/\/arbeit\/bereitstellen$/);
    const count = page.locator(".work-done");
    const total = 86;
    await page.waitForFunction(() => /^([1-9]\d*) von 86 Seiten$/.test(document.querySelector(".work-done").textContent));
    const first = Number((await count.innerText()).split(" ")[0]);
    await page.waitForFunction((n) => Number(document.querySelector(".work-done").textContent.split(" ")[0]) > n, first);
    assert.ok(Number(await page.locator(".work-bar").getAttribute("value")) > first, "the bar moved");
    await page.screenshot({ path: screenshotPath("work-running.png") });
    await page.getByRole("button", { name: "Anhalten" }).click();
    await page.locator(".work-error").waitFor();
    assert.match(await page.locator(".work-error").innerText(),
      /^Angehalten: \d+ von 86 Mieterseiten sind in der Mailbox und vermerkt; die übrigen wurden nicht begonnen\.$/);
    assert.equal(await page.locator(".work-state").innerText(), "fertig");
    const done = Number((await count.innerText()).split(" ")[0]);
    assert.ok(done > first && done < total, `stopped part way: ${done}`);
    await page.screenshot({ path: screenshotPath("work-stopped.png") });

    // Every page in the mailbox is in the house's list, none unaccounted for.
    const ids = JSON.parse(readFileSync(join(houseDir, "house.json"), "utf8")).pages.ids;
    const box = readdirSync(join(mailbox.dir, readdirSync(mailbox.dir).find((d) => /^[0-9a-f]{32}$/.test(d)), "pages"))
      .map((f) => f.replace(/\..*$/, ""));
    assert.equal(box.length, done);
    assert.deepEqual([...ids].sort(), [...box].sort());

    // An import of the archive's own download, to its end.
    await page.goto(app.base + housePath + "/archive");
    const download = await page.request.get(app.base + housePath + "/archive/download?from=2026-01-01&to=2026-12-31&format=db");
    const file = join(app.dir, "archiv.db");
    writeFileSync(file, await download.body());
    await page.setInputFiles("input[name=file]", file);
    await page.getByRole("button", { name: "Importieren" }).click();
    await page.waitForURL(/\/arbeit\/einlesen$/);
    await page.locator(".work-ok").waitFor();
    assert.match(await page.locator(".work-ok").innerText(), /^Eingelesen: 0 neu eingefügt, \d+ bereits vorhanden\.$/);
    assert.match(await count.innerText(), /^([\d.]+) von \1 Telegrammen$/);
    await page.getByRole("link", { name: "Zurück zum Archiv" }).click();
    await page.waitForURL(/\/archive$/);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
    await mailbox.stop();
  }
});
