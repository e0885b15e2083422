'use strict';
// End to end in headless Chromium against the demo setup: broker, device
// simulator on a pseudo-terminal, gateway, demo remote devices (which bind the
// tags and request positions) and the viewer. The page must draw every tag on
// the simulator's paths, read from the page's own SVG, then show "no reports"
// once the gateway is stopped and "broker unreachable" once the broker is.
//
// Programs come from GATEWAY_BUILD_DIR (default build/test-plain). With
// VIEWER_E2E_FEED=fake a small publisher of the same paths stands in for the
// simulator, gateway and remote devices (for working on the page without the
// C++ build); CI runs the real setup.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const mqtt = require('mqtt');
const { BUILD_DIR, program, startBroker, startViewer, tempDir, waitFor, Proc } = require('../test/support/procs');
const { launchBrowser } = require('./browser');
const { roundAt, positionAt } = require('./sim-path');

// The screenshot goes to the build folder, so a test run leaves the work tree
// as it was; the README's picture is refreshed on purpose with VIEWER_SCREENSHOT.
const SCREENSHOT = path.resolve(process.env.VIEWER_SCREENSHOT || path.join(BUILD_DIR, 'viewer-screenshot.png'));
const FAKE = process.env.VIEWER_E2E_FEED === 'fake';
const GATEWAY_ID = 'demo-gw-1';
const TAGS = 20;
const STALE_S = 2;

// The real pieces, started in the order an operator would.
async function startRealFeed(broker, identityDir) {
  const sim = new Proc('simulator', program('positioning-device-sim'), ['--pty', '--tags', `1-${TAGS}`, '--rate', '10']);
  const pty = (await sim.waitForLine(/^PTY (\S+)/))[1];
  const gateway = new Proc('gateway', program('positioning-gateway'), [pty], {
    env: {
      ...process.env,
      GATEWAY_BROKER_ADDRESS: broker.uri,
      GATEWAY_IDENTITY_DIR: identityDir,
      GATEWAY_CLIENT_ID: `viewer-e2e-gateway-${process.pid}`,
    },
  });
  // A tag the gateway has not cached yet is reported at 0,0, which is on no
  // path: the devices start once every tag of the first round is cached.
  try {
    await gateway.waitForLine(new RegExp(`串口数据更新 -> 标签ID: ${TAGS}, `), 20000);
  } catch (err) {
    await gateway.stop('SIGINT');
    await sim.stop();
    throw err;
  }
  const devices = new Proc('remote devices', program('positioning-remote-device'), [
    '--broker', broker.uri, '--gateway-id', GATEWAY_ID, '--tags', `1-${TAGS}`, '--interval-ms', '200',
  ]);
  return { stopGateway: () => gateway.stop('SIGINT'), procs: [devices, gateway, sim] };
}

// Stand-in: the simulator's paths published as the gateway would.
async function startFakeFeed(broker) {
  const c = mqtt.connect(broker.uri);
  await new Promise((resolve) => c.once('connect', resolve));
  let k = 0;
  const timer = setInterval(() => {
    for (let n = 1; n <= TAGS; n++) {
      const [x, y] = positionAt(n, k);
      c.publish(`positioning/${GATEWAY_ID}`, JSON.stringify({
        body: { id: n, resHeight: 500, resWidth: 500, resX: x, resY: y, resZ: 0 }, head: { message_type: 1 },
      }));
    }
    k++;
  }, 100);
  const stop = () => { clearInterval(timer); c.end(true); };
  return { stopGateway: stop, procs: [{ stop, out: '' }] };
}

// Every drawn point of every tag, from the SVG: marker and trail vertices.
function readMap(page) {
  return page.$$eval('#tags g.tag', (groups) => groups.map((g) => ({
    id: Number(g.dataset.tag),
    marker: [Number(g.querySelector('circle').getAttribute('cx')), Number(g.querySelector('circle').getAttribute('cy'))],
    trail: [...(g.querySelector('path.trail').getAttribute('d') || '').matchAll(/[ML](-?\d+),(-?\d+)/g)]
      .map((m) => [Number(m[1]), Number(m[2])]),
    row: [...document.querySelectorAll(`#tag-table tr[data-tag="${g.dataset.tag}"] td`)].map((td) => td.textContent),
  })));
}

