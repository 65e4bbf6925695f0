// Automatic providing as a landlord relies on it: switched on, the device
// has sent this month's data, and the program provides last month when it
// starts, without anybody opening a page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startOrvanta, startMailbox, runTool } from "./harness.mjs";

function lastMonthInBerlin() {
  const [year, month] = new Intl.DateTimeFormat("en-CA", { timeZone: "Europe/Berlin", year: "numeric", month: "2-digit" })
    .format(new Date()).split("-").map(Number);
  return month === 1 ? `${year - 1}-12` : `${year}-${String(month - 1).padStart(2, "0")}`;
}

async function login(app) {
  const res = await fetch(app.startURL, { redirect: "manual" });
  return res.headers.get("set-cookie").split(";")[0];
}

async function post(app, cookie, path, body, status = 303) {
  const res = await fetch(app.base + path, {
    method: "POST", redirect: "manual", body,
    headers: { Cookie: cookie, "Content-Type": "application/x-www-form-urlencoded" },
  });
  assert.equal(res.status, status, path);
}

test("automatic providing at start", async () => {
  const mailbox = await startMailbox();
  let app = await startOrvanta({ mailbox: mailbox.base });
  try {
    let cookie = await login(app);
    await post(app, cookie, "/house/new", "name=Haus");
    await post(app, cookie, "/house/Haus/auto-provide", "on=1");
    // One unit with its tenant: without tenants there is nothing to provide.
    const page = await (await fetch(app.base + "/house/Haus/masterdata", { headers: { Cookie: cookie } })).text();
    const token = page.match(/name="csrf_token" value="([0-9a-f]+)"/)[1];
    const version = page.match(/name="md_version" value="([0-9a-f]+)"/)[1];
    await post(app, cookie, "/house/Haus/masterdata/unit", `csrf_token=${token}&md_version=${version}&id=1&area=50`);
    const rows = encodeURIComponent(JSON.stringify([{ unit_id: "1", start: "01.01.2025" }]));
    await post(app, cookie, "/house/Haus/access", `csrf_token=${token}&md_version=${version}&accesses_json=${rows}`, 200);
    const houseFile = join(app.data, "Haus", "house.json");
    const secret = JSON.parse(readFileSync(houseFile, "utf8")).devices[0].secret;
    const sent = await runTool("tools/collector/orvanta-collector", ["--secret", secret, "--mailbox", mailbox.base]);
    assert.equal(sent.code, 0, sent.output);

    const { data, port, dir } = app;
    await app.stop({ keep: true });
    app = await startOrvanta({ mailbox: mailbox.base, data, port });
    app.dir = dir;
    const want = lastMonthInBerlin();
    let provided = "";
    for (let i = 0; i < 300 && provided !== want; i++) {
      provided = JSON.parse(readFileSync(houseFile, "utf8")).pages?.month || "";
      if (provided !== want) await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(provided, want, app.output());
    cookie = await login(app);
    const list = await (await fetch(app.base + "/", { headers: { Cookie: cookie } })).text();
    assert.match(list, /<h2>Meldungen<\/h2>/);
    assert.match(list, /ist automatisch bereitgestellt\./);
  } finally {
    await app.stop();
    await mailbox.stop();
  }
});
