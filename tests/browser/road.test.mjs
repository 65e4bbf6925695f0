// The whole road of one upload: the collector uploads to the local mailbox,
// orvanta fetches it, the month is provided, and the tenant opens the link of
// the access letter in the mailbox's decrypting page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { startOrvanta, startMailbox, launchBrowser, screenshotPath, runTool } from "./harness.mjs";

const MONTH = "2026-11";

test("from the collector to the tenant", async () => {
  const mailbox = await startMailbox();
  let app = await startOrvanta({ mailbox: mailbox.base });
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    page.on("dialog", (d) => d.accept());

    await page.goto(app.startURL);
    await page.getByLabel("Bezeichnung").fill("Haus am Park");
    await page.getByRole("button", { name: "Anlegen" }).click();
    await page.waitForURL(/\/house\//);

    // The collector of this house uploads the demo meters' telegrams.
    const folder = readdirSync(app.data).find((f) => f.startsWith("Haus am Park"));
    const houseDir = join(app.data, folder);
    const secret = JSON.parse(readFileSync(join(houseDir, "house.json"), "utf8")).devices[0].secret;
    const upload = await runTool("tools/collector/orvanta-collector",
      ["--secret", secret, "--mailbox", mailbox.base, "--from", "2026-09-20", "--until", "2026-11-30"]);
    assert.equal(upload.code, 0, upload.output);

    // Units, meters and tenants: the demo master data, one unit with a name
    // that must stay text. (The master data pages come later; the file is
    // put in place while the program is stopped.)
    const json = join(app.dir, "md.json");
    assert.equal((await runTool("tools/demo/orvanta-demo-gen", ["--masterdata-json", json])).code, 0);
    const md = JSON.parse(readFileSync(json, "utf8"));
    md.Units[0].Name = '<img src=x onerror=alert(1)> "EG" & links';
    const { data, port } = app;
    assert.equal(await app.stop({ keep: true }), 0);
    writeFileSync(join(houseDir, "masterdata.json"), JSON.stringify(md, null, 2) + "\n");
    const firstDir = app.dir;
    app = await startOrvanta({ mailbox: mailbox.base, data, port });
    app.dir = firstDir;
    await page.goto(app.startURL);

    const housePath = "/house/" + encodeURIComponent(folder);
    await page.goto(app.base + housePath + "?month=" + MONTH);
    await page.getByRole("button", { name: "Aktualisieren" }).click();
    await page.waitForURL(/ok=/);
    // The automatic round at start may have fetched the upload first; either
    // way the values are in the archive now.
    assert.match(await page.locator(".note.ok").innerText(), /^Abgeholt: \d+ neue Werte\./);
    assert.ok((await page.locator("table.units tbody tr").count()) >= 7);

    // Providing runs beside the program; its page shows it to the end.
    await page.getByRole("button", { name: "November 2026 bereitstellen" }).click();
    await page.waitForURL(/\/arbeit\/bereitstellen$/);
    await page.locator(".work-ok").waitFor();
    assert.match(await page.locator(".work-ok").innerText(), /November 2026 ist bereitgestellt: \d+ Mieterseiten in der Mailbox\./);
    assert.equal(await page.locator(".work-state").innerText(), "fertig");
    assert.match(await page.locator(".work-done").innerText(), /^(\d+) von \1 Seiten$/);
    await page.getByRole("link", { name: "Zurück zur Monatsseite" }).click();

    await page.getByRole("link", { name: "Alle Zugangsbriefe" }).click();
    await page.waitForURL(/letters/);
    const letter = page.locator("article.letter").first();
    assert.match(await letter.innerText(), /Wohnung <img src=x onerror=alert\(1\)> "EG" & links/);
    const link = (await letter.locator(".letter-url").innerText()).trim();
    assert.match(link, new RegExp("^" + mailbox.base.replace(/[.]/g, "\\.") + "/w/[0-9a-f]{32}/[0-9a-f]{32}#[A-Za-z0-9_-]{43}$"));
    await page.screenshot({ path: screenshotPath("letters.png"), fullPage: true });
    // Printed, every letter is one A4 sheet.
    await page.emulateMedia({ media: "print" });
    const pdf = await page.pdf({ format: "A4", preferCSSPageSize: true });
    writeFileSync(screenshotPath("letters.pdf"), pdf);
    const sheets = (pdf.toString("latin1").match(/\/Type\s*\/Page[^s]/g) || []).length;
    assert.equal(sheets, await page.locator("article.letter").count());
    await page.emulateMedia({ media: "screen" });
    const qr = screenshotPath("letter-qr.png");
    await letter.locator(".letter-qr svg").screenshot({ path: qr });
    const read = execFileSync("zbarimg", ["--raw", "-q", "-Sbinary", qr], { stdio: ["ignore", "pipe", "ignore"] }).toString();
    assert.equal(read, link);

    // The tenant opens the link: the mailbox's page decrypts it in the browser
    // and shows it in a sandboxed frame.
    const tenant = await context.newPage();
    const errors = [];
    tenant.on("pageerror", (e) => errors.push(String(e)));
    await tenant.goto(link);
    const frame = tenant.frameLocator("iframe[sandbox='allow-scripts allow-modals']");
    await frame.getByRole("heading", { name: "Verbrauchsinformation" }).waitFor({ timeout: 10000 }).catch(async (e) => {
      throw new Error("tenant page: " + (await tenant.content()).slice(0, 3000));
    });
    assert.match(await frame.locator(".uvi-where").innerText(), /Wohnung <img src=x onerror=alert\(1\)> "EG" & links/);
    assert.equal(await frame.locator(".uvi-current").innerText(), "November 2026");
    const shown = frame.locator(".uvi-month:not([hidden])");
    assert.equal(await shown.count(), 1);
    assert.equal(await shown.getAttribute("data-month"), MONTH);
    assert.ok((await shown.locator(".uvi-card").count()) >= 3);
    assert.ok((await shown.locator("svg.uvi-svg").count()) >= 1, "a year chart is drawn");
    assert.match(await shown.locator(".uvi-value").first().innerText(), /\d/);
    await frame.getByRole("button", { name: "Vormonat" }).click();
    assert.equal(await frame.locator(".uvi-current").innerText(), "Oktober 2026");
    await frame.getByRole("heading", { name: "Verbrauchsinformation" }).click();
    await tenant.keyboard.press("ArrowRight");
    assert.equal(await frame.locator(".uvi-current").innerText(), "November 2026");
    assert.equal(await frame.getByRole("button", { name: "Folgemonat" }).isDisabled(), true);
    // The page runs without the mailbox's origin: it cannot reach its storage.
    const inner = tenant.frames().find((f) => f !== tenant.mainFrame());
    assert.equal(await inner.evaluate(() => { try { return String(localStorage.length); } catch (e) { return "blocked"; } }), "blocked");
    await tenant.screenshot({ path: screenshotPath("tenant-page.png"), fullPage: true });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    assert.equal(await app.stop(), 0);
    await mailbox.stop();
  }
});
