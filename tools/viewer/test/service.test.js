'use strict';
// The viewer service against a real mosquitto: what it pushes to the pages,
// what it drops, that it publishes nothing, and how it rides out a broker that
// goes away and comes back.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const mqtt = require('mqtt');
const { startBroker, startViewer, tempDir, waitFor, Proc } = require('./support/procs');
const { openEvents } = require('./support/sse');

const report = (id, x, y, time = {}) => JSON.stringify({
  body: { id, resHeight: 500, resWidth: 500, resX: x, resY: y, resZ: 0, ...time }, head: { message_type: 1 },
});

async function connectClient(uri) {
  const c = mqtt.connect(uri, { reconnectPeriod: 0 });
  await new Promise((resolve, reject) => { c.once('connect', resolve); c.once('error', reject); });
  return c;
}

test('viewer service', async (t) => {
  const dir = tempDir('viewer-service-');
  fs.writeFileSync(path.join(dir, 'Deviceld.txt'), 'GW-1');
  let broker = await startBroker(dir);
  // Every message on the broker, to prove the viewer publishes nothing.
  const spy = await connectClient(broker.uri);
  const seen = [];
  spy.on('message', (topic, payload) => seen.push([topic, String(payload)]));
  await spy.subscribeAsync('#');

  // Identity from the gateway's own environment variable and file.
  const viewer = await startViewer(['--broker', broker.uri, '--tags', '1-3', '--trail', '3'], { GATEWAY_IDENTITY_DIR: dir });
  const pub = await connectClient(broker.uri);
  t.after(async () => {
    spy.end(true);
    pub.end(true);
    await viewer.stop();
    await broker.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const state = async () => (await fetch(new URL('state', viewer.url))).json();
  await waitFor('viewer subscribed', async () => (await state()).broker.state === 'connected');

  await t.test('reports reach the page; the snapshot carries trails and ages', async () => {
    const page = openEvents(viewer.url);
    const snap = await page.next('snapshot', (e) => e.event === 'snapshot');
    assert.equal(snap.data.topic, 'positioning/GW-1');
    assert.deepEqual(snap.data.tags.map((x) => [x.id, x.ageMs, x.points.length]), [[1, null, 0], [2, null, 0], [3, null, 0]]);
    for (let k = 0; k < 4; k++) pub.publish('positioning/GW-1', report(2, 10 + k, 20 + k), { qos: 1 });
    const last = await page.next('fourth report', (e) => e.event === 'report' && e.data.count === 4);
    assert.deepEqual([last.data.id, last.data.x, last.data.y, last.data.width, last.data.height], [2, 13, 23, 500, 500]);
    page.close();

    // A page opened later starts with the last three points of tag 2.
    const late = openEvents(viewer.url);
    const s2 = await late.next('snapshot', (e) => e.event === 'snapshot');
    const tag2 = s2.data.tags.find((x) => x.id === 2);
    assert.deepEqual(tag2.points, [[11, 21], [12, 22], [13, 23]]);
    assert.ok(tag2.ageMs >= 0 && tag2.ageMs < 5000);
    assert.equal(s2.data.tags.find((x) => x.id === 1).ageMs, null);
    late.close();
  });

  await t.test('malformed messages, other tags and other topics are dropped and counted', async () => {
    const page = openEvents(viewer.url);
    await page.next('snapshot', (e) => e.event === 'snapshot');
    pub.publish('positioning/GW-1', 'not json');
    pub.publish('positioning/GW-1', report(7, 1, 1));
    pub.publish('positioning/GW-2', report(1, 1, 1));
    pub.publish('positioning/GW-1', report(1, 5, 6));
    await page.next('report of tag 1', (e) => e.event === 'report' && e.data.id === 1);
    const s = await state();
    assert.equal(s.dropped.invalid, 1);
    assert.equal(s.dropped.untracked, 1);
    assert.equal(s.tags.find((x) => x.id === 1).count, 1); // GW-2's report was not taken
    assert.match(viewer.out, /dropped 1 message\(s\) on "positioning\/GW-1", last: not JSON/);
    assert.ok(page.events.some((e) => e.event === 'dropped'));
    page.close();
  });

  await t.test('the viewer never publishes', () => {
    const others = seen.filter(([topic]) => !topic.startsWith('positioning/'));
    assert.deepEqual(others, []);
    // Only the test's own publishes: 4 + 4 messages.
    assert.equal(seen.length, 8);
  });

  await t.test('the frame time of a report reaches the page, and its age grows in later snapshots', async () => {
    const page = openEvents(viewer.url);
    await page.next('snapshot', (e) => e.event === 'snapshot');
    pub.publish('positioning/GW-1', report(1, 5, 6, { captured_ms: 1767225600123, age_ms: 2500, stale: false }), { qos: 1 });
    const timed = await page.next('report with frame time', (e) => e.event === 'report' && e.data.id === 1 && e.data.stale !== null);
    assert.deepEqual([timed.data.frameAgeMs, timed.data.stale], [2500, false]);
    pub.publish('positioning/GW-1', report(3, 1, 1, { captured_ms: 0, age_ms: -1, stale: true }), { qos: 1 });
    const never = await page.next('report of a tag never seen', (e) => e.event === 'report' && e.data.id === 3);
    assert.deepEqual([never.data.frameAgeMs, never.data.stale], [-1, true]);
    const s = await state();
    const tag1 = s.tags.find((x) => x.id === 1);
    assert.ok(tag1.frameAgeMs >= 2500 && tag1.frameAgeMs === 2500 + tag1.ageMs, JSON.stringify(tag1));
    assert.deepEqual([s.tags.find((x) => x.id === 3).frameAgeMs, s.tags.find((x) => x.id === 2).frameAgeMs], [-1, null]);
    page.close();
  });

  await t.test('a broker that goes away is shown, and the viewer subscribes again when it is back', async () => {
    const page = openEvents(viewer.url);
    await page.next('snapshot', (e) => e.event === 'snapshot');
    pub.end(true);
    spy.end(true);
    const port = broker.port;
    await broker.stop();
    const down = await page.next('broker unreachable', (e) => e.event === 'broker' && e.data.state === 'unreachable', 10000);
    assert.ok(down.data.detail.length > 0);

    // The same port again: the viewer reconnects by itself.
    fs.writeFileSync(path.join(dir, 'again.conf'), `listener ${port} 127.0.0.1\nallow_anonymous true\n`);
    broker = new Proc('mosquitto', 'mosquitto', ['-c', path.join(dir, 'again.conf')]);
    await page.next('broker connected again', (e) => e.event === 'broker' && e.data.state === 'connected', 15000);
    const pub2 = await connectClient(`tcp://127.0.0.1:${port}`);
    pub2.publish('positioning/GW-1', report(3, 7, 8), { qos: 1 });
    const r = await page.next('report after the reconnection', (e) => e.event === 'report' && e.data.id === 3);
    assert.deepEqual([r.data.x, r.data.y], [7, 8]);
    pub2.end(true);
    page.close();
  });
});

test('bad settings end the viewer with status 2 and the reason', async () => {
  const p = new Proc('viewer', process.execPath, [path.join(__dirname, '..', 'src', 'server.js'), '--gateway-id', 'G', '--tags', '9-1']);
  const r = await p.exitPromise;
  assert.equal(r.code, 2);
  assert.match(p.out, /viewer: tags: range "9-1" runs backwards/);
});
