'use strict';
// The device simulator's paths: in round k (k = 0, 1, ... since its output was
// switched on) tag n is at X = (25n + 2k) mod 500, Y = (20n + 3k) mod 500.
// A point is on tag n's path iff one k gives both coordinates. X fixes k only
// modulo 250 (2k mod 500), Y fixes it modulo 500 (3 is invertible mod 500), so
// k is taken from Y and X is checked against it.

const SIZE = 500;
const INV3 = 167; // 3 * 167 = 501 = 1 (mod 500)

const mod = (a, m) => ((a % m) + m) % m;

// Returns the round k in 0..499 at which tag n is at (x, y), or null.
function roundAt(n, x, y) {
  if (![n, x, y].every(Number.isInteger) || x < 0 || x >= SIZE || y < 0 || y >= SIZE) return null;
  const k = mod(INV3 * (y - 20 * n), SIZE);
  return mod(25 * n + 2 * k, SIZE) === x ? k : null;
}

function positionAt(n, k) {
  return [mod(25 * n + 2 * k, SIZE), mod(20 * n + 3 * k, SIZE)];
}

module.exports = { roundAt, positionAt };
