'use strict';
// The path check of the browser test must accept every simulator position and
// refuse the near misses, or the browser test proves nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { roundAt, positionAt } = require('../e2e/sim-path');

test('every position of every tag is on its own path, at its round', () => {
  for (let n = 1; n <= 20; n++) {
    for (let k = 0; k < 500; k++) {
      const [x, y] = positionAt(n, k);
      assert.equal(roundAt(n, x, y), k, `tag ${n} round ${k}`);
    }
  }
  assert.deepEqual(positionAt(3, 0), [75, 60]);
  assert.deepEqual(positionAt(20, 1), [2, 403]);
});

test('points off the path are refused', () => {
  const cases = [
    [3, 76, 60], // X odd where it must be even
    [3, 75, 61], // Y one off
    [3, 95, 93], // X of round 10 with Y of round 11: a torn pair
    [4, 75, 60], // another tag's point
    [3, 500, 60],
    [3, -1, 60],
    [3, 75.5, 60],
  ];
  for (const [n, x, y] of cases) assert.equal(roundAt(n, x, y), null, `${n} (${x}, ${y})`);
  // X fixes k only modulo 250: (95, 90) is round 10 and (95, 340) round 260, both on the path.
  assert.equal(roundAt(3, 95, 90), 10);
  assert.equal(roundAt(3, 95, 340), 260);
});
