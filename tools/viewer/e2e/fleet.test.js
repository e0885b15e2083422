'use strict';
// The list of gateways in headless Chromium against two real gateways, each
// with its own simulator, identity and client id, on one broker. The page
// lists both from their retained status messages, follows a gateway whose
// device goes away, shows the map of the one picked, and turns a killed
// gateway red when the broker publishes its last will.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const mqtt = require('mqtt');
const { program, startBroker, startViewer, tempDir, waitFor, Proc } = require('../test/support/procs');
const { launchBrowser } = require('./browser');

async function startGateway(broker, dir, id) {
  const home = path.join(dir, id);
  fs.mkdirSync(home);
  fs.writeFileSync(path.join(home, 'Deviceld.txt'), id);
  const sim = new Proc(`simulator ${id}`, program('positioning-device-sim'), ['--pty', '--tags', '1-3', '--rate', '10']);
  const pty = (await sim.waitForLine(/^PTY (\S+)/))[1];
  const gateway = new Proc(`gateway ${id}`, program('positioning-gateway'), [pty], {
    env: { ...process.env, GATEWAY_BROKER_ADDRESS: broker.uri, GATEWAY_IDENTITY_DIR: home,
      GATEWAY_CLIENT_ID: `viewer-fleet-${id}-${process.pid}` },
  });
  await gateway.waitForLine(/串口数据更新 -> 标签ID: 3, /, 20000);
  return { id, sim, gateway };
}

test('list of gateways in Chromium against real gateways', { timeout: 90000 }, async (t) => {
  const dir = tempDir('viewer-fleet-');
  const broker = await startBroker(dir);
  const gateways = [await startGateway(broker, dir, 'hall-a'), await startGateway(broker, dir, 'hall-b')];
  const [hallA, hallB] = gateways;
  const viewer = await startViewer(['--tags', '1-3', '--gateway-id', 'hall-a'], { GATEWAY_BROKER_ADDRESS: broker.uri });
  const client = mqtt.connect(broker.uri, { clientId: `viewer-fleet-test-${process.pid}` });
  await new Promise((resolve) => client.once('connect', resolve));
  const browser = await launchBrowser();
  t.after(async () => {
    await browser.close();
    client.end(true);
    for (const g of gateways) {
      await g.gateway.stop();
      await g.sim.stop();
    }
    await viewer.stop();
    await broker.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const dump = () => [viewer, ...gateways.map((g) => g.gateway)].map((p) => `--- ${p.name}\n${p.out.slice(-3000)}`).join('\n');
  const page = await browser.context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(viewer.url);
  const rows = () => page.$$eval('#fleet-table tbody tr', (trs) => trs.map((tr) => ({
    id: tr.dataset.gateway, cls: tr.className, cells: [...tr.querySelectorAll('td')].map((td) => td.textContent),
  })));
  const rowOf = async (id) => (await rows()).find((r) => r.id === id);
  const until = (what, cond, ms = 15000) => waitFor(what, cond, ms, 100).catch((err) => {
    throw new Error(`${err.message}\n${dump()}`);
  });

  await t.test('both gateways listed, online and streaming, the shown one marked', async () => {
    await until('two streaming gateways listed', async () => {
      const list = await rows();
      return list.length === 2 && list.every((r) => r.cells[1] === 'online' && r.cells[2] === 'streaming');
    });
    const list = await rows();
    assert.deepEqual(list.map((r) => r.id), ['hall-a', 'hall-b']);
    assert.match(list[0].cls, /\bselected\b/);
    assert.match(list[0].cells[3], /^\d+\.\d s$/, 'last frame age');
  });

  await t.test('a gateway whose device goes away shows its serial link down', async () => {
    await hallB.sim.stop();
    await until('hall-b serial down', async () => (await rowOf('hall-b')).cells[2] === 'down');
    assert.equal((await rowOf('hall-a')).cells[2], 'streaming');
  });

  await t.test('picking a gateway shows its map and only its reports', async () => {
    await page.click('#fleet-table tr[data-gateway="hall-b"]');
    await page.waitForFunction(() => document.getElementById('gateway-id').textContent === 'hall-b', null, { timeout: 10000 });
    assert.equal(await page.textContent('#topic'), 'positioning/hall-b');
    // A bind is answered with a report of the tag: hall-a's (tag 1) must not
    // reach the map, hall-b's (tag 2, from its cache) must.
    const bind = (id, tag) => client.publishAsync(`ser2dev/${id}`, JSON.stringify({
      head: { message_type: 5000 }, body: { dev_id: `viewer-fleet-${id}`, tag_id: String(tag) },
    }), { qos: 1 });
    // hall-a's report is at the broker (seen here) before hall-b is bound.
    await client.subscribeAsync('positioning/hall-a', { qos: 1 });
    const seenA = new Promise((resolve) => client.on('message', (topic) => topic === 'positioning/hall-a' && resolve()));
    await bind('hall-a', 1);
    await seenA;
    await bind('hall-b', 2);
    await page.waitForFunction(() => document.querySelector('#tag-table tr[data-tag="2"] .x').textContent !== '–', null, { timeout: 10000 });
    assert.equal(await page.textContent('#tag-table tr[data-tag="1"] .age'), 'no report yet');
    assert.match((await rowOf('hall-b')).cls, /\bselected\b/);
  });

  await t.test('a killed gateway turns red (the broker publishes its last will)', async () => {
    await hallA.gateway.stop('SIGKILL');
    await until('hall-a offline', async () => /\boffline\b/.test((await rowOf('hall-a')).cls));
    const colour = await page.$eval('#fleet-table tr[data-gateway="hall-a"] td', (td) => getComputedStyle(td).color);
    assert.equal(colour, 'rgb(192, 57, 43)');
    assert.deepEqual((await rowOf('hall-a')).cells, ['hall-a', 'offline', '–', '–']);
    assert.doesNotMatch((await rowOf('hall-b')).cls, /\boffline\b/);
  });

  assert.deepEqual(pageErrors, []);
});
