'use strict';
// The page in headless Chromium on a feed of its own: reports published here,
// as a gateway publishes them with frame times on, so this runs without the
// C++ build. Ages come from the reports' frame times and grow on the page's
// clock; tags the gateway calls stale are greyed out; the map's axis labels
// stay inside the map; paths other than the page's own give 404.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const mqtt = require('mqtt');
const { startBroker, startViewer, tempDir } = require('../test/support/procs');
const { launchBrowser } = require('./browser');

const GATEWAY_ID = 'page-gw';
const TOPIC = `positioning/${GATEWAY_ID}`;

const report = (id, x, y, time = {}) => JSON.stringify({
  body: { id, resHeight: 500, resWidth: 500, resX: x, resY: y, resZ: 0, ...time }, head: { message_type: 1 },
});

// "1.5 s", "12 s", "3 min" back to milliseconds (to the shown precision).
const shownMs = (text) => {
  const m = /^([0-9.]+) (s|min)$/.exec(text);
  assert.ok(m, `not an age: ${JSON.stringify(text)}`);
  return Number(m[1]) * (m[2] === 'min' ? 60000 : 1000);
};

test('the page: frame ages, stale tags greyed, axis labels, unknown paths', { timeout: 60000 }, async (t) => {
  const dir = tempDir('viewer-page-');
  const broker = await startBroker(dir);
  // A viewer stale time far beyond the test: only the reports make a tag stale.
  const viewer = await startViewer(['--gateway-id', GATEWAY_ID, '--tags', '1-4', '--stale-after', '600'], {
    GATEWAY_BROKER_ADDRESS: broker.uri,
  });
  const browser = await launchBrowser();
  const pub = mqtt.connect(broker.uri, { reconnectPeriod: 0 });
  t.after(async () => {
    pub.end(true);
    await browser.close();
    await viewer.stop();
    await broker.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  await new Promise((resolve, reject) => { pub.once('connect', resolve); pub.once('error', reject); });

  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(viewer.url);
  await page.waitForFunction(() => document.body.dataset.state === 'waiting', null, { timeout: 15000 });

  // A tag's table row and map marker, read at one moment (the page ticks between reads).
  const view = (id) => page.evaluate((tag) => {
    const tr = document.querySelector(`#tag-table tr[data-tag="${tag}"]`);
    const g = document.querySelector(`#tags g.tag[data-tag="${tag}"]`);
    return {
      cls: tr.className, ageOf: tr.dataset.ageOf, age: tr.querySelector('.age').textContent,
      marker: g && { stale: g.classList.contains('stale'), filter: getComputedStyle(g).filter, age: g.querySelector('text.age').textContent },
    };
  }, id);

  await t.test('ages from the frame time, growing on the page; stale and never-seen tags greyed', async () => {
    const now = Date.now();
    await pub.publishAsync(TOPIC, report(1, 100, 100, { captured_ms: now - 1500, age_ms: 1500, stale: false }), { qos: 1 });
    await pub.publishAsync(TOPIC, report(2, 200, 200, { captured_ms: now - 9000, age_ms: 9000, stale: true }), { qos: 1 });
    await pub.publishAsync(TOPIC, report(3, 0, 0, { captured_ms: 0, age_ms: -1, stale: true }), { qos: 1 });
    // A gateway without frame times: the age is that of the report.
    await pub.publishAsync(TOPIC, report(4, 400, 400), { qos: 1 });
    await page.waitForFunction(() => document.querySelectorAll('#tags g.tag').length === 4, null, { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#tag-table tr[data-tag="4"]').dataset.ageOf === 'report', null, { timeout: 5000 });

    const [r1, r2, r3, r4] = [await view(1), await view(2), await view(3), await view(4)];
    assert.equal(r1.ageOf, 'frame');
    assert.ok(shownMs(r1.age) >= 1500, `tag 1 is at least as old as its frame: ${r1.age}`);
    assert.ok(shownMs(r2.age) >= 9000, `tag 2: ${r2.age}`);
    assert.equal(r3.age, 'never seen');
    assert.equal(r4.ageOf, 'report');
    // Tag 4's report came last, and its age counts from it.
    assert.ok(shownMs(r4.age) < shownMs(r1.age), `tag 4 ${r4.age}, tag 1 ${r1.age}`);
    assert.deepEqual([r1.cls, r2.cls, r3.cls, r4.cls], ['', 'stale', 'stale', '']);

    const [m1, m2, m3, m4] = [r1.marker, r2.marker, r3.marker, r4.marker];
    assert.deepEqual([m1.stale, m2.stale, m3.stale, m4.stale], [false, true, true, false]);
    assert.match(m2.filter, /grayscale\(1\)/);
    assert.equal(m1.filter, 'none');
    assert.equal(m3.age, 'never seen');
    assert.equal(m1.age, r1.age, 'the map shows the table\'s age');

    // With no new report, tag 1's age keeps growing from its frame's.
    await page.waitForFunction(() => {
      const text = document.querySelector('#tag-table tr[data-tag="1"] .age').textContent;
      return parseFloat(text) >= 2.5;
    }, null, { timeout: 10000 });
  });

  await t.test('a fresh report of a stale tag takes the grey away', async () => {
    await pub.publishAsync(TOPIC, report(2, 210, 210, { captured_ms: Date.now() - 20, age_ms: 20, stale: false }), { qos: 1 });
    await page.waitForFunction(() => !document.querySelector('#tags g.tag[data-tag="2"]').classList.contains('stale'), null, { timeout: 10000 });
    const r2 = await view(2);
    assert.equal(r2.cls, '');
    assert.ok(shownMs(r2.age) < 9000, r2.age);
  });

  await t.test('every axis label lies inside the map, and the top-right one is not covered', async () => {
    const labels = await page.$$eval('#grid text', (texts) => texts.map((el) => {
      const b = el.getBBox();
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { text: el.textContent, x0: b.x, x1: b.x + b.width, y0: b.y, y1: b.y + b.height, visible: hit === el };
    }));
    assert.ok(labels.length > 10, JSON.stringify(labels));
    for (const l of labels) {
      assert.ok(l.x0 >= 0 && l.x1 <= 500 && l.y0 >= 0 && l.y1 <= 500, `label ${l.text} outside the map: ${JSON.stringify(l)}`);
    }
    const topRight = labels.filter((l) => l.y0 < 20).sort((a, b) => b.x1 - a.x1)[0];
    assert.equal(topRight.text, '500');
    assert.ok(topRight.visible, 'the top-right label is what the page shows there');
  });

  await t.test('unknown paths give 404, not the page', async () => {
    const other = await browser.context.newPage();
    const status = async (p) => (await other.goto(new URL(viewer.url).origin + p)).status();
    for (const p of ['//state', '//', '/nope', '/state/', '/index.html/x', '//viewer.js']) {
      assert.equal(await status(p), 404, p);
    }
    assert.equal(await status('/'), 200);
    assert.equal(await status('/state'), 200);
    await other.close();
  });

  assert.deepEqual(pageErrors, []);
});