test('live map in Chromium against the demo setup', { timeout: 120000 }, async (t) => {
  const dir = tempDir('viewer-e2e-');
  fs.writeFileSync(path.join(dir, 'Deviceld.txt'), GATEWAY_ID);
  const broker = await startBroker(dir);
  const viewer = await startViewer(['--tags', `1-${TAGS}`, '--stale-after', String(STALE_S)], {
    GATEWAY_BROKER_ADDRESS: broker.uri, GATEWAY_IDENTITY_DIR: dir,
  });
  const browser = await launchBrowser();
  let feed = null;
  t.after(async () => {
    await browser.close();
    for (const p of feed ? feed.procs : []) await p.stop();
    await viewer.stop();
    await broker.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const dump = () => `--- viewer\n${viewer.out}\n${feed ? feed.procs.map((p) => `--- ${p.name}\n${p.out}`).join('\n') : ''}`;

  const page = await browser.context.newPage();
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.goto(viewer.url);
  const stateIs = (s, timeout = 15000) => page.waitForFunction((want) => document.body.dataset.state === want, s, { timeout });

  await t.test('before any report: waiting, and every tag listed as "no report yet"', async () => {
    await stateIs('waiting');
    const ages = await page.$$eval('#tag-table tbody tr', (rows) => rows.map((r) => [r.className, r.querySelector('.age').textContent]));
    assert.equal(ages.length, TAGS);
    assert.ok(ages.every(([cls, age]) => cls === 'no-report' && age === 'no report yet'), JSON.stringify(ages));
    assert.equal(await page.$$eval('#tags g.tag', (g) => g.length), 0);
  });

  feed = FAKE ? await startFakeFeed(broker) : await startRealFeed(broker, dir);

  await t.test('every tag is drawn, on its path, with its trail and its table row', async () => {
    try {
      // Every tag drawn with a trail of ten reports.
      await page.waitForFunction((n) => {
        const gs = document.querySelectorAll('#tags g.tag');
        return gs.length === n && [...gs].every((g) => (g.querySelector('path.trail').getAttribute('d') || '').split(/[ML]/).length > 10);
      }, TAGS, { timeout: 30000 });
    } catch (err) {
      throw new Error(`${err.message}\n${dump()}`);
    }
    assert.equal(await page.evaluate(() => document.body.dataset.state), 'live');
    const tags = await readMap(page);
    assert.deepEqual(tags.map((x) => x.id).sort((a, b) => a - b), Array.from({ length: TAGS }, (_, i) => i + 1));
    for (const tag of tags) {
      const last = tag.trail[tag.trail.length - 1];
      assert.deepEqual(tag.marker, last, `tag ${tag.id}: marker is the trail's last point`);
      assert.deepEqual(tag.row.slice(1, 3).map(Number), tag.marker, `tag ${tag.id}: table row shows the marker`);
      const rounds = tag.trail.map(([x, y]) => roundAt(tag.id, x, y));
      assert.ok(rounds.every((k) => k !== null), `tag ${tag.id}: points off its path: ${JSON.stringify(tag.trail)} (rounds ${rounds})`);
      // Reports come in order: the path only ever moves forward.
      for (let i = 1; i < rounds.length; i++) {
        assert.ok((rounds[i] - rounds[i - 1] + 500) % 500 < 250, `tag ${tag.id}: round ${rounds[i]} after ${rounds[i - 1]}`);
      }
    }
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const first = performance.getEntriesByName('viewer-first-render')[0];
      return { load: nav.loadEventEnd, firstRender: first && first.startTime };
    });
    t.diagnostic(`page load ${timing.load.toFixed(0)} ms, first render of the state ${timing.firstRender.toFixed(0)} ms`);
    fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
    await page.screenshot({ path: SCREENSHOT });
    t.diagnostic(`screenshot: ${SCREENSHOT}`);
  });

  await t.test('a stopped gateway shows "no reports"', async () => {
    await feed.stopGateway();
    await stateIs('no-reports', (STALE_S + 5) * 1000);
    assert.match(await page.textContent('#banner'), /^No reports for .* on positioning\/demo-gw-1/);
    const rows = await page.$$eval('#tag-table tbody tr', (r) => r.map((x) => x.className));
    assert.ok(rows.every((c) => c === 'stale'), JSON.stringify(rows));
  });

  await t.test('a stopped broker shows "broker unreachable"', async () => {
    await broker.stop();
    await stateIs('broker-unreachable');
    assert.match(await page.textContent('#banner'), /^Broker unreachable/);
  });

  assert.deepEqual(consoleErrors, []);
});
