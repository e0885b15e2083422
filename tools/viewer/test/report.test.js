'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { parseReport } = require('../src/report');

const body = (b) => JSON.stringify({ body: { id: 3, resHeight: 500, resWidth: 500, resX: 120, resY: 340, resZ: 0, ...b }, head: { message_type: 1 } });

test('a gateway report is read', () => {
  const text = '{"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0},"head":{"message_type":1}}';
  assert.deepEqual(parseReport(Buffer.from(text)).report, { id: 3, width: 500, height: 500, x: 120, y: 340, z: 0, frame: null });
  assert.deepEqual(parseReport(body({ resX: -12, resZ: 2147483647 })).report, { id: 3, width: 500, height: 500, x: -12, y: 340, z: 2147483647, frame: null });
});

test('a report with the frame time members is read with them', () => {
  const text = '{"body":{"id":3,"resHeight":500,"resWidth":500,"resX":120,"resY":340,"resZ":0,"captured_ms":1767225600123,"age_ms":42,"stale":false},"head":{"message_type":1}}';
  const cases = [
    [text, { capturedMs: 1767225600123, ageMs: 42, stale: false }],
    [body({ captured_ms: 0, age_ms: -1, stale: true }), { capturedMs: 0, ageMs: -1, stale: true }],
    // A board whose clock is not set yet may state a time before 1970.
    [body({ captured_ms: -5000, age_ms: 0, stale: false }), { capturedMs: -5000, ageMs: 0, stale: false }],
  ];
  for (const [payload, frame] of cases) assert.deepEqual(parseReport(payload).report.frame, frame, payload);
});

test('anything else on the topic is refused with a reason', () => {
  const cases = [
    ['', /not JSON/],
    ['{"body":', /not JSON/],
    ['[1,2]', /not a JSON object/],
    ['null', /not a JSON object/],
    [JSON.stringify({ body: {} }), /message_type/],
    [JSON.stringify({ body: {}, head: { message_type: 5000 } }), /message_type/],
    [JSON.stringify({ body: {}, head: { message_type: '1' } }), /message_type/],
    [JSON.stringify({ body: [], head: { message_type: 1 } }), /body is not an object/],
    [body({ id: '3' }), /body.id/],
    [body({ resX: 1.5 }), /body.resX/],
    [body({ resY: 2147483648 }), /body.resY/],
    [body({ resZ: null }), /body.resZ/],
    [body({ resWidth: undefined }), /body.resWidth/],
    [body({ resHeight: 0 }), /positive/],
    [body({ age_ms: 5, stale: false }), /age_ms, stale without/],
    [body({ captured_ms: 1, age_ms: 5, stale: 'false' }), /body.stale/],
    [body({ captured_ms: 1, age_ms: -2, stale: false }), /body.age_ms/],
    [body({ captured_ms: 1, age_ms: 1.5, stale: false }), /body.age_ms/],
    [body({ captured_ms: 2 ** 53, age_ms: 0, stale: false }), /body.captured_ms/],
    [body({ captured_ms: null, age_ms: 0, stale: false }), /body.captured_ms/],
  ];
  for (const [payload, re] of cases) {
    const r = parseReport(payload);
    assert.equal(r.report, undefined, payload);
    assert.match(r.error, re, payload);
  }
});
